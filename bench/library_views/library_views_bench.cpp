// How long the library window keeps the GUI thread busy with a large library:
// start-up, a record added to and removed from the list (the list's part
// alone), one import, one delete, Delete Failed of 50 (these three with the
// store's save and the processing calls), opening an 80-chapter summary and
// its redraw after a title change. Runs offscreen.
//
//   library_views_bench [--records N]...   (default: 100 and 1000)
//
// Each figure is the time spent inside the call that starts the change plus
// the event-loop turns that follow it until the window is idle again (queued
// updates, layout and painting); waiting for a background thread is not
// counted. Printed as wall-clock and as the GUI thread's CPU milliseconds. Widgets left to deleteLater() are deleted in those turns, as the
// application's own event loop would.
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "bench/common/novel_text.h"
#include "core/errors.h"
#include "core/settings_store.h"
#include "library/library_store.h"
#include "views/library/library_view.h"
#include "views/library/summary_page.h"
#include "views/library/summary_view.h"

using namespace sorvan;

namespace {

// Slices of a real novel, so paragraphs have realistic words and lengths.
class Prose {
 public:
  Prose() : text_(bench::novelText()) {
    for (char& c : text_) {
      if (c == '\n' || c == '\r') c = ' ';
    }
  }
  // About `length` bytes from word to word (so never a split UTF-8 sequence),
  // with some inline Markdown.
  std::string take(std::size_t length) {
    if (position_ + length + 1 >= text_.size()) position_ = 0;
    position_ = text_.find(' ', position_) + 1;
    std::string piece = text_.substr(position_, length);
    position_ += length;
    if (const auto space = piece.find_last_of(' '); space != std::string::npos && space > length / 2) {
      piece.resize(space);
    }
    if (const auto word = piece.find(' ', piece.size() / 3); word != std::string::npos) {
      const auto end = piece.find(' ', word + 1);
      if (end != std::string::npos) piece = piece.substr(0, word + 1) + "**" + piece.substr(word + 1, end - word - 1) + "**" + piece.substr(end);
    }
    return piece;
  }

 private:
  std::string text_;
  std::size_t position_ = 0;
};

SummaryDocument makeSummary(Prose& prose, int chapters) {
  SummaryDocument summary;
  summary.promptVersion = 1;
  summary.modelTierID = "gemma4-e2b";
  summary.synopsis = prose.take(900) + "\n\n" + prose.take(700);
  for (int i = 0; i < 5; ++i) summary.themes.push_back(prose.take(160));
  for (int i = 0; i < 5; ++i) summary.takeaways.push_back(prose.take(180));
  for (int i = 0; i < 3; ++i) summary.quotes.push_back(prose.take(140));
  for (int c = 0; c < chapters; ++c) {
    SummaryDocument::ChapterSummary chapter;
    chapter.title = "Chapter " + std::to_string(c + 1) + ": " + prose.take(30);
    chapter.summary = prose.take(600) + "\n\n" + prose.take(400);
    for (int k = 0; k < 4; ++k) chapter.keyPoints.push_back(prose.take(120));
    summary.chapterSummaries.push_back(std::move(chapter));
  }
  return summary;
}

std::shared_ptr<LibraryDocument> makeRecord(Prose& prose, int n, LibraryDocument::Status status, int chapters,
                                            double age) {
  const auto format = n % 3 == 0 ? DocumentFormat::pdf : (n % 3 == 1 ? DocumentFormat::epub : DocumentFormat::mobi);
  auto document = std::make_shared<LibraryDocument>(
      "/books/book" + std::to_string(n) + "." + std::string(documentFormatRawValue(format)), format);
  document->setTitle(prose.take(40));
  document->setAuthor("Author " + std::to_string(n % 97));
  document->setChapterCount(chapters);
  document->setCharacterCount(400000);
  document->setCreatedAt(Date{Date::now().secondsSinceReferenceDate - age});
  if (status == LibraryDocument::Status::complete) document->setSummary(makeSummary(prose, chapters));
  if (status == LibraryDocument::Status::failed) document->setErrorMessage("The file could not be read.");
  document->setStatus(status);
  return document;
}

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Time the GUI thread spends in `start` and in the event-loop turns after it,
// until `done` holds and no event is left (or 10 s pass): wall-clock
// milliseconds, and the thread's own CPU milliseconds (which other processes
// on a busy machine do not inflate).
struct Cost {
  double wall = 0;
  double cpu = 0;
};

Cost blocked(const std::function<void()>& start, const std::function<bool()>& done = [] { return true; }) {
  Cost cost;
  QElapsedTimer timer;
  timer.start();
  double cpu = threadCpuMs();
  start();
  cost.wall += static_cast<double>(timer.nsecsElapsed()) / 1e6;
  cost.cpu += threadCpuMs() - cpu;
  QElapsedTimer overall;
  overall.start();
  int quietTurns = 0;
  while (overall.elapsed() < 10000) {
    timer.restart();
    cpu = threadCpuMs();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // What deleteLater() left, as the application's event loop would delete it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const double turn = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    cost.wall += turn;
    cost.cpu += threadCpuMs() - cpu;
    quietTurns = turn < 0.05 ? quietTurns + 1 : 0;
    if (done() && quietTurns >= 3) break;
    QThread::usleep(500);
  }
  return cost;
}

struct Figures {
  Cost startup, import, remove, deleteFailed, openSummary, titleRedraw, listInsert, listRemove;
};

Figures run(int records) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sorvan-library-views-bench-" + std::to_string(::getpid()) + "-" + std::to_string(records));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Prose prose;
  std::shared_ptr<LibraryDocument> bigSummary;
  {
    LibraryStore store(dir / "Library.sqlite");
    for (int i = 0; i < records; ++i) {
      // 50 records failed, spread over the list; one has an 80-chapter summary.
      const int stride = std::max(1, records / 50);
      const bool failed = i % stride == stride / 2;
      const int chapters = i == records / 2 ? 80 : 12 + i % 19;
      store.insert(makeRecord(prose, i, failed ? LibraryDocument::Status::failed : LibraryDocument::Status::complete,
                              chapters, 60.0 * (i + 1)));
    }
    if (!store.save()) {
      std::fprintf(stderr, "could not save the library\n");
      std::exit(1);
    }
  }

