/*
 * Runs LibraryView against a TestLibrary and checks the list, search, selection, deletion, import
 * and drops together. The fixture's hooks replace the model setup, the file chooser and the delete
 * question: they record each call and answer from fixture fields, which a test sets before it
 * triggers an action. Records change through their setters or the app state, and the rows are read
 * back with no refresh by hand. An import adds its record at once and reads the file in the
 * background, so importing tests call waitForIdle before they end. Tests outside the fixture use
 * the view's own dialogs or a scripted reader.
 */
#include "views/library/library_view.h"

#include <QAbstractButton>
#include <QAction>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QMimeData>
#include <QSplitter>
#include <QToolBar>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "chat/library_search_index.h"
#include "views/library/dialogs.h"
#include "views/library/document_detail_view.h"
#include "views/library/document_list_model.h"
#include "views/library/document_row.h"
#include "views/library/import_drop_view.h"
#include "views/library/processing_view.h"
#include "views/library/tests/view_test_support.h"

namespace sorvan {
namespace {

using Status = LibraryDocument::Status;
using testing::makeSummary;

// The hooks capture the fixture and the view holds raw pointers into lib, so views are locals of
// the test bodies and go away first.
class LibraryViewTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::application(); }

  std::unique_ptr<LibraryView> makeView() {
    LibraryView::Hooks hooks;
    hooks.presentModelSetup = [this](QWidget*) { ++setupPresented; };
    hooks.chooseFiles = [this](QWidget*, const QString& folder) {
      // Notes the folder even when the chooser is then cancelled. An empty chosenFiles is what a
      // cancelled chooser returns.
      chooserFolders.push_back(folder.toStdString());
      return chosenFiles;
    };
    hooks.confirmDelete = [this](QWidget*, const QString& title, const QString& message) {
      // Only the title depends on the count. The message is checked on each call, so a test that
      // deletes failed documents covers it too.
      askedTitles.push_back(title);
      EXPECT_EQ(message, "The original files are not touched.");
      return answerDelete;
    };
    return std::make_unique<LibraryView>(lib.appState.get(), lib.store.get(), hooks);
  }

  // The paths are only turned into file URLs. They need not exist on disk.
  static QList<QUrl> urls(std::initializer_list<const char*> paths) {
    QList<QUrl> list;
    for (const char* path : paths) list.push_back(QUrl::fromLocalFile(path));
    return list;
  }

  // Sends a drag over the view (or one of its parts) and drops it; true when
  // the drop was taken.
  static bool drop(LibraryView& view, const QList<QUrl>& list, QWidget* over = nullptr) {
    QWidget* target = over ? over : &view;
    QMimeData data;
    data.setUrls(list);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    // The enter is accepted and lights the view for files of any kind, even when the drop is
    // refused later: a lone notes.txt passes here and makes the function return false.
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(view.isDropTargeted());
    QDropEvent dropEvent(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Cleared first, so that a true result can come only from the handler taking the drop.
    dropEvent.setAccepted(false);
    QCoreApplication::sendEvent(target, &dropEvent);
    // The light must go out on a refused drop as well as on a taken one.
    EXPECT_FALSE(view.isDropTargeted());
    return dropEvent.isAccepted();
  }

  // Sorted by title, so a check on the contents doesn't depend on the order of import.
  std::vector<std::string> titles() const {
    std::vector<std::string> result;
    for (const auto& d : lib.store->documents()) result.push_back(d->title());
    std::sort(result.begin(), result.end());
    return result;
  }

  testing::TestLibrary lib;
  int setupPresented = 0;
  std::vector<std::filesystem::path> chosenFiles;
  std::vector<std::string> chooserFolders;  // where the chooser was opened, in order
  std::vector<QString> askedTitles;
  bool answerDelete = true;
};

// With no selection the right-hand side is the drop zone and there is no detail view. Delete
// Failed is hidden while nothing failed, whereas Delete stays visible but disabled.
TEST_F(LibraryViewTest, EmptyLibraryShowsTheNoticeAndTheDropZone) {
  auto view = makeView();
  EXPECT_EQ(view->sidebarContent(), view->emptyNotice());
  EXPECT_NE(view->dropView(), nullptr);
  EXPECT_EQ(view->detailView(), nullptr);
  EXPECT_FALSE(view->deleteFailedAction()->isVisible());
  EXPECT_FALSE(view->deleteAction()->isEnabled());
  EXPECT_EQ(view->searchField()->placeholderText(), "Search your library");
  EXPECT_EQ(view->importAction()->text(), "Import");
  EXPECT_EQ(view->importAction()->toolTip(), "Import a PDF, EPUB, or MOBI file");
}

TEST_F(LibraryViewTest, SearchingAnEmptyLibraryShowsNoMatchesAndNoNotice) {
  auto view = makeView();
  // Two characters are enough to count as a search, even with nothing to search in.
  view->setSearchText("ab");
  EXPECT_TRUE(view->isSearching());
  EXPECT_EQ(view->sidebarContent(), view->searchList());
  ASSERT_EQ(view->searchList()->count(), 1);
  // The notice is the widget of the list's only item, so the list's count is 1 and not 0 when
  // nothing matches.
  auto* label = qobject_cast<QLabel*>(view->searchList()->itemWidget(view->searchList()->item(0)));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "No matches");
}

// The last argument of add is the age of the import: 300 is older than 100, and a negative value
// is newer than 0.
TEST_F(LibraryViewTest, RowsListNewestImportFirstAndFollowTheirRecords) {
  lib.add("Old", DocumentFormat::pdf, Status::complete, 300);
  auto newest = lib.add("New", DocumentFormat::epub, Status::reading, 0);
  lib.add("Middle", DocumentFormat::mobi, Status::failed, 100);
  auto view = makeView();
  ASSERT_EQ(view->documentList()->model()->rowCount(), 3);
  EXPECT_EQ(view->rowAt(0).title, "New");
  EXPECT_EQ(view->rowAt(1).title, "Middle");
  EXPECT_EQ(view->rowAt(2).title, "Old");
  EXPECT_EQ(view->rowAt(0).statusLine, "Reading\u2026");
  EXPECT_TRUE(view->rowAt(0).activityIndicator);
  EXPECT_EQ(view->rowAt(1).statusLine, "Failed \u2014 click for details");
  EXPECT_FALSE(view->rowAt(1).activityIndicator);

  // The same view is read again after each setter, so a row has to follow its record at once.
  newest->setStatus(Status::summarizing);
  EXPECT_EQ(view->rowAt(0).statusLine, "Summarizing\u2026");
  newest->setTitle("Renamed");
  EXPECT_EQ(view->rowAt(0).title, "Renamed");

  // A record added later appears at the top.
  lib.add("Latest", DocumentFormat::pdf, Status::complete, -10);
  ASSERT_EQ(view->documentList()->model()->rowCount(), 4);
  EXPECT_EQ(view->rowAt(0).title, "Latest");
}

