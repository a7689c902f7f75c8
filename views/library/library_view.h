// The main window's root widget: the library list (or the hits of a library
// search) in a sidebar, and the page of the selected document or the import
// drop zone beside it. Owns importing, deleting and the checks made each time
// the window comes on screen.
#pragma once

#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "library/library_document.h"
#include "views/library/document_detail_view.h"
#include "views/library/document_row.h"

class QAction;
class QLineEdit;
class QListView;
class QListWidget;
class QMenu;
class QMimeData;
class QMessageBox;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QUrl;

namespace sorvan {

class AppState;
class LibraryStore;
class ImportDropView;
class DocumentListModel;

// Main thread only. Everything it does calls the application state
// synchronously with the library store as the context and then follows the
// records' changes.
class LibraryView : public QWidget {
  Q_OBJECT

 public:
  // What the window gets from outside: the pieces of other view modules and
  // the dialogs, replaceable in tests.
  struct Hooks {
    // The chat shown in a document's "Ask" mode.
    DocumentDetailView::ContentFactory askContent;
    // The summary of a document; empty: this module's summary view.
    DocumentDetailView::ContentFactory summaryContent;
    // The model picker at the foot of the sidebar; empty: none.
    std::function<QWidget*(QWidget* parent)> modelPicker;
    // Presents the first-run model setup; empty: nothing.
    std::function<void(QWidget* parent)> presentModelSetup;
    // The file chooser, opened in `folder`: the chosen files in order, empty
    // when cancelled. Empty: a file dialog for PDF, EPUB and MOBI files.
    std::function<std::vector<std::filesystem::path>(QWidget* parent, const QString& folder)> chooseFiles;
    // Asks the Delete Failed question; true for "Delete". Empty: a message
    // box whose title follows the count while it is open.
    std::function<bool(QWidget* parent, const QString& title, const QString& message)> confirmDelete;
  };

  LibraryView(AppState* appState, LibraryStore* context, Hooks hooks = {}, QWidget* parent = nullptr);
  ~LibraryView() override;

  // Every record, newest import first.
  const std::vector<std::shared_ptr<LibraryDocument>>& documents() const;
  // The records whose status reads as failed, in list order.
  std::vector<std::shared_ptr<LibraryDocument>> failedDocuments() const;

  const std::shared_ptr<LibraryDocument>& selection() const { return selection_; }
  void setSelection(std::shared_ptr<LibraryDocument> document);

  // Search text with spaces and tabs trimmed has at least 2 characters.
  bool isSearching() const;
  void setSearchText(const QString& text);
  // Selects the document of the hit in row `row` of the search list.
  void activateHit(int row);

  // Deletes documents: cancels each one's processing, forgets its chat,
  // removes the record; then one save and one reset of the search index. A
  // deleted selection passes to the next book of the list left, else the
  // one before it.
  void deleteDocuments(const std::vector<std::shared_ptr<LibraryDocument>>& documents);
  // Deletes the records at these positions of the library list.
  void deleteAt(std::vector<int> positions);

  // Opens the file chooser and imports what it returns. The chooser opens
  // where the files last chosen in it were, while that folder exists, else
  // in the documents folder (libraryui::documentsFolder).
  void showImporter();
  // Asks the Delete Failed question and deletes on "Delete".
  void confirmDeleteFailed();
  QString deleteFailedTitle() const;
  static QString deleteFailedMessage();

  // Whether a drag carries at least one local file (the drags this window takes).
  static bool carriesLocalFiles(const QMimeData* data);
  // The files of a drop that would be imported, in drop order.
  static std::vector<std::filesystem::path> acceptedFiles(const QList<QUrl>& urls);
  bool isDropTargeted() const { return dropTargeted_; }
  bool isShowingModelSetup() const { return showingModelSetup_; }

  // Parts, for the main window and for tests.
  QToolBar* toolBar() const { return toolBar_; }
  // The sidebar and the page beside it.
  QSplitter* splitter() const { return splitter_; }
  QAction* importAction() const { return importAction_; }
  QAction* deleteFailedAction() const { return deleteFailedAction_; }
  // The Delete command (Delete key); enabled only while something is selected.
  QAction* deleteAction() const { return deleteAction_; }
  QLineEdit* searchField() const { return searchField_; }
  QListView* documentList() const { return documentList_; }
  DocumentListModel* documentModel() const { return documentModel_; }
  QListWidget* searchList() const { return searchList_; }
  // Which sidebar content is visible: the list, the hits or the notice.
  QWidget* sidebarContent() const;
  QWidget* emptyNotice() const { return emptyNotice_; }
  // What row `row` of the library list shows now.
  DocumentRow::Look rowAt(int row) const;
  // The context menu of a row of the library list.
  std::unique_ptr<QMenu> makeContextMenu(int row);
  // The current detail pane content; exactly one of the two is set.
  DocumentDetailView* detailView() const { return detailView_; }
  ImportDropView* dropView() const { return dropView_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void buildToolBar();
  QWidget* buildSidebar();
  void reloadDocuments();
  void scheduleUpdate();
  void updateDerived();
  void rebuildHits();
  void fitHitRows();
  void syncListSelection();
  void updateDetail();
  void setDropTargeted(bool targeted);
  void appeared();
  bool askWithMessageBox();
  QString importFolder() const;

  AppState* appState_;
  LibraryStore* context_;
  Hooks hooks_;
  std::shared_ptr<LibraryDocument> selection_;
  bool showingModelSetup_ = false;
  bool dropTargeted_ = false;
  bool updateScheduled_ = false;
  bool syncingSelection_ = false;
  // While a batch of deletions runs, the list is brought up to date once at its end.
  int batchDepth_ = 0;
  bool reloadPending_ = false;
  std::vector<UUID> hitDocumentIDs_;
  // The folder of the files last chosen in the file chooser; empty before.
  QString lastImportFolder_;

  QToolBar* toolBar_ = nullptr;
  QAction* importAction_ = nullptr;
  QAction* deleteFailedAction_ = nullptr;
  QAction* deleteAction_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QStackedWidget* sidebarStack_ = nullptr;
  QListView* documentList_ = nullptr;
  DocumentListModel* documentModel_ = nullptr;
  QListWidget* searchList_ = nullptr;
  QWidget* emptyNotice_ = nullptr;
  QWidget* detailPane_ = nullptr;
  DocumentDetailView* detailView_ = nullptr;
  ImportDropView* dropView_ = nullptr;
  QMessageBox* deleteFailedBox_ = nullptr;  // the Delete Failed question while it is open
};

}  // namespace sorvan
