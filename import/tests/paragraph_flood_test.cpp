// Books made of millions of one-letter paragraphs: within the byte, character
// and chapter limits, yet each paragraph costs memory and work of its own.
// Every reader counts paragraphs as it finds them and refuses such a book at
// the paragraph limit, in seconds and well under a gigabyte.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/errors.h"
#include "core/import_error.h"
#include "import/document_importer.h"
#include "import/tests/hostile_books.h"
#include "tests/support/temp_dir.h"

extern "C" void __sanitizer_set_report_path(const char* path) __attribute__((weak));

namespace sorvan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

// The sanitizers' checks, shadow memory and quarantine are no measure of the
// reader. Every sanitizer's runtime defines this function, that of
// UndefinedBehaviorSanitizer too, which GCC announces with no macro.
bool sanitized() { return kSanitizedBuild || &__sanitizer_set_report_path != nullptr; }

constexpr const char* kParagraphRefusal =
    "The document appears to be damaged or malformed: the book has more paragraphs than the limit of 1,000,000";
constexpr const char* kPageTextRefusal =
    "The document appears to be damaged or malformed: page 1 of the PDF draws more text than the limit of 500,000 "
    "characters";

struct Outcome {
  std::string message;  // the refusal's sentence, or "imported"
  double seconds = 0;
  double peakMegabytes = 0;
};

// Imports `file` in a child process, so that the peak memory is the import's own.
Outcome importInChild(const fs::path& file) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string message = "imported";
    try {
      (void)importDocument(file, false, nullptr);
    } catch (const std::exception& e) {
      message = e.what();
    }
    (void)!::write(pipeEnds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  Outcome outcome;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) outcome.message.append(buffer, got);
  ::close(pipeEnds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status)) outcome.message = "crashed";
  return outcome;
}

struct FloodCase {
  std::string name;
  std::function<std::string()> bytes;
  std::string extension;
  const char* refusal = kParagraphRefusal;
  // Poppler lays the pages out: each page's replacement text makes one word,
  // whose arrays poppler grows 16 characters at a time. A sanitizer's realloc
  // always copies, which turns a word of 100,000 characters into gigabytes of
  // copying, so such a case runs without a sanitizer only.
  bool laidOut = false;
};

// The files of the reports that found the faults, made again: an EPUB of
// three spine documents of 4,000,000 one-letter paragraphs each (a few hundred
// kilobytes deflated; 12,000,000 paragraphs once read), a 60 MB MOBI of
// one-letter paragraphs (7,500,000), and PDFs whose pages each stand in
// hundreds of thousands of one-letter paragraphs (ActualText) for a letter
// drawn once. Before the paragraph limit, the EPUB took minutes and the MOBI
// over a gigabyte; before the PDF reader counted paragraphs page by page,
// 70 pages of 300,000 took a minute and 1.5 GB to be refused. A page whose
// ActualText alone passes the limit of characters a page may draw is refused
// unread.
TEST(ParagraphFloodTest, FloodsAreRefusedAtTheParagraphLimitInSecondsAndUnderAGigabyte) {
  TempDir dir;
  const FloodCase cases[] = {
      {"epub", [] { return testing::paragraphFloodEpub(3, 4'000'000).bytes(); }, "epub"},
      {"mobi",
       [] {
         const Bytes bytes = testing::paragraphFloodMobi(60'000'000);
         return std::string(bytes.begin(), bytes.end());
       },
       "mobi"},
      {"pdf, 70 pages of 300,000", [] { return testing::paragraphFloodPdf(70, 300'000); }, "pdf", kPageTextRefusal},
      {"pdf, 70 pages of 150,000", [] { return testing::paragraphFloodPdf(70, 150'000); }, "pdf", kParagraphRefusal,
       true},
      {"pdf, 700 pages of 30,000", [] { return testing::paragraphFloodPdf(700, 30'000); }, "pdf", kParagraphRefusal,
       true},
  };
  for (const FloodCase& c : cases) {
    if (c.laidOut && sanitized()) continue;
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("flood." + c.extension, c.bytes());
    const Outcome outcome = importInChild(file);
    EXPECT_EQ(outcome.message, c.refusal);
    if (!sanitized()) {
      EXPECT_LT(outcome.seconds, 60.0);
      EXPECT_LT(outcome.peakMegabytes, 1024.0);
    }
  }
}

// A stop requested before the read ends every reader with Cancelled, and so
// does one requested while a long read is under way (the processing chain's
// test measures how soon).
TEST(ParagraphFloodTest, EveryReaderEndsWithCancelledOnAStopRequest) {
  TempDir dir;
  const Bytes mobi = testing::paragraphFloodMobi(16'000'000);
  const fs::path files[] = {
      dir.write("flood.epub", testing::paragraphFloodEpub(1, 2'000'000).bytes()),
      dir.write("flood.mobi", std::string(mobi.begin(), mobi.end())),
      dir.write("slow.pdf", testing::slowPdf(1000)),
  };
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW((void)importDocument(file, false, nullptr, stopped.get_token()), Cancelled);

    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    try {
      (void)importDocument(file, false, nullptr, stop.get_token());
      ADD_FAILURE() << "read to its end";
    } catch (const Cancelled&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "ended before the stop: " << e.what();
    }
    canceller.join();
  }
}

}  // namespace
}  // namespace sorvan