// The length is judged after trimming: "   a" counts as one character and leaves the list in
// place, while " ab " counts as two and searches.
TEST_F(LibraryViewTest, ShortSearchTextKeepsTheListAndItsSelection) {
  auto document = lib.add("Book", DocumentFormat::pdf, Status::failed);
  auto view = makeView();
  view->documentList()->setCurrentIndex(view->documentList()->model()->index(0, 0));
  EXPECT_EQ(view->selection(), document);
  ASSERT_NE(view->detailView(), nullptr);
  for (const char* text : {"a", "   a", "\ta "}) {
    view->setSearchText(text);
    EXPECT_FALSE(view->isSearching()) << text;
    EXPECT_EQ(view->sidebarContent(), view->documentList());
  }
  view->setSearchText(" ab ");
  EXPECT_TRUE(view->isSearching());
  EXPECT_EQ(view->sidebarContent(), view->searchList());
  // Swapping the list for the hits must not disturb the selection, which the list shows again as
  // its current row afterwards.
  EXPECT_EQ(view->selection(), document);
  view->setSearchText("");
  EXPECT_EQ(view->sidebarContent(), view->documentList());
  EXPECT_EQ(view->documentList()->currentIndex().row(), 0);
}

// Opening a hit changes the selection only; the search text and the hits stay, so the next hit can
// be opened from the same list.
TEST_F(LibraryViewTest, ClickingAHitSelectsItsDocumentAndKeepsTheHits) {
  auto whale = lib.add("Whales", DocumentFormat::epub, Status::complete);
  whale->setSummary(makeSummary(1, "A long voyage in pursuit of the white whale across the oceans."));
  lib.add("Other", DocumentFormat::epub, Status::complete, 10)->setSummary(makeSummary(1, "Gardens and roses."));
  auto view = makeView();
  view->setSearchText("whale");
  ASSERT_GE(view->searchList()->count(), 1);
  view->activateHit(0);
  EXPECT_EQ(view->selection(), whale);
  EXPECT_EQ(view->sidebarContent(), view->searchList());
  EXPECT_EQ(view->searchField()->text(), "whale");
  ASSERT_NE(view->detailView(), nullptr);
  EXPECT_EQ(view->detailView()->document(), whale);

  // The hit list outlives its document until the text changes; its hit then clears the selection.
  lib.store->remove(whale);
  lib.store->save();
  // The hit still refers to the removed document, so opening it must resolve to no document and
  // bring back the drop zone.
  view->activateHit(0);
  EXPECT_EQ(view->selection(), nullptr);
  EXPECT_NE(view->dropView(), nullptr);
}

// A hit's snippet shows up to three whole lines at the sidebar's width: its
// row is as tall as its lines, and the last line shown is not cut.
TEST_F(LibraryViewTest, AHitShowsThreeWholeLinesOfItsSnippet) {
  std::string synopsis;
  // Twelve repeats make the text far longer than three lines, so the limit and not the text
  // decides the height.
  for (int i = 0; i < 12; ++i) synopsis += "A long voyage in pursuit of the white whale across the oceans. ";
  lib.add("Whales", DocumentFormat::epub, Status::complete)->setSummary(makeSummary(1, synopsis));
  auto view = makeView();
  view->resize(900, 600);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  view->setSearchText("whale");
  ASSERT_GE(view->searchList()->count(), 1);
  QListWidget* list = view->searchList();
  QWidget* row = list->itemWidget(list->item(0));
  auto* snippet = row->findChild<QLabel*>("hitSnippet");
  ASSERT_NE(snippet, nullptr);
  // Lets the pending layout work run before heights are measured.
  QTest::qWait(50);
  const int line = snippet->fontMetrics().lineSpacing();
  // Line spacing includes the gap after a line, and the third line needs none. With a spacing of
  // 17 and a gap of 2, heights from 49 to 53 pass.
  EXPECT_GE(snippet->height(), 3 * line - snippet->fontMetrics().leading()) << "the third line is cut";
  EXPECT_LE(snippet->height(), 3 * line + 2) << "more than three lines";
  const QRect item = list->visualItemRect(list->item(0));
  // The list's item must be as tall as the row's layout asks for at that width, because wrapped
  // text needs more height when it is narrower.
  EXPECT_GE(item.height(), row->layout()->totalHeightForWidth(item.width()));
  // The bottom edge of the snippet, in the row's coordinates, must lie within the row.
  EXPECT_LE(snippet->mapTo(row, QPoint(0, snippet->height())).y(), row->height());
}

TEST_F(LibraryViewTest, AFocusedHitOpensWithReturnOrEnter) {
  auto whale = lib.add("Whales", DocumentFormat::epub, Status::complete);
  whale->setSummary(makeSummary(1, "A long voyage in pursuit of the white whale across the oceans."));
  lib.add("Other", DocumentFormat::epub, Status::complete, 10)->setSummary(makeSummary(1, "Gardens and roses."));
  // Each key gets a new view, so the selection made by the first key can't satisfy the check for
  // the second.
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto view = makeView();
    view->setSearchText("whale");
    ASSERT_GE(view->searchList()->count(), 1);
    view->searchList()->setFocus();
    view->searchList()->setCurrentRow(0);
    // The event goes straight to the list, so the view need not be shown.
    QTest::keyClick(view->searchList(), key);
    EXPECT_EQ(view->selection(), whale) << key;
    EXPECT_EQ(view->sidebarContent(), view->searchList());
  }
}

