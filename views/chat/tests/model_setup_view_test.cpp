/*
 * Exercises the dialog in which a first-time user picks a model, from the cards and their badges
 * to the download, its failure and the retry. Each sheet gets an application state and a memory
 * size in bytes, which together settle the preselected card, the warnings and the button's title.
 * Confirming stores the choice, then either accepts the dialog at once for a model on disk or
 * starts a preparation through the state, whose progress and outcome come back to the sheet. The
 * test generator must be given its progress or error before the confirm click, and the end of a
 * download is reached by running the event loop.
 */
#include "views/chat/model_setup_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QSet>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>
#include <string>

#include "core/errors.h"

#include "views/chat/tests/view_test_support.h"

namespace sorvan {
namespace {

// 64-bit on purpose: the memory sizes built from it, such as 12 * kGiB, exceed 32 bits.
constexpr std::uint64_t kGiB = 1ull << 30;
// The id must exist in the catalogue, as the result of the lookup is dereferenced unchecked.
const ModelTier& tierNamed(const char* id) { return *ModelCatalog::tier(id); }

// The button's title as shown (a doubled ampersand shows as one).
QString buttonTitle(const ModelSetupView& sheet) { return sheet.confirmButton()->text().replace("&&", "&"); }

// Holds a fresh application state for each test, so stored choices, installed models and the
// generator's settings start anew.
class ModelSetupViewTest : public ::testing::Test {
 protected:
  testing::TestAppState app;
};

TEST(TooBigWarning, NamesBothMemories) {
  // The tier's need comes first and the computer's memory second, both in whole GB.
  EXPECT_EQ(tooBigWarning(tierNamed("gemma4-12b"), 16 * kGiB),
            "Wants 24 GB but this computer has 16 GB. It will run very slowly and may stall the machine.");
}

TEST_F(ModelSetupViewTest, SixteenGigabytesRecommendsE4BAndWarnsAboutTheLargerTiers) {
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  EXPECT_EQ(sheet.findChild<QLabel*>("title")->text(), "Choose Your Summarization Model");
  EXPECT_EQ(sheet.findChild<QLabel*>("subtitle")->text(),
            QString::fromUtf8("Runs entirely on this computer \u2014 your documents never leave it."));
  EXPECT_EQ(sheet.findChild<QLabel*>("note")->text(),
            "Bigger models write better summaries but need more memory and a larger one-time download.");
  // Five cards: Linux has no built-in model.
  ASSERT_EQ(sheet.cards().size(), 5u);
  // Preselected without a click, so the user can confirm straight away.
  EXPECT_EQ(sheet.selected().id, "gemma4-e4b");
  EXPECT_TRUE(sheet.card("gemma4-e4b")->isSelectedCard());
  EXPECT_FALSE(sheet.card("gemma4-e2b")->isSelectedCard());
  // This tier needs 16 GB and the computer has 16, so it gets no warning badge beside the
  // recommendation.
  EXPECT_EQ(sheet.card("gemma4-e4b")->badges(), QStringList{"RECOMMENDED"});
  EXPECT_EQ(sheet.card("gemma4-e2b")->badges(), QStringList{});
  for (const char* id : {"gemma4-12b", "gemma4-26b-a4b", "gemma4-31b"}) {
    EXPECT_EQ(sheet.card(id)->badges(), QStringList{"TOO BIG FOR THIS COMPUTER"}) << id;
  }
  const ModelTier& twelve = tierNamed("gemma4-12b");
  // The order of the texts is name, warning, summary, size, memory. The warning is there for a
  // tier that is too big; without it the summary moves up to index 1.
  EXPECT_EQ(sheet.card("gemma4-12b")->texts(),
            (QStringList{QString::fromStdString(twelve.displayName),
                         "Wants 24 GB but this computer has 16 GB. It will run very slowly and may stall the machine.",
                         QString::fromStdString(twelve.summary), "6.8 GB", "24 GB+ memory"}));
  EXPECT_EQ(buttonTitle(sheet), "Download & Continue");
  // Being the default button is what lets Return confirm the sheet.
  EXPECT_TRUE(sheet.confirmButton()->isDefault());
  sheet.show();
  EXPECT_EQ(sheet.width(), 600);
}

TEST_F(ModelSetupViewTest, NamesAndBadgesAreShownWhole) {
  // With 12 GB the recommended card carries both badges at once, the tightest fit for a row of
  // labels.
  ModelSetupView sheet(app.state.get(), 12 * kGiB);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  for (const auto* card : sheet.cards()) {
    for (const QLabel* label : card->findChildren<QLabel*>()) {
      // Hidden labels have no meaningful layout, and wrapped ones may be narrower than their hint
      // because they grow downwards instead.
      if (!label->isVisible() || label->wordWrap()) continue;
      SCOPED_TRACE(label->text().toStdString());
      // A label narrower than its size hint would have its text cut off.
      EXPECT_GE(label->width(), label->sizeHint().width());
      EXPECT_GE(label->mapTo(card, QPoint(label->width(), 0)).x(), 0);
      // The label's right edge in the card's coordinates: beyond the card's width it would be
      // clipped even if the label itself were wide enough.
      EXPECT_LE(label->mapTo(card, QPoint(label->width(), 0)).x(), card->width());
    }
  }
}

// Tab moves through the cards, and the card with the focus is drawn with a ring.
TEST_F(ModelSetupViewTest, TabReachesEveryCardAndTheFocusedCardIsDrawn) {
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  sheet.show();
  sheet.activateWindow();
  // Qt gives keyboard focus to widgets of the active window, so the Tab presses below need the
  // sheet to be active first.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
  QSet<QWidget*> reached;
  // Five cards and the button make at least six stops; twelve presses leave room to go round
  // whichever one has the focus at the start.
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &sheet, Qt::Key_Tab);
    reached << QApplication::focusWidget();
  }
  for (ModelTierCard* card : sheet.cards()) EXPECT_TRUE(reached.contains(card)) << card->objectName().toStdString();
  ModelTierCard* card = sheet.cards().front();
  // Takes the focus off the cards, so that the first picture shows the card without it.
  sheet.confirmButton()->setFocus();
  const QImage unfocused = card->grab().toImage();
  // The Tab reason marks the focus as coming from the keyboard, which styles may draw differently
  // from focus given by a click.
  card->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(card->hasFocus());
  EXPECT_NE(card->grab().toImage(), unfocused);
}

