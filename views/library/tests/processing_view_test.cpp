#include "views/library/processing_view.h"

#include <gtest/gtest.h>

#include "views/library/tests/view_test_support.h"

namespace sorvan {
namespace {

using testing::makeDocument;
using testing::mapping;
using Status = LibraryDocument::Status;
using Phase = SummarizationProgress::Phase;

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

const ProcessingView::Bar kIndeterminate{};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessingStatusTest,
    ::testing::Values(
        StatusCase{"RecognitionComesFirst", Status::summarizing, ProcessingView::OcrProgress{7, 40}, mapping(3, 12),
                   "Recognizing text \u2014 page 7 of 40", {true, 7, 40}},
        StatusCase{"RecognitionWithZeroPages", Status::sorvaning, ProcessingView::OcrProgress{0, 0}, std::nullopt,
                   "Recognizing text \u2014 page 0 of 0", {true, 0, 1}},
        StatusCase{"Reading", Status::sorvaning, std::nullopt, std::nullopt, "Reading the document\u2026",
                   kIndeterminate},
        StatusCase{"ReadingIgnoresStaleProgress", Status::sorvaning, std::nullopt, mapping(1, 4),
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
