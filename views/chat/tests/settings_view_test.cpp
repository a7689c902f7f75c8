/*
 * Drives a real SettingsView over a temporary AppState, checking what the widgets show against
 * what lands in the settings and on disk. Most tests prepare the stored settings or model files
 * first, then build the view and bring it up with show() or load(), because the view takes its
 * values from the store at that point. Picker changes and clicks are checked straight away.
 * Unloading the runner and clearing the cache are reported by signals that come later from the
 * event loop, so those tests set up a spy first and then wait on it.
 */
#include "views/chat/settings_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>

#include <cstdlib>

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QSignalSpy>
#include <QThreadPool>

#include "views/chat/tests/view_test_support.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;

// The lookup result is dereferenced unchecked, so `id` has to be one the catalogue knows.
const ModelTier& tierNamed(const char* id) { return *ModelCatalog::tier(id); }

class SettingsViewTest : public ::testing::Test {
 protected:
  // This body runs before `app` is destroyed, so pool jobs a view started have ended before the
  // state and its temporary folder go.
  ~SettingsViewTest() override { QThreadPool::globalInstance()->waitForDone(); }

  // Asked for afresh at each use, so an expectation written after a click does not compare against
  // a store taken before it.
  ModelStore store() const { return app.state->store(); }
  // Finds a row by object name, such as "modelRow:gemma4-e4b"; the result is null when the list
  // has no such row.
  QWidget* row(SettingsView& view, const char* id) {
    return view.downloadedModels()->findChild<QWidget*>(QString("modelRow:") + id);
  }

  // Built anew for each test, so no stored setting carries over. Its constructor also creates the
  // QApplication, which has to exist before any widget.
  testing::TestAppState app;
};

TEST_F(SettingsViewTest, OpeningStoresTheRecommendedTierWhenNoneIsStored) {
  SettingsView view(app.state.get());
  // Building the view must not write anything; the tier is stored by show().
  EXPECT_FALSE(store().hasSelectedTier());
  view.show();
  // The recommendation depends on the memory of the machine running the test, so the expected tier
  // is computed rather than written out.
  const ModelTier& recommended = ModelCatalog::recommendedTier(ModelCatalog::physicalMemory());
  EXPECT_EQ(view.selectedTierID(), recommended.id);
  EXPECT_EQ(view.modelPicker()->currentData().toString().toStdString(), recommended.id);
  EXPECT_EQ(app.settings->stringValue(ModelStore::kSelectedTierKey), recommended.id);
  EXPECT_EQ(view.tierSummary()->text().toStdString(), recommended.summary);
}

// The window opens centred on the main window, as tall as its form, and
// Escape closes it.
TEST_F(SettingsViewTest, OpensCentredOnTheMainWindowSizedToItsFormAndEscapeClosesIt) {
  QWidget window;
  // Inside the test screen, so the settings window is not moved to stay on it.
  window.setGeometry(100, 50, 600, 500);
  // The view is given no pointer to this window, so the window has to be on screen before the view
  // opens and places itself.
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  SettingsView view(app.state.get());
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // Centres are whole pixels and the two sizes may differ in parity, hence the tolerance of 2
  // below.
  const QPoint offCentre = view.frameGeometry().center() - window.frameGeometry().center();
  EXPECT_LE(std::abs(offCentre.x()), 2) << offCentre.x();
  // Centred up and down too, unless that would put a part off the screen.
  const QRect screen = view.screen()->availableGeometry();
  EXPECT_TRUE(std::abs(offCentre.y()) <= 2 || view.frameGeometry().top() == screen.top() ||
              view.frameGeometry().bottom() == screen.bottom())
      << offCentre.y();
  EXPECT_TRUE(screen.contains(view.frameGeometry()));
  auto* form = view.findChild<QScrollArea*>()->widget();
  // The form's text wraps, so the height it needs depends on the width the view really got.
  const int needed = form->layout()->totalHeightForWidth(view.width());
  // The lower bound is the smaller of the form's need and 85% of the screen. On a screen 800 high
  // that is 680: a form needing 900 must get at least 680, one needing 500 at least 500.
  EXPECT_GE(view.height(), std::min(needed, view.screen()->availableGeometry().height() * 85 / 100));
  EXPECT_LE(view.height(), needed + 2) << "blank space below the form";
  view.activateWindow();
  QTest::keyClick(&view, Qt::Key_Escape);
  EXPECT_FALSE(view.isVisible());
}

