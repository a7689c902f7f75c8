#include "views/library/document_row.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "views/library/tests/view_test_support.h"

namespace sorvan {
namespace {

using libraryui::ColorRole;
using testing::makeDocument;
using testing::makeSummary;
using testing::mapping;
using Status = LibraryDocument::Status;
using Phase = SummarizationProgress::Phase;

TEST(DocumentRowTextTest, ProgressTextWhileProcessing) {
  const auto reading = makeDocument("A", DocumentFormat::epub, Status::reading);
  EXPECT_EQ(DocumentRow::progressText(*reading, nullptr), "Reading\u2026");

  const auto summarizing = makeDocument("A", DocumentFormat::epub, Status::summarizing);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, nullptr), "Summarizing\u2026");
  const auto first = mapping(0, 5);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, &first), "Summarizing 1/5\u2026");
  const auto middle = mapping(3, 10);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, &middle), "Summarizing 4/10\u2026");
  const auto done = mapping(5, 5);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, &done), "Summarizing 5/5\u2026");
  for (const auto phase : {Phase::preparing(), Phase::reducingChapters(1, 3), Phase::finalizing()}) {
    const SummarizationProgress progress{phase, 4.0};
    EXPECT_EQ(DocumentRow::progressText(*summarizing, &progress), "Summarizing\u2026");
  }

  const auto complete = makeDocument("A", DocumentFormat::epub, Status::complete);
  EXPECT_EQ(DocumentRow::progressText(*complete, &middle), "");
}

TEST(DocumentRowTextTest, SubtitleAndColourOfFinishedRecords) {
  const auto epub = makeDocument("A", DocumentFormat::epub, Status::complete);
  epub->setAuthor("Ann Author");
  epub->setSummary(makeSummary(1));
  EXPECT_EQ(DocumentRow::subtitle(*epub), "EPUB \u00B7 Ann Author");
  EXPECT_EQ(DocumentRow::subtitleColor(*epub), ColorRole::secondary);

  const auto outdated = makeDocument("B", DocumentFormat::pdf, Status::complete);
  outdated->setSummary(makeSummary(0));
  EXPECT_EQ(DocumentRow::subtitle(*outdated), "PDF \u00B7 update available");
  EXPECT_EQ(DocumentRow::subtitleColor(*outdated), ColorRole::accent);

  const auto undecodable = makeDocument("C", DocumentFormat::mobi, Status::complete);
  undecodable->setAuthor("Someone");
  undecodable->setSummaryJSON(std::string("{not json"));
  EXPECT_EQ(DocumentRow::subtitle(*undecodable), "MOBI \u00B7 Someone");
  EXPECT_EQ(DocumentRow::subtitleColor(*undecodable), ColorRole::secondary);
}

TEST(DocumentRowTextTest, SubtitleOfFailedAndProcessingRecords) {
  const auto interrupted = makeDocument("A", DocumentFormat::pdf, Status::failed);
  interrupted->setWasInterrupted(true);
  EXPECT_EQ(DocumentRow::subtitle(*interrupted), "Interrupted \u2014 click to resume");
  EXPECT_EQ(DocumentRow::subtitleColor(*interrupted), ColorRole::red);

  const auto failed = makeDocument("B", DocumentFormat::pdf, Status::failed);
  EXPECT_EQ(DocumentRow::subtitle(*failed), "Failed \u2014 click for details");
  EXPECT_EQ(DocumentRow::subtitleColor(*failed), ColorRole::red);

  const auto unknownStatus = makeDocument("C", DocumentFormat::epub, Status::complete);
  unknownStatus->setStatusRaw("archived");
  EXPECT_EQ(DocumentRow::subtitle(*unknownStatus), "Failed \u2014 click for details");

  const auto reading = makeDocument("D", DocumentFormat::mobi, Status::reading);
  EXPECT_EQ(DocumentRow::subtitle(*reading), "MOBI");
  EXPECT_EQ(DocumentRow::subtitleColor(*reading), ColorRole::secondary);
}

TEST(DocumentRowTextTest, UnknownFormatReadsAsPdf) {
  const auto document = makeDocument("A", DocumentFormat::epub, Status::reading);
  document->setFormatRaw("djvu");
  EXPECT_EQ(DocumentRow::subtitle(*document), "PDF");
  EXPECT_EQ(DocumentRow::tileSymbol(document->format()), "doc.text.fill");
  EXPECT_EQ(DocumentRow::tileColor(document->format()), QColor::fromRgbF(0.85F, 0.35F, 0.30F));
  EXPECT_EQ(DocumentRow::tileSymbol(DocumentFormat::mobi), "book.closed.fill");
  EXPECT_EQ(DocumentRow::tileColor(DocumentFormat::epub), QColor::fromRgbF(0.35F, 0.55F, 0.90F));
}

TEST(DocumentRowWidgetTest, ShowsMarkupInTitlesAsPlainText) {
  testing::application();
  testing::TestLibrary lib;
  auto document = lib.add("Markup", DocumentFormat::mobi, Status::complete);
  document->setTitle("<b>Bold</b> & Co");
  document->setSummary(makeSummary(0));
  DocumentRow row(lib.appState.get(), document);
  EXPECT_EQ(row.titleText(), "<b>Bold</b> & Co");
  EXPECT_EQ(row.statusLineText(), "MOBI \u00B7 update available");
  EXPECT_FALSE(row.showsActivityIndicator());
  document->setStatus(Status::reading);
  EXPECT_EQ(row.statusLineText(), "Reading\u2026");
  EXPECT_TRUE(row.showsActivityIndicator());
}

TEST(DocumentRowWidgetTest, SelectedRowsDrawTheStatusInTheHighlightedTextColour) {
  testing::application();
  testing::TestLibrary lib;
  auto document = lib.add("Broken", DocumentFormat::pdf, Status::failed);
  DocumentRow row(lib.appState.get(), document);
  ASSERT_EQ(row.statusLineText(), "Failed \u2014 click for details");
  const QPalette palette = QApplication::palette(&row);
  const QColor red = libraryui::color(ColorRole::red, palette);
  EXPECT_EQ(row.statusLineColor(), red);
  row.setSelected(true);
  EXPECT_EQ(row.statusLineColor(), palette.color(QPalette::Active, QPalette::HighlightedText));
  EXPECT_NE(row.statusLineColor(), red);
  document->setWasInterrupted(true);  // a change while selected keeps the colour
  EXPECT_EQ(row.statusLineColor(), palette.color(QPalette::Active, QPalette::HighlightedText));
  row.setSelected(false);
  EXPECT_EQ(row.statusLineColor(), red);
}

}  // namespace
}  // namespace sorvan