// Guards the list against needless resets, which would lose its selection and scroll position. The
// ages put Failed new at row 0, Kept at row 1 and Failed old at row 2.
TEST_F(LibraryViewTest, ListChangesTouchOnlyTheRowsOfTheirRecords) {
  auto failedOld = lib.add("Failed old", DocumentFormat::pdf, Status::failed, 300);
  auto kept = lib.add("Kept", DocumentFormat::epub, Status::complete, 200);
  auto failedNew = lib.add("Failed new", DocumentFormat::mobi, Status::failed, 100);
  auto view = makeView();
  QAbstractItemModel* model = view->documentList()->model();
  ASSERT_EQ(model->rowCount(), 3);
  // Every report of the list's model, with the records left in the store at the time.
  std::vector<std::string> reports;
  // Builds texts such as "insert 0-0 of 4": what happened, the first and last row, and how many
  // records the store held at that moment.
  const auto report = [&](const std::string& what, int first, int last) {
    reports.push_back(what + " " + std::to_string(first) + "-" + std::to_string(last) + " of " +
                      std::to_string(lib.store->documents().size()));
  };
  QObject::connect(model, &QAbstractItemModel::rowsInserted,
                   [&](const QModelIndex&, int first, int last) { report("insert", first, last); });
  QObject::connect(model, &QAbstractItemModel::rowsRemoved,
                   [&](const QModelIndex&, int first, int last) { report("remove", first, last); });
  QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
    report("change", from.row(), to.row());
  });
  // Resets and layout changes are recorded too, so a model that rebuilds the whole list fails the
  // exact comparisons below.
  QObject::connect(model, &QAbstractItemModel::modelReset, [&] { reports.push_back("reset"); });
  QObject::connect(model, &QAbstractItemModel::layoutChanged, [&] { reports.push_back("layout"); });
  // Returns the reports and empties the list in one step, so each check sees only what happened
  // since the one before.
  const auto take = [&] { return std::exchange(reports, {}); };
  // The reports that add, remove or reorder rows (deleting may first write the record).
  const auto takeRows = [&] {
    auto rows = take();
    std::erase_if(rows, [](const std::string& r) { return r.starts_with("change"); });
    return rows;
  };
  using Reports = std::vector<std::string>;

  // An import adds one row at the top.
  auto added = lib.add("Added", DocumentFormat::pdf, Status::complete, 0);
  EXPECT_EQ(take(), Reports{"insert 0-0 of 4"});
  EXPECT_EQ(view->rowAt(0).title, "Added");

  // A change of what a row shows redraws that row alone; other changes none.
  kept->setTitle("Kept, renamed");
  // Kept is at row 2 by now, because Added pushed the older rows down by one.
  EXPECT_EQ(take(), Reports{"change 2-2 of 4"});
  EXPECT_EQ(view->rowAt(2).title, "Kept, renamed");
  // The chat isn't part of what a row shows, so no report may follow.
  kept->setChatHistory({ChatTurn::make(ChatTurn::Role::user, "Hello?")});
  EXPECT_EQ(take(), Reports{});

  // A delete removes one row.
  view->deleteDocuments({added});
  // The count is 3, so the record has already left the store when its row goes.
  EXPECT_EQ(takeRows(), Reports{"remove 0-0 of 3"});

  // A batch delete updates the list once, after its last removal: one
  // removal per run of adjacent rows.
  view->confirmDeleteFailed();
  // The rows are Failed new, Kept and Failed old here. Both removals report 1 record left, so the
  // store was finished before the list changed. Removing row 2 before row 0 keeps the lower row
  // number valid.
  EXPECT_EQ(takeRows(), (Reports{"remove 2-2 of 1", "remove 0-0 of 1"}));
  ASSERT_EQ(model->rowCount(), 1);
  EXPECT_EQ(view->rowAt(0).title, "Kept, renamed");
  EXPECT_TRUE(failedOld->isDeleted());
  EXPECT_TRUE(failedNew->isDeleted());
}

// The question's title counts at the moment it is asked, and it counts what reads as failed, not
// just what is stored as failed.
TEST_F(LibraryViewTest, DeleteFailedAsksWithTheCountAndDeletesUnknownStatusesToo) {
  lib.add("Done", DocumentFormat::pdf, Status::complete);
  auto failed = lib.add("Failed", DocumentFormat::pdf, Status::failed);
  auto view = makeView();
  EXPECT_TRUE(view->deleteFailedAction()->isVisible());
  EXPECT_EQ(view->deleteFailedAction()->text(), "Delete Failed");
  EXPECT_EQ(view->deleteFailedAction()->toolTip(), "Remove every document that failed");
  EXPECT_EQ(view->deleteFailedTitle(), "Delete 1 failed document?");

  auto odd = lib.add("Odd", DocumentFormat::epub, Status::complete);
  // A status the enum doesn't know counts as failed, so the total rises from 1 to 2 and the title
  // becomes plural.
  odd->setStatusRaw("archived");
  EXPECT_EQ(view->deleteFailedTitle(), "Delete 2 failed documents?");

  answerDelete = false;
  view->deleteFailedAction()->trigger();
  // A refused question must leave all three records alone.
  EXPECT_EQ(lib.store->documents().size(), 3U);
  answerDelete = true;
  view->deleteFailedAction()->trigger();
  ASSERT_EQ(askedTitles.size(), 2U);
  // The first title belongs to the refused question, so the second entry is the one that was
  // confirmed.
  EXPECT_EQ(askedTitles[1], "Delete 2 failed documents?");
  EXPECT_EQ(titles(), std::vector<std::string>{"Done"});
  EXPECT_TRUE(failed->isDeleted());
  // The action's visibility is checked after the event loop has had a turn.
  QCoreApplication::processEvents();
  EXPECT_FALSE(view->deleteFailedAction()->isVisible());
}

// A book whose rewrite failed or was cancelled keeps its summary and stays
// complete, so Delete Failed never offers it; a book with no summary yet
// still fails.
TEST_F(LibraryViewTest, DeleteFailedNeverOffersABookWhoseRewriteEndedWithoutANewSummary) {
  auto view = makeView();
  // The first round lets the reader fail, and the second cancels the run right after its start.
  // Both must end as complete with the summary in place.
  for (const bool cancel : {false, true}) {
    auto book = lib.add(cancel ? "Rewrite cancelled" : "Rewrite failed", DocumentFormat::epub, Status::complete);
    book->setSummary(makeSummary());
    ASSERT_TRUE(lib.store->save());
    lib.appState->resumeProcessing(book, lib.store.get());
    if (cancel) lib.appState->cancelProcessing(book, lib.store.get());
    lib.waitForIdle();
    EXPECT_EQ(book->status(), Status::complete);
    EXPECT_TRUE(book->summary());
  }
  // Without an earlier summary to fall back on, the same failure does end as failed, and this is
  // the only book the question counts.
  auto first = lib.add("First summary", DocumentFormat::pdf, Status::reading);
  lib.appState->resumeProcessing(first, lib.store.get());
  lib.waitForIdle();
  ASSERT_EQ(first->status(), Status::failed);
  QCoreApplication::processEvents();
  EXPECT_TRUE(view->deleteFailedAction()->isVisible());
  EXPECT_EQ(view->deleteFailedTitle(), "Delete 1 failed document?");
  view->deleteFailedAction()->trigger();
  // Both rewritten books survive the batch delete.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Rewrite cancelled", "Rewrite failed"}));
}

