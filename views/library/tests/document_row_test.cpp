/*
 * Checks what a row of the library list says and how it looks for a given record. The first tests
 * call DocumentRow's static text and colour functions on records made without a library. The next
 * ones go through ShownList, which joins a store's records, the list model, the row delegate and a
 * view, and read a Look back after changing the record. The last one paints the view and samples a
 * pixel. The progress text wins while a record is processed, and the subtitle takes over when it
 * is finished.
 */
#include "views/library/document_row.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>

#include "views/library/document_list_model.h"
#include "views/library/tests/view_test_support.h"

namespace sorvan {
namespace {

using libraryui::ColorRole;
using testing::makeDocument;
using testing::makeSummary;
using testing::mapping;
using Status = LibraryDocument::Status;
using Phase = SummarizationProgress::Phase;

// The number shown is the chunk being worked on, so it is completed plus one, capped at the total:
// 0 of 5 gives 1/5, 3 of 10 gives 4/10, and 5 of 5 stays 5/5 instead of 6/5.
TEST(DocumentRowTextTest, ProgressTextWhileProcessing) {
  const auto reading = makeDocument("A", DocumentFormat::epub, Status::reading);
  // A null progress is allowed and means that no counts are known yet.
  EXPECT_EQ(DocumentRow::progressText(*reading, nullptr), "Reading\u2026");

  const auto summarizing = makeDocument("A", DocumentFormat::epub, Status::summarizing);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, nullptr), "Summarizing\u2026");
  const auto first = mapping(0, 5);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, &first), "Summarizing 1/5\u2026");
  const auto middle = mapping(3, 10);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, &middle), "Summarizing 4/10\u2026");
  const auto done = mapping(5, 5);
  EXPECT_EQ(DocumentRow::progressText(*summarizing, &done), "Summarizing 5/5\u2026");
  // Only the mapping phase shows numbers. Reducing chapters carries counts of its own, but they
  // must not appear as chunk counts.
  for (const auto phase : {Phase::preparing(), Phase::reducingChapters(1, 3), Phase::finalizing()}) {
    const SummarizationProgress progress{phase, 4.0};
    EXPECT_EQ(DocumentRow::progressText(*summarizing, &progress), "Summarizing\u2026");
  }

  // A finished record gives an empty text even when a progress is passed, which leaves the line to
  // the subtitle.
  const auto complete = makeDocument("A", DocumentFormat::epub, Status::complete);
  EXPECT_EQ(DocumentRow::progressText(*complete, &middle), "");
}

// The subtitle is the format followed by either the author or the notice of an update. Only the
// notice is drawn in the accent colour.
TEST(DocumentRowTextTest, SubtitleAndColourOfFinishedRecords) {
  const auto epub = makeDocument("A", DocumentFormat::epub, Status::complete);
  epub->setAuthor("Ann Author");
  epub->setSummary(makeSummary(1));
  EXPECT_EQ(DocumentRow::subtitle(*epub), "EPUB \u00B7 Ann Author");
  EXPECT_EQ(DocumentRow::subtitleColor(*epub), ColorRole::secondary);

  const auto outdated = makeDocument("B", DocumentFormat::pdf, Status::complete);
  // The 0 here, against the 1 above, is what makes the summary count as out of date.
  outdated->setSummary(makeSummary(0));
  EXPECT_EQ(DocumentRow::subtitle(*outdated), "PDF \u00B7 update available");
  EXPECT_EQ(DocumentRow::subtitleColor(*outdated), ColorRole::accent);

  // A summary that can't be decoded is not reported as outdated or failed in the row, which keeps
  // the author and the plain colour.
  const auto undecodable = makeDocument("C", DocumentFormat::mobi, Status::complete);
  undecodable->setAuthor("Someone");
  undecodable->setSummaryJSON(std::string("{not json"));
  EXPECT_EQ(DocumentRow::subtitle(*undecodable), "MOBI \u00B7 Someone");
  EXPECT_EQ(DocumentRow::subtitleColor(*undecodable), ColorRole::secondary);
}

// An interrupted record and a failed one differ in wording but share the red. A record still being
// read has only its format here, because its progress comes from progressText.
TEST(DocumentRowTextTest, SubtitleOfFailedAndProcessingRecords) {
  const auto interrupted = makeDocument("A", DocumentFormat::pdf, Status::failed);
  interrupted->setWasInterrupted(true);
  EXPECT_EQ(DocumentRow::subtitle(*interrupted), "Interrupted \u2014 click to resume");
  EXPECT_EQ(DocumentRow::subtitleColor(*interrupted), ColorRole::red);

  const auto failed = makeDocument("B", DocumentFormat::pdf, Status::failed);
  EXPECT_EQ(DocumentRow::subtitle(*failed), "Failed \u2014 click for details");
  EXPECT_EQ(DocumentRow::subtitleColor(*failed), ColorRole::red);

  const auto unknownStatus = makeDocument("C", DocumentFormat::epub, Status::complete);
  // Writes the stored text directly, and a status the enum doesn't know must read as failed.
  unknownStatus->setStatusRaw("archived");
  EXPECT_EQ(DocumentRow::subtitle(*unknownStatus), "Failed \u2014 click for details");

  const auto reading = makeDocument("D", DocumentFormat::mobi, Status::reading);
  EXPECT_EQ(DocumentRow::subtitle(*reading), "MOBI");
  EXPECT_EQ(DocumentRow::subtitleColor(*reading), ColorRole::secondary);
}