TEST_F(ModelSetupViewTest, TwelveGigabytesMakesTheRecommendationTooBigToo) {
  ModelSetupView sheet(app.state.get(), 12 * kGiB);
  // The recommendation does not drop below this tier when memory is short: it needs 16 GB, the
  // computer has 12, and it stays both selected and warned about.
  EXPECT_EQ(sheet.selected().id, "gemma4-e4b");
  EXPECT_EQ(sheet.card("gemma4-e4b")->badges(), (QStringList{"RECOMMENDED", "TOO BIG FOR THIS COMPUTER"}));
  EXPECT_EQ(sheet.card("gemma4-e4b")->texts()[1],
            "Wants 16 GB but this computer has 12 GB. It will run very slowly and may stall the machine.");
}

TEST_F(ModelSetupViewTest, ATierOnDiskIsConfirmedWithReturnWithoutDownloading) {
  app.installModel(tierNamed("gemma4-e4b"));
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  // mid(1) leaves out the name. "Downloaded" stands where the card of a missing model gives its
  // download size.
  EXPECT_EQ(sheet.card("gemma4-e4b")->texts().mid(1), (QStringList{QString::fromStdString(tierNamed("gemma4-e4b").summary),
                                                                    "Downloaded", "16 GB+ memory"}));
  EXPECT_EQ(buttonTitle(sheet), "Continue");
  // The title follows the selected card: missing files give the download title, and going back to
  // the installed tier brings "Continue" again.
  sheet.card("gemma4-e2b")->click();
  EXPECT_EQ(sheet.selected().id, "gemma4-e2b");
  EXPECT_EQ(buttonTitle(sheet), "Download & Continue");
  sheet.card("gemma4-e4b")->click();
  EXPECT_EQ(buttonTitle(sheet), "Continue");

  sheet.show();
  // Sent to the sheet and not to the button, so it also proves that the dialog passes Return to
  // its default button.
  QTest::keyClick(&sheet, Qt::Key_Return);
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(app.settings->stringValue(ModelStore::kSelectedTierKey), "gemma4-e4b");
  // An empty call list shows that the installed model was accepted without asking the generator to
  // prepare it.
  EXPECT_TRUE(app.generator->calls().empty());
}