// The order matters to observers, so the test records the state seen at each signal and not just
// the end result.
TEST_F(LibraryViewTest, DeletingCancelsThenForgetsTheChatThenRemovesThenResetsTheSearch) {
  auto document = lib.add("Book", DocumentFormat::epub, Status::summarizing);
  document->setSummary(makeSummary(1, "Whales everywhere."));
  auto view = makeView();
  // Creates the controller that the deletion has to forget. The search below likewise creates the
  // index that has to be dropped.
  lib.appState->chatController(document, lib.store.get());
  lib.appState->searchLibrary("whales", lib.store->documents());
  ASSERT_NE(lib.appState->searchIndex(), nullptr);

  std::vector<std::string> events;
  QObject::connect(document.get(), &LibraryDocument::changed, [&](LibraryDocument::Property p) {
    if (p == LibraryDocument::Property::statusRaw) {
      // Notes whether the chat still exists at the moment the status changes.
      events.push_back("status " + document->statusRaw() + " chat " +
                       std::to_string(lib.appState->chatControllers().count(document->id())));
    }
  });
  QObject::connect(lib.store.get(), &LibraryStore::documentsChanged, [&] {
    events.push_back("removed chat " + std::to_string(lib.appState->chatControllers().count(document->id())) +
                     " index " + std::to_string(lib.appState->searchIndex() != nullptr));
  });
  view->deleteDocuments({document});
  // The cancel comes first (the book keeps its summary, so it is complete again).
  EXPECT_EQ(events, (std::vector<std::string>{"status complete chat 1", "removed chat 0 index 1"}));
  // The test's own shared pointer keeps the record readable after it has left the library.
  EXPECT_EQ(document->errorMessage(), std::optional<std::string>("Cancelled."));
  EXPECT_TRUE(document->isDeleted());
  EXPECT_EQ(lib.appState->searchIndex(), nullptr);
  EXPECT_TRUE(lib.store->documents().empty());
}

TEST_F(LibraryViewTest, DeletingTheSelectionShowsTheDropZoneAndKeepsSourceFiles) {
  // A real file, so that its survival can be checked at the end.
  const auto source = lib.dir.write("books/Kept.pdf", "%PDF-1.4 not really");
  auto selected = lib.add("Selected", DocumentFormat::pdf, Status::failed);
  selected->setSourcePath(source.string());
  auto other = lib.add("Other", DocumentFormat::pdf, Status::failed, 10);
  auto view = makeView();
  view->setSelection(selected);

  // Row 1 is Other, the older of the two. Deleting a row that isn't selected must leave the
  // selection and its page alone.
  auto menu = view->makeContextMenu(1);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Delete");
  menu->actions()[0]->trigger();
  EXPECT_TRUE(other->isDeleted());
  EXPECT_EQ(view->selection(), selected);
  EXPECT_NE(view->detailView(), nullptr);

  // Now the selected row is the last one left, so there is no neighbour to select and the drop
  // zone returns.
  view->makeContextMenu(0)->actions()[0]->trigger();
  EXPECT_EQ(view->selection(), nullptr);
  EXPECT_NE(view->dropView(), nullptr);
  EXPECT_EQ(view->detailView(), nullptr);
  // Deleting one document from its menu doesn't ask; the question belongs to Delete Failed.
  EXPECT_TRUE(askedTitles.empty());
  EXPECT_TRUE(std::filesystem::exists(source));
}

TEST_F(LibraryViewTest, DeleteCommandWorksOnlyWithASelectionAndAsksNothing) {
  auto document = lib.add("Book", DocumentFormat::pdf, Status::complete);
  auto view = makeView();
  EXPECT_FALSE(view->deleteAction()->isEnabled());
  // Triggering a disabled QAction does nothing, so the book must survive this.
  view->deleteAction()->trigger();
  EXPECT_FALSE(document->isDeleted());
  view->setSelection(document);
  EXPECT_TRUE(view->deleteAction()->isEnabled());
  view->deleteAction()->trigger();
  EXPECT_TRUE(document->isDeleted());
  EXPECT_TRUE(askedTitles.empty());
  EXPECT_FALSE(view->deleteAction()->isEnabled());
}

// Both keys are tried first on a button of the page, where they must do nothing, and then on the
// list. Kept has to survive both rounds.
TEST_F(LibraryViewTest, DeleteAndBackspaceDeleteOnlyFromTheList) {
  auto kept = lib.add("Kept", DocumentFormat::epub, Status::complete);
  auto view = makeView();
  view->show();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  for (Qt::Key key : {Qt::Key_Delete, Qt::Key_Backspace}) {
    SCOPED_TRACE(key);
    // Each round needs a new book, since the one before was deleted.
    auto document = lib.add("Book", DocumentFormat::pdf, Status::complete);
    document->setSummary(makeSummary());
    view->setSelection(document);
    // Elsewhere the key is the focused widget's: a button of the page ignores it.
    auto* detail = view->findChild<DocumentDetailView*>();
    ASSERT_NE(detail, nullptr);
    // A complete book with a summary has the mode control, so this button exists and can take the
    // focus.
    QWidget* elsewhere = detail->modeButton(DocumentDetailView::Mode::ask);
    elsewhere->setFocus();
    // The key is sent only once the focus has arrived, or the check would say nothing about a
    // focused button.
    ASSERT_TRUE(QTest::qWaitFor([&] { return elsewhere->hasFocus(); }, 2000));
    QTest::keyClick(elsewhere, key);
    EXPECT_FALSE(document->isDeleted());
    // In the list it deletes the selected document.
    view->documentList()->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->documentList()->hasFocus(); }, 2000));
    QTest::keyClick(view->documentList(), key);
    EXPECT_TRUE(document->isDeleted());
  }
  EXPECT_FALSE(kept->isDeleted());
  EXPECT_TRUE(askedTitles.empty());
}

