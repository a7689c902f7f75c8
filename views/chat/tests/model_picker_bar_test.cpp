/*
 * Exercises the bar that shows the stored model choice, its menu of tiers and the progress of a
 * running download. Two plain tests cover the text and percent helpers; the others build a bar on
 * a test application state, act on the bar, the state, the store or a settings window, and read
 * the bar's widgets back. What the bar shows depends on the stored tier id, the model files on
 * disk and the state's current download. Many checks read the labels straight after an action, so
 * those updates must come without a turn of the event loop, while the end of a preparation has to
 * be waited for.
 */
#include "views/chat/model_picker_bar.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include <thread>

#include "views/chat/model_setup_view.h"
#include "views/chat/settings_view.h"
#include "views/chat/tests/view_test_support.h"

namespace sorvan {
namespace {

// The ull suffix keeps the arithmetic in 64 bits: 16 * kGiB is 2^34, which a 32-bit integer could
// not hold.
constexpr std::uint64_t kGiB = 1ull << 30;
// Dereferences the lookup without a check, so the id must be one the catalogue holds.
const ModelTier& tierNamed(const char* id) { return *ModelCatalog::tier(id); }

// Separators are actions too and add an entry, so an index into this list is also an index into
// the menu's actions().
QStringList menuTitles(QMenu* menu) {
  QStringList titles;
  for (QAction* action : menu->actions()) titles << action->text();
  return titles;
}

// The tick is an icon recorded in the "symbol" property, not the action's checked state. Gives the
// id stored as the data of the first ticked action, or an empty string when no action is ticked.
QString tickedTier(QMenu* menu) {
  for (QAction* action : menu->actions()) {
    if (action->property("symbol").toString() == "checkmark") return action->data().toString();
  }
  return {};
}

// The test framework builds a new fixture for each test, so a stored choice or an installed model
// does not carry over to the next one.
class ModelPickerBarTest : public ::testing::Test {
 protected:
  // Runs queued main-thread work until no preparation is running.
  bool waitForPreparationEnd() {
    // The state holds a download value for as long as a preparation runs. This says nothing of the
    // bar's own completion work, for which tests wait on refreshToken() instead.
    return testing::processEventsUntil([&] { return !app.state->modelDownload().has_value(); });
  }

