// Opens a library of many records with summaries and extracted texts and
// lists them (titles, statuses, dates), reporting time and peak memory.
//
//   library_bench [--records N] [--dir PATH]
// The listing runs in a fresh process so that its peak memory is its own.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/library_store.h"

using namespace sorvan;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// On Linux ru_maxrss is in kilobytes. It is a high-water mark that never falls, so a later reading
// includes everything before it.
long peakRSSKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Builds 20 chapters of 40 paragraphs of 500 bytes, which is 400,000 bytes of text. The fill
// letter changes with each paragraph and starts again at 'a' after 26.
ImportedDocument bookText(int n) {
  ImportedDocument d;
  d.title = "Book " + std::to_string(n);
  d.sourceFormat = DocumentFormat::epub;
  for (int c = 0; c < 20; ++c) {
    Chapter chapter;
    chapter.title = "Chapter " + std::to_string(c);
    for (int p = 0; p < 40; ++p) chapter.paragraphs.push_back(std::string(500, 'a' + (p % 26)));
    d.chapters.push_back(std::move(chapter));
  }
  return d;
}

}  // namespace

// Runs in two roles. Without --list-only it creates the library, starts itself again on the same
// directory and cleans up; with --list-only 1 it opens that library, lists it, changes every
// record and saves once.
int main(int argc, char** argv) {
  int records = 1000;
  bool listOnly = false;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "sorvan-library-bench";
  // Arguments are read as flag and value pairs, which is why --list-only takes a "1". Unknown
  // pairs are skipped, and so is a last flag without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--records") records = std::atoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--list-only") listOnly = std::string(argv[i + 1]) == "1";
  }
  auto file = dir / "Library.sqlite";
  if (!listOnly) {
    // The whole directory is deleted here and again after the child has ended, so --dir must name
    // one that holds nothing worth keeping.
    std::filesystem::remove_all(dir);
    auto start = std::chrono::steady_clock::now();
    LibraryStore store(file);
    // One text is built once and given to every record, so generating it hardly counts in the
    // creation time.
    const ImportedDocument text = bookText(0);
    for (int i = 0; i < records; ++i) {
      auto doc = std::make_shared<LibraryDocument>("/books/book" + std::to_string(i) + ".epub", DocumentFormat::epub);
      SummaryDocument summary;
      summary.promptVersion = 1;
      // With the 20 chapter summaries below, each record carries 2000 + 20 * 1500 = 32,000 bytes
      // of summary prose.
      summary.synopsis = std::string(2000, 's');
      for (int c = 0; c < 20; ++c) {
        SummaryDocument::ChapterSummary chapter;
        chapter.title = "Chapter " + std::to_string(c);
        chapter.summary = std::string(1500, 'c');
        summary.chapterSummaries.push_back(chapter);
      }
      doc->setSummary(summary);
      doc->setExtractedDocument(text);
      doc->setStatus(LibraryDocument::Status::complete);
      store.insert(doc);
    }
    if (!store.save()) {
      std::fprintf(stderr, "save failed\n");
      return 1;
    }
    std::printf("created %d records (%.1f MB file) in %.2f s\n", records,
                double(std::filesystem::file_size(file)) / 1e6, seconds(start));
    // Resolves the running binary itself, so the restart works whatever argv[0] or the working
    // directory is.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The child writes to the same output. Without this flush, a buffered line of the parent could
    // appear after the child's figures.
    std::fflush(stdout);
    // The quotes keep paths with spaces in one argument.
    std::string command = "'" + self + "' --records " + std::to_string(records) + " --dir '" + dir.string() +
                          "' --list-only 1";
    int rc = std::system(command.c_str());
    std::filesystem::remove_all(dir);
    // Whatever way the child fails, the parent reports 1, and only after the directory is gone.
    return rc == 0 ? 0 : 1;
  }
  // Taken before the store opens, as the baseline to compare the later peaks with.
  long before = peakRSSKilobytes();
  auto start = std::chrono::steady_clock::now();
  LibraryStore store(file);
  std::size_t titleBytes = 0;
  int complete = 0;
  double newest = 0;
  for (const auto& doc : store.documents()) {
    // Reads the fields a list shows, so loading them falls within the measured time. The byte
    // total also decides the exit code: a listing without any title text ends with 1.
    titleBytes += doc->title().size();
    complete += doc->status() == LibraryDocument::Status::complete;
    newest = std::max(newest, doc->createdAt().secondsSinceReferenceDate);
  }
  double listSeconds = seconds(start);
  std::printf("open + list %d records: %.1f ms, peak RSS %.1f MB (%.1f MB before opening), %d complete\n", records,
              listSeconds * 1e3, peakRSSKilobytes() / 1024.0, before / 1024.0, complete);
  // One chat turn added to every record, then one save: the path of every
  // change of a stored record.
  store.setAutosaveEnabled(false);
  for (const auto& doc : store.documents()) {
    doc->setChatHistory({ChatTurn::make(ChatTurn::Role::user, std::string(200, 'q'))});
  }
  // The clock restarts after the edits, so the figure covers the save alone.
  start = std::chrono::steady_clock::now();
  if (!store.save()) return 1;
  std::printf("save %d changed records: %.1f ms, peak RSS %.1f MB\n", records, seconds(start) * 1e3,
              peakRSSKilobytes() / 1024.0);
  return titleBytes > 0 ? 0 : 1;
}