// Neither pane can be dragged away: however far the divider goes, the page
// keeps room for its title, the Summary/Ask control and every action of its
// tool bar, and the sidebar for its rows.
TEST_F(LibraryViewTest, TheDividerLeavesBothPanesTheirRoom) {
  auto book = lib.add("A Title Long Enough to Wrap", DocumentFormat::epub, Status::complete);
  book->setSummary(makeSummary());
  auto view = makeView();
  // The main window's smallest size.
  view->resize(940, 560);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  view->setSelection(book);
  QSplitter* splitter = view->splitter();
  ASSERT_EQ(splitter->count(), 2);
  // A collapsible pane would vanish when the handle is dragged past its minimum width.
  EXPECT_FALSE(splitter->childrenCollapsible());
  QWidget* sidebar = splitter->widget(0);
  QWidget* pane = splitter->widget(1);
  // QSplitter numbers each handle with the widget to its right, so handle 1 is the one between the
  // two panes.
  QSplitterHandle* handle = splitter->handle(1);
  struct Drag {
    const char* name;
    int to;  // the handle's new x in the splitter
  };
  // The first two goals lie far outside the 940 wide window. The third, 900, would leave the page
  // 40 or less, so the splitter has to stop the handle in each case.
  for (const Drag& drag : {Drag{"to the right edge", 2000}, Drag{"to the left edge", -2000}, Drag{"back to the right", 900}}) {
    SCOPED_TRACE(drag.name);
    const QPoint grip(handle->width() / 2, handle->height() / 2);
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    // Mouse positions are relative to the handle, so its own x is subtracted: with the handle at
    // 300, a goal of 2000 means an offset of 1700. The release reads x again because the handle
    // has moved by then.
    QTest::mouseMove(handle, grip + QPoint(drag.to - handle->x(), 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip + QPoint(drag.to - handle->x(), 0));
    QCoreApplication::processEvents();
    // The divider did move: as far as the other pane lets it.
    QWidget* squeezed = drag.to < 0 ? sidebar : pane;
    // The squeezed pane must sit exactly at its minimum, which shows both that the handle moved
    // and that it stopped. An explicit minimum width counts before the one from the size hint, as
    // in QSplitter itself.
    EXPECT_EQ(squeezed->width(),
              squeezed->minimumWidth() > 0 ? squeezed->minimumWidth() : squeezed->minimumSizeHint().width());
    // The sidebar: the rows at a width they were laid out for.
    EXPECT_GE(sidebar->width(), 240);
    // The page: the mode control whole, and every action on the tool bar.
    DocumentDetailView* detail = view->detailView();
    ASSERT_NE(detail, nullptr);
    for (DocumentDetailView::Mode mode : {DocumentDetailView::Mode::summary, DocumentDetailView::Mode::ask}) {
      QWidget* segment = detail->modeButton(mode);
      // Mapped into the pane's coordinates, so that a button cut off at either side is noticed.
      const QRect shown(segment->mapTo(pane, QPoint(0, 0)), segment->size());
      EXPECT_TRUE(pane->rect().contains(shown)) << "cut " << shown.x() << "+" << shown.width();
    }
    auto* toolbar = view->findChild<QToolBar*>("summaryToolbar");
    ASSERT_NE(toolbar, nullptr);
    // A QToolBar narrower than its size hint moves actions into an extension menu, where their
    // buttons are hidden.
    EXPECT_GE(toolbar->width(), toolbar->sizeHint().width()) << "actions in an overflow menu";
    for (QAction* action : toolbar->actions()) {
      QWidget* button = toolbar->widgetForAction(action);
      ASSERT_NE(button, nullptr);
      EXPECT_TRUE(button->isVisible()) << action->text().toStdString();
    }
    // The title wraps within the page's width.
    auto* title = view->findChild<QLabel*>("summaryTitle");
    ASSERT_NE(title, nullptr);
    const QRect titleShown(title->mapTo(pane, QPoint(0, 0)), title->size());
    EXPECT_LE(titleShown.right(), pane->rect().right());
    // The title may wrap, but its width must still take the first words on one line.
    EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance("A Title Long"));
  }
}

// While a rewrite runs and when it ends, the keyboard focus stays on the
// book's page (the same control when the new page has it) or where else it
// was; it never jumps to the window's first control.
struct RewriteFocusCase {
  // The focus names are compared with QWidget object names, and an empty name loosens the check to
  // any control of the current page.
  const char* name;
  const char* focused;     // object name of the control focused when the rewrite starts
  const char* whileBusy;   // ... of the control focused on the progress page; empty: any of that page
  const char* afterwards;  // ... of the control focused when it ends; empty: any of the summary page
};
// Makes GoogleTest print the case's name in place of its raw bytes.
void PrintTo(const RewriteFocusCase& c, std::ostream* out) { *out << c.name; }

class LibraryViewRewriteFocusTest : public LibraryViewTest,
                                    public ::testing::WithParamInterface<RewriteFocusCase> {};

TEST_P(LibraryViewRewriteFocusTest, TheFocusStaysOnThePage) {
  const RewriteFocusCase& c = GetParam();
  auto book = lib.add("Book", DocumentFormat::epub, Status::complete);
  book->setSummary(makeSummary());
  auto view = makeView();
  view->resize(1000, 700);
  view->show();
  view->activateWindow();
  // Focus exists only in the active window, so nothing below holds before this wait succeeds.
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  view->setSelection(book);
  auto* start = view->findChild<QWidget*>(c.focused);
  ASSERT_NE(start, nullptr);
  start->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return start->hasFocus(); }, 2000));
  // Gives "none" when no widget has the focus, so a failure says so instead of reading a null
  // pointer.
  const auto focusedName = [] { return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : "none"; };
  const auto onPage = [&] {
    // Asks for the current page on each call, because the page is replaced when the status
    // changes.
    QWidget* page = view->detailView()->currentPage();
    return page && page->isAncestorOf(QApplication::focusWidget());
  };

  // Only the status is set and no task runs, so the progress page stays until the test ends it.
  book->setStatus(Status::summarizing);  // the rewrite starts
  ASSERT_EQ(view->detailView()->page(), DocumentDetailView::Page::processing);
  // Gives a focus change that was queued during the swap of pages the chance to happen before it
  // is checked.
  QCoreApplication::processEvents();
  // Tests the first character, so the names must be non-null, and an empty one takes the looser
  // branch.
  if (*c.whileBusy) {
    EXPECT_EQ(focusedName(), c.whileBusy);
  } else {
    EXPECT_TRUE(onPage()) << focusedName().toStdString();
  }
  book->setStatus(Status::complete);  // and ends
  ASSERT_EQ(view->detailView()->page(), DocumentDetailView::Page::summary);
  QCoreApplication::processEvents();
  if (*c.afterwards) {
    EXPECT_EQ(focusedName(), c.afterwards);
  } else {
    EXPECT_TRUE(onPage()) << focusedName().toStdString();
  }
  // The Import button must not receive the focus when the focused control disappears with its
  // page.
  EXPECT_NE(QApplication::focusWidget(), view->toolBar()->widgetForAction(view->importAction()));
}

// The rewrite button belongs to the summary page and is gone while the progress page shows, so
// afterwards the new page's button of that name must have the focus. The document list stays
// throughout and must never lose it.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryViewRewriteFocusTest,
    ::testing::Values(RewriteFocusCase{"FromRewrite", "rewriteButton", "", "rewriteButton"},
                      RewriteFocusCase{"FromTheList", "documentList", "documentList", "documentList"}),
    [](const auto& info) { return std::string(info.param.name); });

// After a deletion that takes the selected book, the selection passes to
// the book after it in the list, else to the one before, and Down goes on
// from there.
struct DeleteSelectionCase {
  const char* name;
  std::vector<std::pair<const char*, Status>> books;  // in list order, newest first
  const char* selected;
  // The ways to delete: the Delete key in the list, the batch command, or the menu of one row.
  enum class How { deleteKey, deleteFailed, rowMenu } how;
  const char* deletedRow;  // rowMenu: the row whose menu deletes
  const char* selectedAfter;  // empty: none (the drop zone)
  const char* afterDown;      // empty: Down not tried
};
void PrintTo(const DeleteSelectionCase& c, std::ostream* out) { *out << c.name; }

