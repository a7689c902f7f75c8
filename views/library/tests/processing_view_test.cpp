/*
 * Checks the status line, the progress bar and the Cancel button that a document shows while it is
 * read, recognized or summarized. A table first calls the static functions with a status and
 * optional progress reports, which needs no widget. The widget tests then build a view on a test
 * library, change the record or start a task, and read back what the view shows. In the last one
 * the import runs until Cancel stops it, so the test waits for the library to become idle before
 * it reads the outcome.
 */
#include "views/library/processing_view.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "views/library/tests/view_test_support.h"

namespace sorvan {
namespace {

using testing::makeDocument;
using testing::mapping;
using Status = LibraryDocument::Status;
using Phase = SummarizationProgress::Phase;

// The two progress sources are independent, and std::nullopt means that no report has come. The
// name becomes part of the test name, so it must be unique and hold just letters and digits.
struct StatusCase {
  const char* name;
  Status status;
  std::optional<ProcessingView::OcrProgress> ocr;
  std::optional<SummarizationProgress> progress;
  std::string line;
  ProcessingView::Bar bar;
};

class ProcessingStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ProcessingStatusTest, LineAndBarFollowTheProgressTables) {
  const auto& c = GetParam();
  const auto document = makeDocument("Book", DocumentFormat::pdf, c.status);
  EXPECT_EQ(ProcessingView::statusLine(*document, c.ocr, c.progress), c.line);
  EXPECT_EQ(ProcessingView::bar(c.ocr, c.progress), c.bar);
}

// A default Bar stands for work of unknown length; the widget shows it with a maximum of 0.
const ProcessingView::Bar kIndeterminate{};

// Text recognition goes before summarizing in both line and bar. The line names the section in
// work, the finished count plus one but at most the total: 3 of 12 reads 4, 12 of 12 stays 12. The
// bar keeps the finished count, and a total of 0 becomes 1, since a maximum of 0 would mean
// unknown length. The status picks the line but not the bar, so a document being read can still
// show 1 of 4. Speed is rounded, 9.6 to 10, and appears for sections alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessingStatusTest,
    ::testing::Values(
        StatusCase{"RecognitionComesFirst", Status::summarizing, ProcessingView::OcrProgress{7, 40}, mapping(3, 12),
                   "Recognizing text \u2014 page 7 of 40", {true, 7, 40}},
        StatusCase{"RecognitionWithZeroPages", Status::reading, ProcessingView::OcrProgress{0, 0}, std::nullopt,
                   "Recognizing text \u2014 page 0 of 0", {true, 0, 1}},
        StatusCase{"Reading", Status::reading, std::nullopt, std::nullopt, "Reading the document\u2026",
                   kIndeterminate},
        StatusCase{"ReadingIgnoresStaleProgress", Status::reading, std::nullopt, mapping(1, 4),
                   "Reading the document\u2026", {true, 1, 4}},
        StatusCase{"NoReportYet", Status::summarizing, std::nullopt, std::nullopt, "Preparing\u2026", kIndeterminate},
        StatusCase{"MappingWithSpeed", Status::summarizing, std::nullopt, mapping(3, 12, 9.6),
                   "Summarizing section 4 of 12 \u00B7 10 tok/s", {true, 3, 12}},
        StatusCase{"MappingWithoutSpeed", Status::summarizing, std::nullopt, mapping(3, 12),
                   "Summarizing section 4 of 12", {true, 3, 12}},
        StatusCase{"MappingDone", Status::summarizing, std::nullopt, mapping(12, 12), "Summarizing section 12 of 12",
                   {true, 12, 12}},
        StatusCase{"MappingOfNothing", Status::summarizing, std::nullopt, mapping(0, 0), "Summarizing section 0 of 0",
                   {true, 0, 1}},
        StatusCase{"CombiningHasNoSpeed", Status::summarizing, std::nullopt,
                   SummarizationProgress{Phase::reducingChapters(1, 5), 12.0}, "Combining chapter 2 of 5",
                   {true, 1, 5}},
        StatusCase{"Finalizing", Status::summarizing, std::nullopt, SummarizationProgress{Phase::finalizing(), 3.0},
                   "Writing the final summary\u2026", kIndeterminate},
        StatusCase{"PreparingPhase", Status::summarizing, std::nullopt, SummarizationProgress{Phase::preparing(), {}},
                   "Preparing\u2026", kIndeterminate}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

class ProcessingViewWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::application(); }
};