// A downloaded model's card marks it with the check mark of the icon set,
// beside the word, not with a character of the text.
TEST_F(ModelSetupViewTest, ADownloadedCardShowsTheCheckMarkFromTheIconSet) {
  app.installModel(tierNamed("gemma4-e4b"));
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  // Looks for a visible label tagged with the check mark's symbol name; null means the card shows
  // no such mark.
  const auto markOf = [](const ModelTierCard* card) -> const QLabel* {
    for (const QLabel* label : card->findChildren<QLabel*>()) {
      if (label->isVisible() && label->property("symbol").toString() == "checkmark") return label;
    }
    return nullptr;
  };
  const ModelTierCard* downloaded = sheet.card("gemma4-e4b");
  QStringList texts;
  for (const QLabel* label : downloaded->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Downloaded")) << texts.join(" | ").toStdString();
  // U+2714 is the check mark character. As text it would depend on the fonts installed, unlike a
  // drawn icon.
  for (const QString& text : texts) EXPECT_FALSE(text.contains(QChar(0x2714))) << text.toStdString();
  const QLabel* mark = markOf(downloaded);
  ASSERT_NE(mark, nullptr);
  // The property just names the symbol; the pixmap shows that a picture was really set.
  EXPECT_FALSE(mark->pixmap().isNull());
  EXPECT_EQ(markOf(sheet.card("gemma4-e2b")), nullptr);
}

TEST_F(ModelSetupViewTest, DownloadShowsProgressThenCloses) {
  app.generator->setPrepareProgress({Progress{400, 100}, Progress{1, 1}});
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  sheet.show();
  sheet.card("gemma4-e2b")->click();
  sheet.confirmButton()->click();
  // Stored on the click, before the download has ended, as the picker bar does too.
  EXPECT_EQ(app.settings->stringValue(ModelStore::kSelectedTierKey), "gemma4-e2b");
  ASSERT_TRUE(sheet.isDownloading());
  EXPECT_FALSE(sheet.confirmButton()->isVisible());
  EXPECT_TRUE(sheet.progressBlock()->isVisible());
  // The other cards are locked while the download runs, so the selection cannot drift from the
  // model being fetched.
  EXPECT_FALSE(sheet.card("gemma4-e4b")->isEnabled());
  EXPECT_EQ(sheet.statusLabel()->text(), QString::fromUtf8("Preparing\u2026"));
  // A maximum of 0 puts the bar in Qt's busy mode until bytes are reported.
  EXPECT_EQ(sheet.progressBar()->maximum(), 0);

  app.state->updateDownloadProgress(0.25, 400);
  // The sheet repeats the state's own status text, so it agrees with other views of the same
  // download.
  EXPECT_EQ(sheet.statusLabel()->text().toStdString(), app.state->modelDownload()->statusText());
  EXPECT_TRUE(sheet.statusLabel()->text().contains(" of "));
  // Multiplied instead of divided, so a maximum that is not a multiple of 4 cannot pass through
  // rounding.
  EXPECT_EQ(sheet.progressBar()->value() * 4, sheet.progressBar()->maximum());

  // Escape does not close a sheet whose download runs.
  sheet.reject();
  EXPECT_TRUE(sheet.isVisible());

  ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet.isVisible(); }));
  // The sheet hid itself, and the result tells that this was acceptance and not a dismissal.
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
  EXPECT_FALSE(sheet.isDownloading());
  EXPECT_FALSE(sheet.errorMessage().has_value());
}

TEST_F(ModelSetupViewTest, AFailedDownloadShowsTheMessageAndRetries) {
  app.generator->setPrepareError(std::make_exception_ptr(UserFacingError("The network is down.")));
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  sheet.show();
  sheet.confirmButton()->click();
  // Waits for the download to stop, not for the sheet to close, because a failure leaves the sheet
  // open.
  ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet.isDownloading(); }));
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(sheet.errorMessage(), "Download failed: The network is down.");
  EXPECT_TRUE(sheet.errorLabel()->isVisible());
  // Compared by its ending, since the label may put something before the message that
  // errorMessage() returns.
  EXPECT_TRUE(sheet.errorLabel()->text().endsWith("Download failed: The network is down."));
  EXPECT_TRUE(sheet.confirmButton()->isVisible());
  // The cards are unlocked after a failure, so the user can pick another model instead of retrying
  // this one.
  EXPECT_TRUE(sheet.card("gemma4-e2b")->isEnabled());
  // No card was clicked, so this is the recommended tier; the failure does not take the stored
  // choice back.
  EXPECT_EQ(app.settings->stringValue(ModelStore::kSelectedTierKey), "gemma4-e4b");

  app.generator->setPrepareError(nullptr);
  sheet.confirmButton()->click();
  // Holds right after the click: the old error goes when the retry begins, so it never stands
  // beside the new progress.
  EXPECT_FALSE(sheet.errorMessage().has_value());
  EXPECT_FALSE(sheet.errorLabel()->isVisible());
  ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet.isVisible(); }));
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