class LibraryViewDeleteSelectionTest : public LibraryViewTest,
                                       public ::testing::WithParamInterface<DeleteSelectionCase> {};

// Checks the selection, the list's current row and the page together, since all three have to move
// to the same book.
TEST_P(LibraryViewDeleteSelectionTest, TheNextBookTakesTheSelection) {
  const DeleteSelectionCase& c = GetParam();
  std::map<std::string, std::shared_ptr<LibraryDocument>> byTitle;
  double age = 0;
  // Each book is 10 older than the one before, so the newest-first list has the order written in
  // the case.
  for (const auto& [title, status] : c.books) byTitle[title] = lib.add(title, DocumentFormat::pdf, status, age += 10);
  auto view = makeView();
  view->show();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  view->setSelection(byTitle.at(c.selected));
  QListView* list = view->documentList();
  list->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }, 2000));
  // The key acts on the selected book, the batch on the failed ones, and the row menu on
  // deletedRow alone.
  switch (c.how) {
    case DeleteSelectionCase::How::deleteKey: QTest::keyClick(list, Qt::Key_Delete); break;
    case DeleteSelectionCase::How::deleteFailed: view->confirmDeleteFailed(); break;
    case DeleteSelectionCase::How::rowMenu: {
      const auto& documents = view->documents();
      // The menu wants a row number, so the book is looked up in the order the view lists it.
      const auto row = std::find(documents.begin(), documents.end(), byTitle.at(c.deletedRow)) - documents.begin();
      view->makeContextMenu(static_cast<int>(row))->actions()[0]->trigger();
      break;
    }
  }
  const auto selectedTitle = [&] { return view->selection() ? view->selection()->title() : std::string(); };
  EXPECT_EQ(selectedTitle(), c.selectedAfter);
  if (*c.selectedAfter) {
    // The list shows it as the current, selected row, and the page is its.
    EXPECT_EQ(list->currentIndex().row(), view->documentModel()->rowOf(view->selection().get()));
    // Current and selected are separate states in Qt's item views; keys go by the first and the
    // highlight by the second.
    EXPECT_TRUE(list->selectionModel()->isSelected(list->currentIndex()));
    ASSERT_NE(view->detailView(), nullptr);
    EXPECT_EQ(view->detailView()->document(), view->selection());
  } else {
    EXPECT_NE(view->dropView(), nullptr);
  }
  // Down starts from the list's current row, so this fails if only the view's selection was moved
  // and the list kept an old position.
  if (*c.afterDown) {
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(selectedTitle(), c.afterDown);
  }
}

using How = DeleteSelectionCase::How;
// In Middle, B goes, C takes the selection and Down reaches D. In
// FailedOnesPassOverTheOthersDeleted, B and C go together, so the selection passes over C to D. In
// FailedOnesAtTheEnd nothing follows D, so it goes back past C to B. In Last, Down at the final
// row stays on B.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryViewDeleteSelectionTest,
    ::testing::Values(
        DeleteSelectionCase{"Middle", {{"A", Status::complete}, {"B", Status::complete}, {"C", Status::complete},
                                       {"D", Status::complete}}, "B", How::deleteKey, "", "C", "D"},
        DeleteSelectionCase{"First", {{"A", Status::complete}, {"B", Status::complete}, {"C", Status::complete}},
                            "A", How::deleteKey, "", "B", "C"},
        DeleteSelectionCase{"Last", {{"A", Status::complete}, {"B", Status::complete}, {"C", Status::complete}},
                            "C", How::deleteKey, "", "B", "B"},
        DeleteSelectionCase{"Only", {{"A", Status::complete}}, "A", How::deleteKey, "", "", ""},
        DeleteSelectionCase{"FailedOnesPassOverTheOthersDeleted",
                            {{"A", Status::complete}, {"B", Status::failed}, {"C", Status::failed},
                             {"D", Status::complete}}, "B", How::deleteFailed, "", "D", ""},
        DeleteSelectionCase{"FailedOnesAtTheEnd",
                            {{"A", Status::complete}, {"B", Status::complete}, {"C", Status::failed},
                             {"D", Status::failed}}, "D", How::deleteFailed, "", "B", ""},
        DeleteSelectionCase{"AnotherRowKeepsTheSelection",
                            {{"A", Status::complete}, {"B", Status::complete}, {"C", Status::complete}}, "A",
                            How::rowMenu, "C", "A", "B"}),
    [](const auto& info) { return std::string(info.param.name); });

// The positions refer to the list as it was before the call. If row 0 went first and the others
// weren't adjusted, position 2 would no longer find C. Position 7 is beyond the three rows and
// must be ignored.
TEST_F(LibraryViewTest, DeleteAtTakesListPositionsInAscendingOrder) {
  auto a = lib.add("A", DocumentFormat::pdf, Status::complete, 0);
  auto b = lib.add("B", DocumentFormat::pdf, Status::complete, 10);
  auto c = lib.add("C", DocumentFormat::pdf, Status::complete, 20);
  auto view = makeView();
  view->deleteAt({2, 0, 7});
  EXPECT_TRUE(a->isDeleted());
  EXPECT_FALSE(b->isDeleted());
  EXPECT_TRUE(c->isDeleted());
}

// One book among the files is enough for the drop to be taken, and the others are left out. The
// ending is matched without regard to case, and the title is the file name without it.
TEST_F(LibraryViewTest, DropImportsOnlyBooksAndRefusesOtherFiles) {
  auto view = makeView();
  EXPECT_FALSE(drop(*view, urls({"/tmp/none/notes.txt"})));
  EXPECT_TRUE(lib.store->documents().empty());
  EXPECT_TRUE(drop(*view, urls({"/tmp/none/Moby Dick.PDF", "/tmp/none/notes.txt"})));
  EXPECT_EQ(titles(), std::vector<std::string>{"Moby Dick"});
  // The file doesn't exist, so the record appears at once and its reading ends here in the
  // background.
  lib.waitForIdle();
}

TEST_F(LibraryViewTest, ADropOnTheListImportsLikeOneAnywhereElse) {
  lib.add("Already here", DocumentFormat::epub, Status::complete);
  auto view = makeView();
  // The viewport is the widget that lies under the pointer in a real drag, so the list must let
  // the events through to the import.
  EXPECT_TRUE(drop(*view, urls({"/tmp/none/Dropped.epub"}), view->documentList()->viewport()));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Already here", "Dropped"}));
  // The dropped book is the newest import and therefore comes first.
  EXPECT_EQ(view->rowAt(0).title, "Dropped");
  lib.waitForIdle();
}