// Escape with a drop-down open closes the drop-down only; with none open it
// closes the window.
TEST_F(SettingsViewTest, EscapeClosesAnOpenDropDownOnly) {
  SettingsView view(app.state.get());
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  for (QComboBox* picker : {view.depthPicker(), view.genrePicker(), view.modelPicker()}) {
    // Names the picker in a failure message, since all three run through the same lines.
    SCOPED_TRACE(picker->currentText().toStdString());
    view.activateWindow();
    picker->setFocus(Qt::TabFocusReason);
    picker->showPopup();
    // The drop-down is a window of its own, so it is taken from the application and not searched
    // for below the view.
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    // The key goes where the keyboard is: the drop-down's list.
    QWidget* keyTarget = QApplication::focusWidget();
    ASSERT_NE(keyTarget, nullptr);
    QTest::keyClick(keyTarget, Qt::Key_Escape);
    // The list may still be closing when keyClick returns, so events are run until it is gone.
    EXPECT_TRUE(testing::processEventsUntil([&] { return !popup->isVisible(); }));
    // The same key press must not also reach the window behind the list.
    EXPECT_TRUE(view.isVisible());
  }
  // With the drop-downs closed, Escape on a focused one closes the window.
  view.activateWindow();
  view.modelPicker()->setFocus(Qt::TabFocusReason);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_FALSE(view.isVisible());
}

TEST_F(SettingsViewTest, AStoredIdThatNamesNoTierIsReplaced) {
  app.settings->set(ModelStore::kSelectedTierKey, std::string("gemma-9000"));
  SettingsView view(app.state.get());
  // load() alone is enough to replace the id; the view need not be shown.
  view.load();
  EXPECT_EQ(app.settings->stringValue(ModelStore::kSelectedTierKey),
            ModelCatalog::recommendedTier(ModelCatalog::physicalMemory()).id);
}

TEST_F(SettingsViewTest, ShowsAndStoresTheChosenModel) {
  store().setSelectedTier(tierNamed("gemma4-31b"));
  SettingsView view(app.state.get());
  view.load();
  EXPECT_EQ(view.modelPicker()->currentText(), QString::fromUtf8("Gemma 4 31B \u2014 Maximum Quality"));
  EXPECT_EQ(view.tierFacts()->text(),
            QString::fromUtf8("18.4 GB download \u00B7 best with 48 GB+ memory"));
  // The list holds the five downloadable models only: Linux has no built-in one.
  ASSERT_EQ(view.modelPicker()->count(), 5);
  EXPECT_EQ(view.modelPicker()->itemData(0).toString(), "gemma4-e2b");

  // Starting from 31B makes this a real index change; setting the index already current would emit
  // no change signal.
  view.modelPicker()->setCurrentIndex(view.modelPicker()->findData("gemma4-e2b"));
  EXPECT_EQ(store().selectedTier().id, "gemma4-e2b");
  EXPECT_EQ(view.tierFacts()->text(), QString::fromUtf8("3.6 GB download \u00B7 best with 8 GB+ memory"));
  // Choosing downloads and loads nothing.
  EXPECT_TRUE(app.generator->calls().empty());
}

TEST_F(SettingsViewTest, TextbookGenreShowsItsNoteAndStoresBothParts) {
  store().setSummaryStyle({SummaryStyle::Depth::brief, SummaryStyle::Genre::fiction});
  SettingsView view(app.state.get());
  // show() is needed here rather than load(): isVisible() is false for every child of a hidden
  // window, which would make the genre checks meaningless.
  view.show();
  EXPECT_EQ(view.depthPicker()->currentText(), "Brief");
  EXPECT_EQ(view.depthDescription()->text(),
            QString::fromUtf8("A tight overview \u2014 the shape of the book in a few minutes' reading."));
  EXPECT_FALSE(view.genreDescription()->isVisible());

  // Index 3 is the textbook genre and, further down, index 2 is nonfiction, as the stored values
  // confirm.
  view.genrePicker()->setCurrentIndex(3);
  EXPECT_TRUE(view.genreDescription()->isVisible());
  EXPECT_EQ(view.genreDescription()->text(),
            "Extracts a glossary, formulas and self-test questions from the source text. Re-reads the book, so "
            "it takes as long as the first summary did.");
  EXPECT_EQ(app.settings->stringValue(ModelStore::kGenreKey), "textbook");
  // Changing the genre must leave the depth as it was, although both make up one SummaryStyle.
  EXPECT_EQ(app.settings->stringValue(ModelStore::kDepthKey), "brief");

  view.depthPicker()->setCurrentIndex(2);
  EXPECT_EQ(app.settings->stringValue(ModelStore::kDepthKey), "inDepth");
  EXPECT_EQ(view.depthDescription()->text(), "Maximum detail, with thorough per-chapter coverage.");

  view.genrePicker()->setCurrentIndex(2);
  EXPECT_FALSE(view.genreDescription()->isVisible());
  EXPECT_EQ(store().summaryStyle(), (SummaryStyle{SummaryStyle::Depth::inDepth, SummaryStyle::Genre::nonfiction}));
}