  testing::TestAppState app;
};

TEST(ModelRowTitle, FirstRuleThatApplies) {
  const std::uint64_t sixteen = 16 * kGiB;
  // A tier that needs exactly the memory present fits: 16 against 16 is not too big. The
  // downloaded flag then decides between the download size and "ready".
  EXPECT_EQ(modelRowTitle(tierNamed("gemma4-e4b"), false, sixteen),
            "Gemma 4 E4B \u2014 Balanced \u2014 5.2 GB download");
  EXPECT_EQ(modelRowTitle(tierNamed("gemma4-e4b"), true, sixteen), "Gemma 4 E4B \u2014 Balanced \u2014 ready");
  EXPECT_EQ(modelRowTitle(tierNamed("gemma4-31b"), false, sixteen),
            "Gemma 4 31B \u2014 Maximum Quality \u2014 needs 48 GB, too big for this computer");
  // Too big wins over downloaded.
  EXPECT_EQ(modelRowTitle(tierNamed("gemma4-12b"), true, sixteen),
            "Gemma 4 12B \u2014 High Quality \u2014 needs 24 GB, too big for this computer");
  // 15.5 GiB counts as 16 and fits a 16 GB tier; 15.49 GiB counts as 15 and does not.
  EXPECT_EQ(modelRowTitle(tierNamed("gemma4-e4b"), false, static_cast<std::uint64_t>(15.5 * kGiB)),
            "Gemma 4 E4B \u2014 Balanced \u2014 5.2 GB download");
  EXPECT_EQ(modelRowTitle(tierNamed("gemma4-e4b"), false, static_cast<std::uint64_t>(15.49 * kGiB)),
            "Gemma 4 E4B \u2014 Balanced \u2014 needs 16 GB, too big for this computer");
}

TEST(DownloadPercent, WholePercentCappedAtHundred) {
  // A total of zero means the size is not known yet, and gives 0 whatever has arrived instead of
  // dividing by zero.
  EXPECT_EQ(downloadPercent(0, 0), 0);
  EXPECT_EQ(downloadPercent(5, 0), 0);
  EXPECT_EQ(downloadPercent(100, 400), 25);
  // 399 of 400 is 99.75 percent and is cut to 99, not rounded, so 100 does not show before the
  // last byte is in.
  EXPECT_EQ(downloadPercent(399, 400), 99);
  // More bytes than announced would give 125 here; the cap keeps the figure within a progress
  // bar's range.
  EXPECT_EQ(downloadPercent(500, 400), 100);
}

TEST_F(ModelPickerBarTest, MenuListsTheFiveModelsAndTicksTheStoredOne) {
  ModelStore store = app.state->store();
  store.setSelectedTier(tierNamed("gemma4-e2b"));
  app.installModel(tierNamed("gemma4-e2b"));
  ModelPickerBar bar(app.state.get());
  // Fixes the memory the bar reckons with, so that the titles do not depend on the machine running
  // the test.
  bar.setPhysicalMemory(16 * kGiB);
  bar.show();
  const QStringList titles = menuTitles(bar.menu());
  // Five tiers at 0 to 4, the separator at 5 and the manage entry at 6.
  ASSERT_EQ(titles.size(), 7);
  EXPECT_EQ(titles[0], QString::fromUtf8("Gemma 4 E2B \u2014 Fast \u2014 ready"));
  EXPECT_EQ(titles[2], QString::fromUtf8("Gemma 4 12B \u2014 High Quality \u2014 needs 24 GB, too big for this computer"));
  EXPECT_TRUE(bar.menu()->actions()[5]->isSeparator());
  EXPECT_EQ(titles[6], QString::fromUtf8("Manage Models\u2026"));
  EXPECT_EQ(tickedTier(bar.menu()), "gemma4-e2b");
  EXPECT_EQ(bar.faceName()->text(), QString::fromUtf8("Gemma 4 E2B \u2014 Fast"));
  EXPECT_EQ(bar.faceStatus()->text(), QString::fromUtf8("Ready \u00B7 on-device"));
  EXPECT_EQ(bar.faceSymbol()->property("symbol").toString(), "cpu");
  EXPECT_TRUE(bar.menuButton()->isVisible());
  EXPECT_FALSE(bar.downloadBlock()->isVisible());
  EXPECT_EQ(bar.menuButton()->toolTip(),
            QString::fromUtf8("The model used to summarize and answer questions \u2014 runs entirely on this computer"));
}

TEST_F(ModelPickerBarTest, AStoredIdThatNamesNoTierShowsTheRecommendation) {
  // Written straight to the settings because setSelectedTier() takes a tier, and no tier has this
  // id.
  app.settings->set(ModelStore::kSelectedTierKey, std::string("retired-model"));
  ModelPickerBar bar(app.state.get());
  bar.show();
  // This bar is not given a memory size, so the expected tier is worked out from the real
  // machine's memory and can differ between machines.
  const std::string recommended = ModelCatalog::recommendedTier(ModelCatalog::physicalMemory()).id;
  EXPECT_EQ(bar.currentTier().id, recommended);
  EXPECT_EQ(tickedTier(bar.menu()).toStdString(), recommended);
}

TEST_F(ModelPickerBarTest, ChoosingADownloadedTierStoresItWithoutDownloading) {
  app.installModel(tierNamed("gemma4-e4b"));
  ModelPickerBar bar(app.state.get());
  bar.setPhysicalMemory(16 * kGiB);
  bar.show();
  // Index 1 is the second tier in the menu's order, gemma4-e4b. Triggering the action takes the
  // same path as a click on the entry.
  bar.menu()->actions()[1]->trigger();
  EXPECT_EQ(app.state->store().selectedTier().id, "gemma4-e4b");
  EXPECT_EQ(bar.faceStatus()->text(), QString::fromUtf8("Ready \u00B7 on-device"));
  // The token counts finished choices. It rises at once here because the files are already on disk
  // and there is no preparation to wait for.
  EXPECT_EQ(bar.refreshToken(), 1);
  EXPECT_FALSE(app.state->modelDownload().has_value());
  EXPECT_TRUE(app.generator->calls().empty());
}

TEST_F(ModelPickerBarTest, ChoosingATooBigTierDownloadsItAndThenWarns) {
  app.generator->setPrepareProgress({Progress{400, 100}, Progress{1, 1}});
  ModelPickerBar bar(app.state.get());
  bar.setPhysicalMemory(16 * kGiB);
  bar.show();
  bar.choose(tierNamed("gemma4-12b"));
  // The choice is stored before the download ends, so it holds even if the download fails.
  EXPECT_EQ(app.settings->stringValue(ModelStore::kSelectedTierKey), "gemma4-12b");

  // The preparation has started: the download block replaces the menu.
  ASSERT_TRUE(app.state->modelDownload().has_value());
  EXPECT_FALSE(bar.menuButton()->isVisible());
  EXPECT_TRUE(bar.downloadBlock()->isVisible());
  EXPECT_EQ(bar.downloadTitle()->text(), QString::fromUtf8("Downloading Gemma 4 12B \u2014 High Quality"));
  EXPECT_EQ(bar.downloadStatus()->text(), QString::fromUtf8("Preparing\u2026"));
  EXPECT_FALSE(bar.downloadPercentLabel()->isVisible());
  // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, which suits a
  // download that has reported no bytes.
  EXPECT_EQ(bar.downloadProgress()->maximum(), 0);  // indeterminate

  // A byte report shows the percentage and a determinate bar.
  app.state->updateDownloadProgress(0.25, 400);
  EXPECT_TRUE(bar.downloadPercentLabel()->isVisible());
  EXPECT_EQ(bar.downloadPercentLabel()->text(), "25%");
  EXPECT_GT(bar.downloadProgress()->maximum(), 0);
  // The fraction 0.25 must land on a quarter of whatever scale the bar uses, so the test does not
  // fix the scale itself.
  EXPECT_EQ(bar.downloadProgress()->value(), bar.downloadProgress()->maximum() / 4);
  EXPECT_EQ(bar.downloadStatus()->text().toStdString(), app.state->modelDownload()->statusText());

  ASSERT_TRUE(waitForPreparationEnd());
  // The state may drop its download before the bar has handled the end, so the bar's token is
  // awaited as well before its face is read.
  ASSERT_TRUE(testing::processEventsUntil([&] { return bar.refreshToken() == 1; }));
  EXPECT_TRUE(bar.menuButton()->isVisible());
  EXPECT_FALSE(bar.downloadBlock()->isVisible());
  EXPECT_FALSE(bar.downloadError().has_value());
  // No model files were installed here, yet the face gives the memory warning and not "Not
  // downloaded": too little memory comes first on the face, as it does in the row titles.
  EXPECT_EQ(bar.faceSymbol()->property("symbol").toString(), "exclamationmark.triangle.fill");
  EXPECT_EQ(bar.faceStatus()->text(),
            QString::fromUtf8("Needs 24 GB \u00B7 this computer has 16 GB \u00B7 will be very slow"));
}

TEST_F(ModelPickerBarTest, AFailedDownloadShowsRetryAndChoosingAgainClearsIt) {
  app.generator->setPrepareError(std::make_exception_ptr(UserFacingError("The network is down.")));
  ModelPickerBar bar(app.state.get());
  // 32 GB is ample for this tier, so the memory warning cannot hide the failure text on the face.
  bar.setPhysicalMemory(32 * kGiB);
  bar.show();
  bar.choose(tierNamed("gemma4-e2b"));
  // The token rises after a failure too, which makes it the mark of a finished attempt, not of a
  // successful one.
  ASSERT_TRUE(testing::processEventsUntil([&] { return bar.refreshToken() == 1; }));
  // The bar shows a fixed text; the message of the exception does not appear in it.
  EXPECT_EQ(bar.downloadError(), "Download failed \u2014 tap to retry");
  EXPECT_EQ(bar.faceStatus()->text(), QString::fromUtf8("Download failed \u2014 tap to retry"));
  // The choice stays stored.
  EXPECT_EQ(app.settings->stringValue(ModelStore::kSelectedTierKey), "gemma4-e2b");

  app.generator->setPrepareError(nullptr);
  bar.choose(tierNamed("gemma4-e2b"));
  // Read before any event is processed: choosing again drops the old error as the new attempt
  // starts, not when it ends.
  EXPECT_FALSE(bar.downloadError().has_value());
  EXPECT_TRUE(bar.downloadBlock()->isVisible());
  ASSERT_TRUE(testing::processEventsUntil([&] { return bar.refreshToken() == 2; }));
  EXPECT_FALSE(bar.downloadError().has_value());
  // The preparation succeeded, but the test generator put no files on disk. The face goes by the
  // files and so still says the model is missing.
  EXPECT_EQ(bar.faceStatus()->text(), QString::fromUtf8("Not downloaded \u00B7 3.6 GB"));
}

TEST_F(ModelPickerBarTest, ShowsADownloadStartedElsewhere) {
  ModelPickerBar bar(app.state.get());
  bar.show();
  app.generator->setPrepareProgress({Progress{1, 1}});
  // Started on the state, not through bar.choose(), so the bar can learn of it just from the
  // state's change notice.
  app.state->prepareModel(tierNamed("gemma4-31b"), nullptr);
  EXPECT_TRUE(bar.downloadBlock()->isVisible());
  ASSERT_TRUE(waitForPreparationEnd());
  EXPECT_TRUE(bar.menuButton()->isVisible());
}

TEST_F(ModelPickerBarTest, FollowsAChoiceAndADownloadMadeInAnotherWindow) {
  ModelPickerBar bar(app.state.get());
  bar.setPhysicalMemory(16 * kGiB);
  bar.show();
  // What the first-run sheet does: store the choice, then prepare it.
  const ModelTier& e2b = tierNamed("gemma4-e2b");
  ModelStore store = app.state->store();
  store.setSelectedTier(e2b);
  // This notice follows the write to the store, so that views reading the choice again on it find
  // the new tier.
  app.state->noteModelsChanged();
  EXPECT_EQ(bar.faceName()->text(), QString::fromUtf8("Gemma 4 E2B \u2014 Fast"));
  // The files have to be there before the preparation ends, since the bar then looks at the disk
  // to decide between "Ready" and "Not downloaded".
  app.installModel(e2b);
  app.generator->setPrepareProgress({Progress{1, 1}});
  app.state->prepareModel(e2b, nullptr);
  EXPECT_EQ(bar.downloadTitle()->text(), QString::fromUtf8("Downloading Gemma 4 E2B \u2014 Fast"));
  ASSERT_TRUE(waitForPreparationEnd());
  EXPECT_EQ(bar.faceName()->text(), QString::fromUtf8("Gemma 4 E2B \u2014 Fast"));
  EXPECT_EQ(bar.faceStatus()->text(), QString::fromUtf8("Ready \u00B7 on-device"));
  EXPECT_EQ(tickedTier(bar.menu()), "gemma4-e2b");
}

TEST_F(ModelPickerBarTest, ADownloadStartedElsewhereIsNamedByItsOwnTier) {
  ModelPickerBar bar(app.state.get());
  bar.show();
  app.generator->setPrepareProgress({Progress{1, 1}});
  app.state->prepareModel(tierNamed("gemma4-31b"), nullptr);
  // Nothing was stored for this tier, so the title has to come from the running download and not
  // from the bar's current choice.
  EXPECT_EQ(bar.downloadTitle()->text(), QString::fromUtf8("Downloading Gemma 4 31B \u2014 Maximum Quality"));
  ASSERT_TRUE(waitForPreparationEnd());
}

TEST_F(ModelPickerBarTest, DeletingTheModelInSettingsShowsItNotDownloaded) {
  const ModelTier& e2b = tierNamed("gemma4-e2b");
  ModelStore store = app.state->store();
  store.setSelectedTier(e2b);
  app.installModel(e2b);
  ModelPickerBar bar(app.state.get());
  bar.setPhysicalMemory(16 * kGiB);
  bar.show();
  ASSERT_EQ(bar.faceStatus()->text(), QString::fromUtf8("Ready \u00B7 on-device"));
  SettingsView settings(app.state.get());
  settings.show();
  auto buttons = settings.findChildren<QPushButton*>("deleteModel");
  // A model on disk has one delete button and a missing one has none; with a single model
  // installed there is a single button to click.
  ASSERT_EQ(buttons.size(), 1);
  buttons.front()->click();
  EXPECT_EQ(bar.faceStatus()->text(), QString::fromUtf8("Not downloaded \u00B7 3.6 GB"));
  EXPECT_EQ(menuTitles(bar.menu()).front(), QString::fromUtf8("Gemma 4 E2B \u2014 Fast \u2014 3.6 GB download"));
  // Choosing another tier in Settings shows there too.
  settings.modelPicker()->setCurrentIndex(settings.modelPicker()->findData(QString("gemma4-e4b")));
  // The index was set in code, which Qt does not report as a user's activation, so the settings
  // window must act on the index change itself.
  EXPECT_EQ(bar.faceName()->text(), QString::fromUtf8("Gemma 4 E4B \u2014 Balanced"));
}

// Every view that shows whether a model is on disk follows its files, which
// another part of the program may download or delete while it is shown: the
// picker's face and menu, the settings window's model list and the first-run
// sheet's cards and button.
TEST_F(ModelPickerBarTest, EveryViewOfAModelFollowsItsFiles) {
  // The bar, the settings window and the sheet share one state and are alive together, so a single
  // change must reach all three.
  const ModelTier& e2b = tierNamed("gemma4-e2b");
  ModelStore store = app.state->store();
  store.setSelectedTier(e2b);
  ModelPickerBar bar(app.state.get());
  bar.setPhysicalMemory(16 * kGiB);
  bar.show();
  SettingsView settings(app.state.get());
  settings.show();
  ModelSetupView sheet(app.state.get(), 16 * kGiB);
  sheet.select(e2b);
  // Looks the row up by object name on each call, so it holds no pointer to a row that a rebuilt
  // list has deleted. A missing row counts as having no delete button.
  const auto settingsRowHasDelete = [&] {
    QWidget* row = settings.downloadedModels()->findChild<QWidget*>("modelRow:gemma4-e2b");
    return row != nullptr && row->findChild<QPushButton*>("deleteModel") != nullptr;
  };
  // True when all views agree with the flag. One stale view makes it false, whichever way the flag
  // goes.
  const auto allShow = [&](bool downloaded) {
    return bar.faceStatus()->text() ==
               QString::fromUtf8(downloaded ? "Ready \u00B7 on-device" : "Not downloaded \u00B7 3.6 GB") &&
           menuTitles(bar.menu()).front() ==
               QString::fromUtf8(downloaded ? "Gemma 4 E2B \u2014 Fast \u2014 ready"
                                            : "Gemma 4 E2B \u2014 Fast \u2014 3.6 GB download") &&
           settingsRowHasDelete() == downloaded &&
           sheet.confirmButton()->text() == (downloaded ? "Continue" : "Download && Continue");
  };
  ASSERT_TRUE(allShow(false));

  // What the book chat's runner does when it has downloaded a model: tell the
  // store, from its worker thread.
  const auto chatDownloads = [&] {
    app.installModel(e2b);
    // The files are in place before the notice is sent, so a view that looks on hearing it finds
    // them. The join ends the thread before the step returns; the views themselves may catch up
    // later through the event loop.
    std::thread([store] { store.noteModelFilesChanged(); }).join();
  };
  // The steps build on one another: the flag goes true, false, true, false, so each step has to
  // change what the views show and none can pass on the state left before it.
  const struct {
    const char* name;
    std::function<void()> act;
    bool downloaded;
  } steps[] = {
      {"downloaded by the chat", chatDownloads, true},
      {"deleted in Settings",
       [&] {
         auto* remove = settings.findChild<QPushButton*>("deleteModel");
         // A failed assertion in a lambda leaves the lambda alone; the loop goes on and the check
         // after the step fails as well.
         ASSERT_NE(remove, nullptr);
         remove->click();
       },
       false},
      {"downloaded by a document's preparation",
       [&] {
         app.installModel(e2b);
         app.state->prepareModel(e2b, nullptr);
       },
       true},
      {"deleted elsewhere while shown", [&] { store.deleteModel(e2b); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Waits for the preparation to end too, so that the third step's download is not still running
    // when the fourth deletes the files.
    EXPECT_TRUE(testing::processEventsUntil([&] { return !app.state->modelDownload() && allShow(step.downloaded); }))
        << bar.faceStatus()->text().toStdString();
  }
}

TEST_F(ModelPickerBarTest, ManageModelsOpensTheSettingsWindow) {
  // The application's own settings window is the one brought up.
  SettingsView own(app.state.get());
  ModelPickerBar bar(app.state.get());
  bar.show();
  bool requested = false;
  QObject::connect(&bar, &ModelPickerBar::manageModelsRequested, [&] { requested = true; });
  // Found by object name, so the test does not depend on the entry's place in the menu.
  bar.menu()->findChild<QAction*>("manageModels")->trigger();
  EXPECT_TRUE(requested);
  EXPECT_TRUE(own.isVisible());
  // Asking again returns the window that already exists, so there is no second settings window
  // with a state of its own.
  EXPECT_EQ(showSettingsWindow(app.state.get()), &own);
}

}  // namespace
}  // namespace sorvan