TEST_F(LibraryViewTest, DragsWithoutFilesAreNotTaken) {
  auto view = makeView();
  QMimeData data;
  // A web address ending in .pdf is still not a local file, so its ending must not be enough.
  data.setUrls({QUrl("https://example.com/book.pdf")});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  enter.setAccepted(false);
  QCoreApplication::sendEvent(view.get(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  EXPECT_FALSE(view->isDropTargeted());
  // The filter behind the drop is also asked directly, so it holds without the enter event's
  // check.
  EXPECT_EQ(LibraryView::acceptedFiles({QUrl("https://example.com/book.pdf")}).size(), 0U);
}

TEST_F(LibraryViewTest, DragOverTheWindowLightsTheDropZone) {
  auto view = makeView();
  QMimeData data;
  // A text file lights the zone too, because the kind of file is judged at the drop and not on
  // entry.
  data.setUrls(urls({"/tmp/none/a.txt"}));
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view.get(), &enter);
  ASSERT_NE(view->dropView(), nullptr);
  EXPECT_TRUE(view->dropView()->isDropTargeted());
  QDragLeaveEvent leave;
  // Leaving without a drop has to put the light out, as no drop event will follow.
  QCoreApplication::sendEvent(view.get(), &leave);
  EXPECT_FALSE(view->dropView()->isDropTargeted());
}

TEST_F(LibraryViewTest, ChooserPassesEveryChosenFileInOneImport) {
  auto view = makeView();
  chosenFiles = {"/tmp/none/One.pdf", "/tmp/none/Two.epub", "/tmp/none/Three.mobi"};
  view->importAction()->trigger();
  // The titles are sorted, so Three comes before Two here.
  EXPECT_EQ(titles(), (std::vector<std::string>{"One", "Three", "Two"}));
  lib.waitForIdle();
  chosenFiles.clear();
  view->showImporter();  // a cancelled chooser changes nothing
  EXPECT_EQ(lib.store->documents().size(), 3U);
}

// The chooser opens in the documents folder, and once books were chosen in
// the folder they came from while that folder is there.
TEST_F(LibraryViewTest, TheChooserOpensInTheDocumentsFolderThenWhereTheLastBooksWere) {
  auto view = makeView();
  const std::filesystem::path shelf = lib.dir.path() / "shelf";
  // Only the folder is real. The chosen books don't exist, which doesn't matter for remembering
  // where they came from.
  std::filesystem::create_directories(shelf);
  view->showImporter();  // cancelled
  chosenFiles = {shelf / "One.pdf", shelf / "Two.epub"};
  view->showImporter();
  lib.waitForIdle();
  chosenFiles.clear();
  view->showImporter();
  // With the folder gone, the next opening has to fall back to the documents folder.
  std::filesystem::remove_all(shelf);
  view->showImporter();
  const std::string documents = libraryui::documentsFolder().toStdString();
  // The four openings in turn: nothing remembered yet, still nothing because the first was
  // cancelled, then the shelf, and the documents folder again after the shelf was removed.
  EXPECT_EQ(chooserFolders, (std::vector<std::string>{documents, documents, shelf.string(), documents}));
}

TEST_F(LibraryViewTest, CtrlOImportsFromAnywhereInTheWindowAndTheMenuShowsIt) {
  lib.add("Already here", DocumentFormat::pdf, Status::complete);
  auto view = makeView();
  QMenu menu;
  // The menu holds the same action as the tool bar, so it shows the shortcut without one of its
  // own.
  menu.addAction(view->importAction());
  EXPECT_EQ(view->importAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  // A window shortcut works whichever control has the focus, as long as the window is active.
  EXPECT_EQ(view->importAction()->shortcutContext(), Qt::WindowShortcut);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  view->activateWindow();
  auto* list = view->findChild<QListView*>("documentList");
  ASSERT_NE(list, nullptr);
  list->setCurrentIndex(list->model()->index(0, 0));
  list->setFocus();
  const bool dropZoneShown = view->dropView() && view->dropView()->isVisible();
  EXPECT_FALSE(dropZoneShown) << "a document is selected, the zone is hidden";
  chosenFiles = {"/tmp/none/One.pdf"};
  QTest::keyClick(list, Qt::Key_O, Qt::ControlModifier);
  // The title One appears once, so the key must not trigger the import twice.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Already here", "One"}));
  lib.waitForIdle();
}

TEST_F(LibraryViewTest, OnlyTheSelectedRowIsDrawnAsSelected) {
  lib.add("First", DocumentFormat::pdf, Status::failed);
  lib.add("Second", DocumentFormat::epub, Status::failed);
  auto view = makeView();
  auto* list = view->findChild<QListView*>("documentList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->model()->rowCount(), 2);
  // Row 1 is chosen first and row 0 after it, so the earlier row also has to lose its mark.
  for (int chosen : {1, 0}) {
    list->setCurrentIndex(list->model()->index(chosen, 0));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(view->rowAt(i).selected, i == chosen) << chosen << " " << i;
  }
}

TEST_F(LibraryViewTest, DropZoneButtonOpensTheChooser) {
  auto view = makeView();
  chosenFiles = {"/tmp/none/One.pdf"};
  ASSERT_NE(view->dropView(), nullptr);
  // Emits the zone's signal directly, which leaves only the view's connection to the chooser under
  // test.
  emit view->dropView()->showImporterRequested();
  EXPECT_EQ(titles(), std::vector<std::string>{"One"});
  lib.waitForIdle();
}

TEST_F(LibraryViewTest, EachAppearanceMarksInterruptedWorkAndAsksForAModelUntilOneIsChosen) {
  // The record says summarizing but no task runs for it, which is what a run cut off by the end of
  // the program leaves behind.
  auto cutOff = lib.add("Cut off", DocumentFormat::epub, Status::summarizing);
  auto view = makeView();
  // Building the view must not ask for a model; that waits until it is shown.
  EXPECT_EQ(setupPresented, 0);
  view->show();
  // The mark is set during show(), with no turn of the event loop in between.
  EXPECT_EQ(cutOff->status(), Status::failed);
  EXPECT_TRUE(cutOff->wasInterrupted());
  EXPECT_EQ(setupPresented, 1);
  EXPECT_TRUE(view->isShowingModelSetup());
  view->hide();
  view->show();
  EXPECT_EQ(setupPresented, 2);

  // The id names no real tier, yet it ends the questions: what counts is that a choice is stored,
  // not that it is known.
  lib.settings->set("selectedModelTierID", std::string("no-such-tier"));
  view->hide();
  view->show();
  EXPECT_EQ(setupPresented, 2);
}

// Passes no hooks, so the real message box opens. confirmDeleteFailed blocks in the box's own
// event loop, and the checks therefore run from a timer that was set before the call.
TEST(LibraryViewDialogTest, TheDefaultQuestionFollowsTheCountAndDeletesOnDelete) {
  testing::application();
  testing::TestLibrary lib;
  lib.add("First", DocumentFormat::pdf, LibraryDocument::Status::failed);
  auto later = lib.add("Second", DocumentFormat::pdf, LibraryDocument::Status::complete, 5);
  LibraryView view(lib.appState.get(), lib.store.get(), {});
  QStringList titles;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    titles << box->text();
    EXPECT_EQ(box->informativeText(), "The original files are not touched.");
    // The label is found by the object name QMessageBox gives it. It must be wide enough for the
    // set number of average characters.
    EXPECT_GE(box->findChild<QLabel*>("qt_msgbox_label")->width(),
              libraryui::kMessageBoxTextColumns * box->fontMetrics().averageCharWidth());
    // Return keeps the documents.
    EXPECT_EQ(box->defaultButton() ? box->defaultButton()->text() : QString(), "Cancel");
    // A second document fails while the question is open, and the box has to follow the new count.
    later->setStatus(LibraryDocument::Status::failed);
    // Reads the text one turn of the event loop later, then presses Delete, which also ends the
    // blocking call.
    QTimer::singleShot(0, [&titles, box] {
      titles << box->text();
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Delete") button->click();
      }
    });
  });
  view.confirmDeleteFailed();
  EXPECT_EQ(titles, (QStringList{"Delete 1 failed document?", "Delete 2 failed documents?"}));
  // Both are gone, so the deletion takes what has failed when the answer comes, not what had
  // failed when the box opened.
  EXPECT_TRUE(lib.store->documents().empty());
}