TEST_F(SettingsViewTest, ReasoningToggleIsStoredAndReadBack) {
  {
    // The inner scope destroys this view, so the second one can know the choice only from the
    // settings.
    SettingsView view(app.state.get());
    view.show();
    // With nothing stored, reasoning is on.
    EXPECT_TRUE(view.reasoningToggle()->isChecked());
    view.reasoningToggle()->click();
    EXPECT_EQ(app.settings->boolValue(ModelStore::kExtendedReasoningKey), false);
  }
  SettingsView reopened(app.state.get());
  reopened.show();
  EXPECT_FALSE(reopened.reasoningToggle()->isChecked());
  EXPECT_FALSE(reopened.extendedReasoning());
}

TEST_F(SettingsViewTest, RowsShowDiskUseAndDeleteUnloadsTheRunner) {
  const ModelTier& e4b = tierNamed("gemma4-e4b");
  const ModelTier& big = tierNamed("gemma4-31b");
  // 1500 bytes have to show as "2 KB" below, not be cut to 1 KB.
  app.installModel(e4b, std::string(1500, 'x'));
  app.installModel(big);
  // The weights of this model are complete, so the ".incomplete" file alone makes it count as not
  // downloaded. write() gets a path relative to the temporary folder, hence the conversion.
  app.folder.write((app.modelFolder(big) / "blobs" / "part.incomplete").lexically_relative(app.folder.path()).string(),
                   "partial");
  SettingsView view(app.state.get());
  view.show();

  QWidget* e4bRow = row(view, "gemma4-e4b");
  ASSERT_NE(e4bRow, nullptr);
  EXPECT_EQ(e4bRow->findChild<QLabel*>("modelSize")->text(), "2 KB");
  // A folder with a file still being written is not a download.
  EXPECT_NE(row(view, "gemma4-31b")->findChild<QLabel*>("notDownloaded"), nullptr);
  EXPECT_EQ(row(view, "gemma4-31b")->findChild<QPushButton*>("deleteModel"), nullptr);
  EXPECT_EQ(row(view, "gemma4-e2b")->findChild<QLabel*>("notDownloaded")->text(), "Not downloaded");

  QSignalSpy unloaded(&view, &SettingsView::localRunnerUnloaded);
  e4bRow->findChild<QPushButton*>("deleteModel")->click();
  // The folder is gone as soon as click() returns; only the unloading comes later.
  EXPECT_FALSE(fs::exists(app.modelFolder(e4b)));
  EXPECT_EQ(view.refreshToken(), 1);
  // The model keeps its row after deletion. It is looked up again because `e4bRow` may belong to
  // the list as it was before the refresh.
  ASSERT_NE(row(view, "gemma4-e4b"), nullptr);
  EXPECT_NE(row(view, "gemma4-e4b")->findChild<QLabel*>("notDownloaded"), nullptr);
  // wait() counts only emissions from here on, so the signal must come from the event loop and not
  // from within the click.
  EXPECT_TRUE(unloaded.wait(5000));
  // The selected tier is not touched.
  EXPECT_FALSE(app.settings->stringValue(ModelStore::kSelectedTierKey) == std::optional<std::string>());
}

TEST_F(SettingsViewTest, AFailedDeletionIsDroppedAndStillUnloads) {
  SettingsView view(app.state.get());
  view.show();
  QSignalSpy unloaded(&view, &SettingsView::localRunnerUnloaded);
  // Nothing on disk: deleteModel finds no folder and does nothing.
  view.deleteModel(tierNamed("gemma4-12b"));
  EXPECT_TRUE(unloaded.wait(5000));
  // The token goes up although no file was removed, so the rows are refreshed either way.
  EXPECT_EQ(view.refreshToken(), 1);
}

TEST_F(SettingsViewTest, ClearingTheCacheTwiceIsHarmless) {
  const fs::path cache = app.state->chunkCache()->directory();
  app.state->chunkCache()->write("cached answer", std::string(64, 'a'));
  // Makes sure the write created the folder, or its absence after the click would prove nothing.
  ASSERT_TRUE(fs::exists(cache));
  SettingsView view(app.state.get());
  view.show();
  QSignalSpy cleared(&view, &SettingsView::summarizationCacheCleared);
  view.clearCacheButton()->click();
  ASSERT_TRUE(cleared.wait(5000));
  EXPECT_FALSE(fs::exists(cache));
  // The folder no longer exists now, yet the click must still end in the signal.
  view.clearCacheButton()->click();
  ASSERT_TRUE(cleared.wait(5000));
  EXPECT_EQ(cleared.count(), 2);
  // Reading from the missing folder gives no value instead of failing.
  EXPECT_FALSE(app.state->chunkCache()->read(std::string(64, 'a')).has_value());
}

}  // namespace
}  // namespace sorvan