  auto settings = std::make_shared<SettingsStore>(dir / "settings.json");
  settings->set("selectedModelTierID", std::string("gemma4-e2b"));
  AppState::Services services;
  services.settings = settings;
  services.modelsDirectory = dir / "Models";
  services.chunkCacheDirectory = dir / "ChunkCache";
  services.readDocument = [](const std::filesystem::path&, bool, const OCRProgress&, std::stop_token) -> ImportedDocument {
    throw UserFacingError("The book could not be read.");
  };
  AppState appState(std::move(services));

  Figures figures;
  std::unique_ptr<LibraryStore> store;
  std::unique_ptr<LibraryView> view;
  LibraryView::Hooks hooks;
  hooks.confirmDelete = [](QWidget*, const QString&, const QString&) { return true; };
  hooks.presentModelSetup = [](QWidget*) {};
  figures.startup = blocked([&] {
    store = std::make_unique<LibraryStore>(dir / "Library.sqlite");
    view = std::make_unique<LibraryView>(&appState, store.get(), hooks);
    view->resize(1100, 720);
    view->show();
  });

  // The list's own part of a change: a record added and removed without the
  // store's save or any processing.
  store->setAutosaveEnabled(false);
  const auto extra = makeRecord(prose, records + 1, LibraryDocument::Status::complete, 12, 0);
  figures.listInsert = blocked([&] { store->insert(extra); });
  figures.listRemove = blocked([&] { store->remove(extra); });
  store->setAutosaveEnabled(true);

  const auto importFile = dir / "New Book.epub";
  figures.import = blocked([&] { appState.importFiles({importFile}, store.get()); },
                             [&] { return appState.tasks().empty(); });

  figures.remove = blocked([&] { view->deleteDocuments({view->documents()[static_cast<std::size_t>(records / 4)]}); });

  figures.deleteFailed = blocked([&] { view->confirmDeleteFailed(); });

  std::shared_ptr<LibraryDocument> smallSummary;
  for (const auto& document : view->documents()) {
    if (document->chapterCount() == 80) bigSummary = document;
    if (!smallSummary && document->status() == LibraryDocument::Status::complete) smallSummary = document;
  }
  // A summary opened before (fonts and styles loaded once per process), as in
  // a window that has shown one already.
  blocked([&] { view->setSelection(smallSummary); });
  figures.openSummary = blocked([&] { view->setSelection(bigSummary); });
  const auto* page = view->findChild<SummaryView*>();
  if (!page || page->findChildren<DisclosureGroup*>("chapterRow").size() != 80) {
    std::fprintf(stderr, "the 80-chapter summary did not open (%d %d %d %d)\n", bigSummary != nullptr,
                 bigSummary ? static_cast<int>(bigSummary->status()) : -1,
                 bigSummary ? static_cast<int>(bigSummary->summary().has_value()) : -1, view->detailView() != nullptr);
    std::exit(1);
  }
  figures.titleRedraw = blocked([&] { bigSummary->setTitle(bigSummary->title() + " (revised)"); });

  view.reset();
  store.reset();
  std::filesystem::remove_all(dir);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::vector<int> sizes;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--records") sizes.push_back(std::atoi(argv[i + 1]));
  }
  if (sizes.empty()) sizes = {100, 1000};
  int qtArgc = 1;
  QApplication app(qtArgc, argv);

  std::printf("GUI thread blocked, ms (offscreen): wall clock / the thread's CPU time\n");
  std::printf("%8s %15s %15s %15s %15s %15s %15s %15s %15s\n", "records", "start-up", "list-insert", "list-remove",
              "import", "delete", "delete-failed", "open-80-ch", "title-redraw");
  const auto cell = [](const Cost& c) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f/%.1f", c.wall, c.cpu);
    return std::string(text);
  };
  for (int records : sizes) {
    const Figures f = run(records);
    std::printf("%8d %15s %15s %15s %15s %15s %15s %15s %15s\n", records, cell(f.startup).c_str(),
                cell(f.listInsert).c_str(), cell(f.listRemove).c_str(), cell(f.import).c_str(), cell(f.remove).c_str(),
                cell(f.deleteFailed).c_str(), cell(f.openSummary).c_str(), cell(f.titleRedraw).c_str());
    std::fflush(stdout);
  }
  return 0;
}