// The sheet is a dialog of its window: modal to it alone, without the window
// manager's frame (so with no minimise, maximise or close control whatever
// the window manager), centred on it as it moves, and one size whether it
// shows the choice, the progress of a download or a failure.
TEST_F(ModelSetupViewTest, TheSheetIsAWindowModalDialogOfOneSizeCentredOnItsWindow) {
  QWidget window;
  window.setGeometry(130, 90, 1100, 760);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // A long message on purpose, as it wraps over several lines and would stretch a sheet that sized
  // itself to its content.
  app.generator->setPrepareError(
      std::make_exception_ptr(UserFacingError("The Hugging Face Hub is not available right now. Try again in a few "
                                              "minutes; the download continues where it stopped.")));
  app.generator->setPrepareProgress({Progress{400, 100}, Progress{1, 1}});
  ModelSetupView sheet(app.state.get(), 16 * kGiB, &window);
  // open() and not show(), since this is the call by which QDialog becomes modal to its parent
  // window.
  sheet.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_TRUE(sheet.isWindow());
  EXPECT_EQ(sheet.parentWidget(), &window);
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  const Qt::WindowFlags flags = sheet.windowFlags();
  // The low bits of the flags hold the window's type and the others are hints, so the type has to
  // be masked out before it is compared.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
  EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  // Worked out anew on each call, because both the window and the sheet may have moved since the
  // last one.
  const auto offCentre = [&] { return sheet.frameGeometry().center() - window.geometry().center(); };
  // Two pixels are allowed in all, across both axes, as halving odd sizes can put the centre a
  // pixel off.
  EXPECT_LE(offCentre().manhattanLength(), 2) << offCentre().x() << ", " << offCentre().y();
  window.setGeometry(200, 40, 1000, 700);
  // A window manager may apply a move later, so the new geometry is awaited before the sheet's
  // place is judged.
  ASSERT_TRUE(testing::processEventsUntil([&] { return window.geometry() == QRect(200, 40, 1000, 700); }));
  EXPECT_LE(offCentre().manhattanLength(), 2)
      << "after the window moved: " << offCentre().x() << ", " << offCentre().y();

  // Taken while the sheet offers the choice; the progress and failure states below are held to it.
  const QSize size = sheet.size();
  sheet.confirmButton()->click();
  EXPECT_TRUE(sheet.progressBlock()->isVisible());
  app.state->updateDownloadProgress(0.25, 400);
  QCoreApplication::processEvents();
  EXPECT_EQ(sheet.size(), size) << "with the progress";
  ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet.isDownloading(); }));
  ASSERT_TRUE(sheet.errorLabel()->isVisible());
  // Gives a layout change caused by the error text time to take effect, so that a late resize
  // would be noticed.
  QTest::qWait(50);
  EXPECT_EQ(sheet.size(), size) << "with the failure";
  // The label must be as high as its wrapped text needs at this width; a fixed sheet size must not
  // be bought by cutting the message.
  EXPECT_GE(sheet.errorLabel()->height(), sheet.errorLabel()->heightForWidth(sheet.errorLabel()->width()));
  EXPECT_LE(offCentre().manhattanLength(), 2) << offCentre().x() << ", " << offCentre().y();
}

// Only a chosen model ends the sheet: neither Escape nor the window
// manager's close dismisses it, idle or while its download runs.
TEST_F(ModelSetupViewTest, EscapeAndTheWindowManagersCloseLeaveTheSheetUp) {
  // One way of dismissing the sheet, tried either before or during a download.
  struct Case {
    const char* name;
    bool downloading;
    std::function<void(ModelSetupView&)> dismiss;
  };
  // QWidget::close() returns false when the widget refuses the close event, which is the answer
  // expected in both close cases.
  const Case cases[] = {
      {"Escape", false, [](ModelSetupView& sheet) { QTest::keyClick(&sheet, Qt::Key_Escape); }},
      {"close", false, [](ModelSetupView& sheet) { EXPECT_FALSE(sheet.close()); }},
      {"Escape while downloading", true, [](ModelSetupView& sheet) { QTest::keyClick(&sheet, Qt::Key_Escape); }},
      {"close while downloading", true, [](ModelSetupView& sheet) { EXPECT_FALSE(sheet.close()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSetupView sheet(app.state.get(), 16 * kGiB);
    // Created before the dismissal, so it records a finished signal even if the sheet were to show
    // itself again afterwards.
    QSignalSpy finished(&sheet, &QDialog::finished);
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    if (c.downloading) {
      sheet.confirmButton()->click();
      // Confirms that the download is really under way; otherwise the two downloading cases would
      // repeat the idle ones.
      ASSERT_TRUE(sheet.isDownloading());
    }
    c.dismiss(sheet);
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(finished.count(), 0);
    // Let a download end before the next case.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet.isDownloading(); }));
  }
}

// A download stopped because the application quits shows no failure: the
// sheet goes with the application, and the next start resumes the download.
TEST_F(ModelSetupViewTest, ACancelledDownloadShowsNoFailure) {
  // Cancelled takes the same route as a failed preparation, and the sheet has to tell it apart by
  // its type.
  app.generator->setPrepareError(std::make_exception_ptr(Cancelled()));
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  sheet.show();
  sheet.confirmButton()->click();
  ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet.isDownloading(); }));
  EXPECT_FALSE(sheet.errorMessage().has_value());
  EXPECT_FALSE(sheet.errorLabel()->isVisible());
  // A cancelled download is not a finished choice either, so the sheet ends up neither accepted
  // nor showing an error.
  EXPECT_TRUE(sheet.isVisible());
}