// An unknown stored format falls back to PDF in the text, the symbol and the colour alike.
TEST(DocumentRowTextTest, UnknownFormatReadsAsPdf) {
  const auto document = makeDocument("A", DocumentFormat::epub, Status::reading);
  document->setFormatRaw("djvu");
  EXPECT_EQ(DocumentRow::subtitle(*document), "PDF");
  EXPECT_EQ(DocumentRow::tileSymbol(document->format()), "doc.text.fill");
  // QColor equality is exact, so the delegate must build its colours from these same fractions.
  EXPECT_EQ(DocumentRow::tileColor(document->format()), QColor::fromRgbF(0.85F, 0.35F, 0.30F));
  EXPECT_EQ(DocumentRow::tileSymbol(DocumentFormat::mobi), "book.closed.fill");
  EXPECT_EQ(DocumentRow::tileColor(DocumentFormat::epub), QColor::fromRgbF(0.35F, 0.55F, 0.90F));
}

// A list of the records of a test library, drawn by the rows.
struct ShownList {
  // Members are built in the order of their declaration, so row already has its view as parent
  // when this body installs it.
  explicit ShownList(testing::TestLibrary& lib) : model(lib.appState.get()) {
    // The records are handed over once. Later changes must reach the rows through the model's own
    // link to the records.
    model.setDocuments(lib.store->documents());
    view.setModel(&model);
    view.setItemDelegate(row);
    view.setUniformItemSizes(true);
    view.resize(300, 200);
  }
  // Works out the look as for painting, with the view's palette, but without drawing anything.
  DocumentRow::Look look(int index, bool selected = false) const {
    return DocumentRow::look(model.index(index), QApplication::palette(&view), selected);
  }

  DocumentListModel model;
  QListView view;
  // setItemDelegate doesn't take ownership; the view deletes the delegate because it is its
  // parent.
  DocumentRow* row = new DocumentRow(&view);
};

TEST(DocumentRowLookTest, ShowsTheRecordAndFollowsIt) {
  testing::application();
  testing::TestLibrary lib;
  auto document = lib.add("Markup", DocumentFormat::mobi, Status::complete);
  // The title must come back character for character, not read as rich text.
  document->setTitle("<b>Bold</b> & Co");
  document->setSummary(makeSummary(0));
  ShownList list(lib);
  EXPECT_EQ(list.look(0).title, "<b>Bold</b> & Co");
  EXPECT_EQ(list.look(0).statusLine, "MOBI \u00B7 update available");
  EXPECT_EQ(list.look(0).format, DocumentFormat::mobi);
  EXPECT_FALSE(list.look(0).activityIndicator);
  // Screen readers get the title, a comma and the status line as one string.
  EXPECT_EQ(list.model.index(0).data(Qt::AccessibleTextRole).toString(),
            "<b>Bold</b> & Co, MOBI \u00B7 update available");
  document->setStatus(Status::reading);
  EXPECT_EQ(list.look(0).statusLine, "Reading\u2026");
  EXPECT_TRUE(list.look(0).activityIndicator);
  // The new summary removes the update notice, so the line ends as the bare format.
  document->setSummary(makeSummary(1));
  document->setStatus(Status::complete);
  EXPECT_EQ(list.look(0).statusLine, "MOBI");
}

// The status red gives way to the highlighted text colour on a selected row, for plain failures as
// well as interrupted records.
TEST(DocumentRowLookTest, SelectedRowsDrawTheStatusInTheHighlightedTextColour) {
  testing::application();
  testing::TestLibrary lib;
  auto document = lib.add("Broken", DocumentFormat::pdf, Status::failed);
  ShownList list(lib);
  ASSERT_EQ(list.look(0).statusLine, "Failed \u2014 click for details");
  const QPalette palette = QApplication::palette(&list.view);
  const QColor red = libraryui::color(ColorRole::red, palette);
  // The Active group is expected although this view is never shown or activated.
  const QColor onSelection = palette.color(QPalette::Active, QPalette::HighlightedText);
  EXPECT_EQ(list.look(0).statusColor, red);
  EXPECT_EQ(list.look(0, true).statusColor, onSelection);
  EXPECT_EQ(list.look(0, true).titleColor, onSelection);
  document->setWasInterrupted(true);
  EXPECT_EQ(list.look(0, true).statusColor, onSelection);
  EXPECT_EQ(list.look(0).statusColor, red);
}

TEST(DocumentRowPaintTest, DrawsTheTileAndTurnsTheIndicatorOnlyWhileARecordIsProcessed) {
  testing::application();
  testing::TestLibrary lib;
  auto document = lib.add("Busy", DocumentFormat::epub, Status::reading);
  ShownList list(lib);
  list.view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list.view));
  // The rectangle is read after the window is exposed, when the list has laid out its rows.
  const QRect rect = list.view.visualRect(list.model.index(0));
  EXPECT_GE(rect.height(), 38);  // the 32-point tile and 3 points above and below
  EXPECT_EQ(rect.width(), list.view.viewport()->width());
  // The tile's middle is near the format's colour (the gradient shades it a little).
  const QImage image = list.view.viewport()->grab().toImage();
  // Samples seven pixels in from the row's left edge at half its height, which must lie on the
  // tile.
  const QColor middle = image.pixelColor(rect.left() + 4 + 3, rect.center().y());
  const QColor epub = DocumentRow::tileColor(DocumentFormat::epub);
  // Only the hue is compared, on a scale from 0 to 1, because shading changes the brightness and
  // not the hue.
  EXPECT_NEAR(middle.hueF(), epub.hueF(), 0.05) << middle.name().toStdString();
  // The turning starts and stops with some delay, so both directions are polled for up to two
  // seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return list.row->turnsIndicators(); }, 2000));
  document->setStatus(Status::complete);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !list.row->turnsIndicators(); }, 2000));
}

}  // namespace
}  // namespace sorvan