// The view is not told of the new status; it has to follow the record by itself.
TEST_F(ProcessingViewWidgetTest, ShowsTheTitleAndFollowsTheRecord) {
  testing::TestLibrary lib;
  auto document = lib.add("A Long Book", DocumentFormat::epub, LibraryDocument::Status::reading);
  ProcessingView view(lib.appState.get(), lib.store.get(), document);
  EXPECT_EQ(view.titleText(), "A Long Book");
  EXPECT_EQ(view.statusLine(), "Reading the document\u2026");
  EXPECT_EQ(view.progressBar()->maximum(), 0);  // indeterminate
  document->setStatus(LibraryDocument::Status::summarizing);
  EXPECT_EQ(view.statusLine(), "Preparing\u2026");
  EXPECT_EQ(view.cancelButton()->text(), "Cancel");
}

// No task was started here, so nothing else could end the document: the button itself must set the
// failed status and the message.
TEST_F(ProcessingViewWidgetTest, CancelWithoutARunningTaskMarksTheDocumentCancelled) {
  testing::TestLibrary lib;
  auto document = lib.add("Book", DocumentFormat::pdf, LibraryDocument::Status::summarizing);
  ProcessingView view(lib.appState.get(), lib.store.get(), document);
  view.cancelButton()->click();
  EXPECT_EQ(document->status(), LibraryDocument::Status::failed);
  EXPECT_EQ(document->errorMessage(), std::optional<std::string>("Cancelled."));
}

TEST_F(ProcessingViewWidgetTest, TextRecognitionProgressAndCancellingTheRunningTask) {
  // Written from the import function, so it is atomic, and declared before the library so that it
  // outlives it.
  std::atomic<bool> reported{false};
  // Reports one page count and then holds the task open until a stop is requested, which gives the
  // view a steady state to check. Throwing Cancelled is how the import tells that it was stopped.
  testing::TestLibrary lib([&](const std::filesystem::path&, bool allowOCR, const OCRProgress& progress,
                               std::stop_token stop) -> ImportedDocument {
    if (allowOCR && progress) progress(7, 40);
    reported = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw Cancelled();
  });
  auto document = lib.add("Scan", DocumentFormat::pdf, LibraryDocument::Status::failed);
  document->setRequiresOCR(true);
  lib.appState->runTextRecognition(document, lib.store.get());
  ProcessingView view(lib.appState.get(), lib.store.get(), document);
  // Waiting runs the event loop, for at most five seconds, so that the reported progress can reach
  // the view.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.statusLine() == "Recognizing text \u2014 page 7 of 40"; }, 5000));
  EXPECT_EQ(view.bar(), (ProcessingView::Bar{true, 7, 40}));
  // The widget has its own scale. Multiplying comes first because 7 / 40 alone is 0 in whole
  // numbers; a maximum of 1000 would give 175.
  EXPECT_EQ(view.progressBar()->value(), view.progressBar()->maximum() * 7 / 40);

  view.cancelButton()->click();
  // The import notices the stop only between its short sleeps, so the record is read after the
  // task has ended.
  lib.waitForIdle();
  EXPECT_EQ(document->status(), LibraryDocument::Status::failed);
  EXPECT_EQ(document->errorMessage(), std::optional<std::string>("Cancelled."));
}

}  // namespace
}  // namespace sorvan