// The largest HSV saturation of the widget's pixels: 0 for greys.
double largestSaturation(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  double largest = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // The maximum and not the mean: a badge with a little coloured text on a grey ground still
      // counts as coloured.
      largest = std::max(largest, static_cast<double>(image.pixelColor(x, y).hsvSaturationF()));
    }
  }
  return largest;
}

// Matches the whole text exactly and returns null when the card has no such badge.
QLabel* badge(const ModelTierCard* card, const QString& text) {
  for (QLabel* label : card->findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

// While a download runs the cards are disabled, and their badges grey with
// them (the disabled palette group), as the rest of each card does.
TEST_F(ModelSetupViewTest, BadgesGreyWithTheirDisabledCards) {
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  QLabel* recommended = badge(sheet.card("gemma4-e4b"), "RECOMMENDED");
  QLabel* tooBig = badge(sheet.card("gemma4-12b"), "TOO BIG FOR THIS COMPUTER");
  // Checked before the loops, which use both labels without a null test.
  ASSERT_TRUE(recommended && tooBig);
  for (QLabel* label : {recommended, tooBig}) {
    // Measured first in the enabled state; without it a badge that had been grey all along would
    // pass the check below.
    EXPECT_GT(largestSaturation(label), 0.3) << label->text().toStdString() << " in colour while the card is enabled";
  }
  sheet.confirmButton()->click();
  ASSERT_TRUE(sheet.isDownloading());
  for (QLabel* label : {recommended, tooBig}) {
    // Only the cards are disabled by the download; the badges inherit it, because Qt disables a
    // widget's children with it.
    ASSERT_FALSE(label->isEnabled());
    // Well under the 0.3 asked for above but not zero, which leaves room for a slight tint in the
    // palette or in smoothed text.
    EXPECT_LT(largestSaturation(label), 0.08) << label->text().toStdString() << " grey while the card is disabled";
  }
  // Lets the preparation end while the sheet still exists.
  ASSERT_TRUE(testing::processEventsUntil([&] { return !sheet.isDownloading(); }));
}

// The button's text keeps at least an em of space from either edge, with
// either title and at any font size.
TEST_F(ModelSetupViewTest, TheButtonsTextKeepsClearOfItsEdges) {
  // The font is set for the whole application, so it is kept here and put back at the end for the
  // tests that follow.
  const QFont original = QApplication::font();
  for (double points : {8.0, 11.0, 15.0}) {
    for (bool downloaded : {false, true}) {
      SCOPED_TRACE(std::to_string(points) + " pt, " + (downloaded ? "Continue" : "Download & Continue"));
      QFont font = original;
      font.setPointSizeF(points);
      QApplication::setFont(font);
      // A new state for each combination, so that a model installed for the "Continue" case is not
      // still on disk at the next font size.
      testing::TestAppState state;
      if (downloaded) state.installModel(tierNamed("gemma4-e4b"));
      ModelSetupView sheet(state.state.get(), 16 * kGiB);
      sheet.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
      const QPushButton* button = sheet.confirmButton();
      const QFontMetrics metrics = button->fontMetrics();
      // Measured with the single ampersand that is painted; the doubled one in the button's text
      // would make the title seem wider than it is.
      const int text = metrics.horizontalAdvance(buttonTitle(sheet));
      const int em = metrics.horizontalAdvance(QLatin1Char('M'));
      // Takes the text as centred and halves the free width: a 200 px button with 140 px of text
      // leaves 30 px on either side, which must be no less than the width of an M.
      EXPECT_GE((button->width() - text) / 2, em) << button->width() << " px for " << text << " px of text";
      // The button stays inside the sheet.
      EXPECT_LE(button->mapTo(&sheet, QPoint(button->width(), 0)).x(), sheet.width());
    }
  }
  QApplication::setFont(original);
}

}  // namespace
}  // namespace sorvan