TEST(LibraryViewDialogTest, TheFileDialogOpensInTheDocumentsFolder) {
  testing::application();
  testing::TestLibrary lib;
  LibraryView view(lib.appState.get(), lib.store.get(), {});
  std::string opened;
  // The chooser blocks as well, so the dialog is inspected and closed from inside its event loop.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    // If the dialog isn't a QFileDialog, opened stays empty and the comparison below fails.
    if (auto* files = qobject_cast<QFileDialog*>(dialog)) opened = files->directory().absolutePath().toStdString();
    dialog->reject();
  });
  view.showImporter();
  EXPECT_EQ(opened, QDir(libraryui::documentsFolder()).absolutePath().toStdString());
  // Rules out a chooser that simply starts in the working directory; the test program therefore
  // must not be run from the documents folder.
  EXPECT_NE(opened, QDir::currentPath().toStdString());
  EXPECT_TRUE(lib.store->documents().empty());
}

TEST(LibraryViewProgressTest, RowsAndTheProgressPageCountTheChunkBeingSummarized) {
  testing::application();
  // The scripted reader returns one chapter of twenty paragraphs for whatever path it is given, so
  // the file need not exist.
  testing::TestLibrary lib([](const std::filesystem::path&, bool, const OCRProgress&, std::stop_token) {
    ImportedDocument book;
    book.title = "Counted";
    book.sourceFormat = DocumentFormat::epub;
    Chapter chapter;
    chapter.title = "One";
    for (int i = 0; i < 20; ++i) chapter.paragraphs.push_back("A paragraph about whales and the sea, number " + std::to_string(i) + ".");
    book.chapters.push_back(chapter);
    return book;
  });
  lib.settings->set("selectedModelTierID", std::string("gemma4-e2b"));
  // Holds the generator during its work, so the counts stand still while the row and the page are
  // compared.
  lib.generator->holdAtCall(1);
  LibraryView view(lib.appState.get(), lib.store.get(), {});
  // The status line as last reported to the list's view for redrawing.
  QString reported;
  // Keeps the last text that the model announced. A row that computes the right text without
  // announcing it wouldn't be redrawn.
  QObject::connect(view.documentList()->model(), &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& from, const QModelIndex&) {
                     reported = from.data(DocumentListModel::StatusTextRole).toString();
                   });
  lib.appState->importFiles({"/tmp/none/Counted.epub"}, lib.store.get());
  const auto document = lib.store->documents().front();
  view.setSelection(document);
  // The document has no progress entry at first, so the table is searched and not indexed until
  // the mapping phase appears.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto& table = lib.appState->progressByDocument();
    const auto it = table.find(document->id());
    return it != table.end() && it->second.phase.kind == SummarizationProgress::Phase::Kind::mapping;
  }, 5000));
  const auto total = lib.appState->progressByDocument().at(document->id()).phase.total;
  const auto done = lib.appState->progressByDocument().at(document->id()).phase.completed;
  // The same rule as in the rows, the finished chunks plus one and no more than the total: 0 done
  // of 3 reads 1/3.
  const auto current = std::to_string(std::min(done + 1, total)) + "/" + std::to_string(total);
  EXPECT_EQ(view.rowAt(0).statusLine.toStdString(), "Summarizing " + current + "\u2026");
  // Shows that the list was told of the text it now returns.
  EXPECT_EQ(reported, view.rowAt(0).statusLine);
  auto* page = qobject_cast<ProcessingView*>(view.detailView()->currentPage());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->statusLine().toStdString(),
            "Summarizing section " + std::to_string(std::min(done + 1, total)) + " of " + std::to_string(total));
  // The held call has to go on before waitForIdle, since the run can't end while it is held.
  lib.generator->release();
  lib.waitForIdle();
  EXPECT_FALSE(view.rowAt(0).activityIndicator);
}

TEST(LibraryViewDeletionTest, DeletingADocumentWhileItIsReadDoesNoHarm) {
  testing::application();
  // Written on the reader's thread and read on this one, hence atomic. It is declared before lib,
  // so it outlives the library that holds the reader.
  std::atomic<bool> reading{false};
  testing::TestLibrary lib([&](const std::filesystem::path&, bool, const OCRProgress&,
                               std::stop_token stop) -> ImportedDocument {
    reading = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw Cancelled();
  });
  LibraryView view(lib.appState.get(), lib.store.get(), {});
  lib.appState->importFiles({"/tmp/none/Busy.epub"}, lib.store.get());
  ASSERT_EQ(lib.store->documents().size(), 1U);
  const auto document = lib.store->documents().front();
  view.setSelection(document);
  // Deletes only after the reader has really begun, so the deletion meets a running task and not
  // one still waiting to start.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reading.load(); }, 5000));
  // The deletion asks the reader to stop, which ends its loop and makes it throw Cancelled. That
  // late end must not bring the record back.
  view.deleteDocuments({document});
  EXPECT_EQ(view.selection(), nullptr);
  lib.waitForIdle();
  // Once idle, no task may be left for the deleted document.
  EXPECT_TRUE(lib.appState->tasks().empty());
  EXPECT_TRUE(lib.store->documents().empty());
  EXPECT_TRUE(view.documents().empty());
  // The store (reopened from disk) holds nothing of it either.
  lib.store = std::make_unique<LibraryStore>(lib.dir.path() / "Library.sqlite");
  // The new store reads the same database file, so a record written by the ending task after the
  // deletion would appear here.
  EXPECT_TRUE(lib.store->documents().empty());
}

}  // namespace
}  // namespace sorvan
