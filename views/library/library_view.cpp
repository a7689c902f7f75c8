/*
 * Shows the library as a list of documents beside a detail pane, and lets the user search, import
 * and delete them. The store's change signal leads to a sorted reload of the list model. From
 * there the hit list, the delete actions and the visible sidebar page are worked out afresh. A
 * selection from the list, a search hit or a deletion goes through one setter, which brings the
 * list and the detail pane into line. A flag marks selection changes made by the code, so they
 * aren't taken for the user's. A batch counter folds the reloads of a multiple deletion into one.
 */
#include "views/library/library_view.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "app/app_state.h"
#include "chat/library_search_index.h"
#include "core/text.h"
#include "library/library_store.h"
#include "views/library/dialogs.h"
#include "views/library/document_list_model.h"
#include "views/library/document_row.h"
#include "views/library/import_drop_view.h"
#include "views/library/library_style.h"
#include "views/library/unavailable_page.h"
#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan {

using libraryui::ColorRole;

namespace {

// Read in appeared(): as long as nothing is stored under this key, showing the view asks for the
// model setup.
constexpr const char* kSelectedModelTierKey = "selectedModelTierID";

// Goes by the file name alone and doesn't open the file, so a format error can only come to light
// later.
bool hasImportableExtension(const std::filesystem::path& path) {
  return documentFormatFromFileExtension(text::pathExtension(path.string())).has_value();
}

// Stands in when no chooseFiles hook is given. Cancelling the dialog gives an empty list, which
// showImporter takes as nothing to do.
std::vector<std::filesystem::path> chooseWithDialog(QWidget* parent, const QString& folder) {
  const QStringList files = QFileDialog::getOpenFileNames(
      parent, LibraryView::tr("Import"), folder,
      LibraryView::tr("Books (*.pdf *.PDF *.epub *.EPUB *.mobi *.MOBI)"));
  std::vector<std::filesystem::path> paths;
  for (const QString& file : files) paths.emplace_back(file.toStdString());
  return paths;
}

// One hit of the library search.
QWidget* makeHitRow(const LibrarySearchResult& hit) {
  // Made without a parent: the list takes ownership when rebuildHits sets it as an item's widget,
  // and deletes it with the item.
  auto* row = new QWidget;
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(4, 3, 4, 3);
  layout->setSpacing(3);
  auto* title = new libraryui::ElidedLabel(row);
  title->setObjectName("hitTitle");
  title->setText(QString::fromStdString(hit.documentTitle));
  title->setFont(libraryui::font(libraryui::TextStyle::body, QFont::Medium));
  auto* location = new libraryui::ElidedLabel(row);
  location->setObjectName("hitLocation");
  location->setText(QString::fromStdString(hit.location));
  location->setFont(libraryui::font(libraryui::TextStyle::caption, QFont::Medium));
  libraryui::setForeground(location, ColorRole::accent);
  // The clamped snippet gives the row a height that depends on its width. fitHitRows relies on
  // this and skips rows whose layout has no such height.
  auto* snippet = new libraryui::ClampedLabel(3, row);
  snippet->setFullText(QString::fromStdString(hit.snippet));
  snippet->setObjectName("hitSnippet");
  snippet->setFont(libraryui::font(libraryui::TextStyle::caption));
  libraryui::setForeground(snippet, ColorRole::secondary);
  layout->addWidget(title);
  layout->addWidget(location);
  layout->addWidget(snippet);
  return row;
}

}  // namespace

// The order of building matters: the tool bar makes the delete action that the sidebar adds to its
// list, and the first reload needs the list model, the stack and both actions.
LibraryView::LibraryView(AppState* appState, LibraryStore* context, Hooks hooks, QWidget* parent)
    : QWidget(parent), appState_(appState), context_(context), hooks_(std::move(hooks)) {
  setObjectName("libraryView");
  setWindowTitle("Sorvan");
  setAcceptDrops(true);
  // With this default showImporter can call the hook unchecked. The other hooks may stay empty,
  // and those called in this class are tested before use.
  if (!hooks_.chooseFiles) hooks_.chooseFiles = chooseWithDialog;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  buildToolBar();
  layout->addWidget(toolBar_);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(buildSidebar());
  detailPane_ = new QWidget(splitter_);
  detailPane_->setObjectName("detailPane");
  auto* detailLayout = new QVBoxLayout(detailPane_);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  detailLayout->setSpacing(0);
  // The page is never narrower than its widest fixed parts (the chat's and
  // the failure pages' texts, the progress card) need, which also holds the
  // summary's title, the Summary/Ask control and the whole tool bar; a page
  // that needs more still widens it through its own minimum.
  const int pageMinimum = std::max(440, 24 * fontMetrics().height());
  // A spacer of no height sets the width. With a font 16 pixels high, 24 * 16 is 384 and 440
  // holds; at 20 pixels the minimum grows to 480.
  detailLayout->addItem(new QSpacerItem(pageMinimum, 0, QSizePolicy::Minimum, QSizePolicy::Fixed));
  splitter_->addWidget(detailPane_);
  splitter_->setStretchFactor(0, 0);
  // Width gained by the window goes to the detail pane, while the sidebar keeps the width it was
  // given.
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({290, 810});
  layout->addWidget(splitter_, 1);

  connect(context_, &LibraryStore::documentsChanged, this, [this] { reloadDocuments(); });
  reloadDocuments();
  // Needed here because a reload touches the detail pane only when the selected document was
  // deleted. With nothing selected yet, this call puts up the drop page.
  updateDetail();
}

LibraryView::~LibraryView() {
  // The lists and pages go first, while the state their signals reach is intact.
  syncingSelection_ = true;
  // Left to the QWidget destructor, these children would go after this class's own members, and a
  // late signal could reach a destroyed selection_ or hitDocumentIDs_.
  delete splitter_;
}

void LibraryView::buildToolBar() {
  toolBar_ = new QToolBar(this);
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toolBar_->setMovable(false);
  // Symbols as tall as a line of the labels beside them.
  const int symbolSize = fontMetrics().height();
  toolBar_->setIconSize(QSize(symbolSize, symbolSize));
  importAction_ = toolBar_->addAction(symbolIcon("plus", {}, symbolSize, this), tr("Import"));
  importAction_->setToolTip(tr("Import a PDF, EPUB, or MOBI file"));
  // Window-wide, whatever has the focus; the File menu shows it.
  importAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  importAction_->setShortcutContext(Qt::WindowShortcut);
  connect(importAction_, &QAction::triggered, this, [this] { showImporter(); });
  deleteFailedAction_ = toolBar_->addAction(symbolIcon("trash", {}, symbolSize, this), tr("Delete Failed"));
  deleteFailedAction_->setToolTip(tr("Remove every document that failed"));
  // Both buttons are reached with Tab like any other control.
  for (QAction* action : {importAction_, deleteFailedAction_}) {
    if (QWidget* button = toolBar_->widgetForAction(action)) button->setFocusPolicy(Qt::TabFocus);
  }
  // Hidden until updateDerived finds at least one failed document.
  deleteFailedAction_->setVisible(false);
  connect(deleteFailedAction_, &QAction::triggered, this, [this] { confirmDeleteFailed(); });

  // Delete and Backspace delete only while the document list has the focus;
  // elsewhere (a chat answer, a button, a text field) the keys are the
  // focused widget's. The action joins the list once it exists.
  deleteAction_ = new QAction(tr("Delete"), this);
  deleteAction_->setShortcuts({QKeySequence(Qt::Key_Delete), QKeySequence(Qt::Key_Backspace)});
  deleteAction_->setShortcutContext(Qt::WidgetShortcut);
  // Follows the selection from here on: setSelection and updateDerived both set it again.
  deleteAction_->setEnabled(false);
  connect(deleteAction_, &QAction::triggered, this, [this] {
    // The braces build a vector with its own shared pointer, so the document outlives the change
    // of selection_ during the deletion.
    if (selection_) deleteDocuments({selection_});
  });
}

QWidget* LibraryView::buildSidebar() {
  auto* sidebar = new QWidget(this);
  sidebar->setObjectName("sidebar");
  sidebar->setMinimumWidth(240);
  auto* layout = new QVBoxLayout(sidebar);
  layout->setContentsMargins(0, 6, 0, 0);
  layout->setSpacing(6);

  searchField_ = new QLineEdit(sidebar);
  searchField_->setObjectName("searchField");
  searchField_->setPlaceholderText(tr("Search your library"));
  useReadablePlaceholder(searchField_);
  searchField_->setClearButtonEnabled(true);
  searchField_->setAcceptDrops(false);  // file drops belong to the window
  // The signal also comes when the text is set by code, so setSearchText takes the same path as
  // typing.
  connect(searchField_, &QLineEdit::textChanged, this, [this] { updateDerived(); });
  auto* searchRow = new QHBoxLayout;
  searchRow->setContentsMargins(8, 0, 8, 0);
  searchRow->addWidget(searchField_);
  layout->addLayout(searchRow);

  sidebarStack_ = new QStackedWidget(sidebar);
  documentList_ = new QListView(sidebarStack_);
  documentList_->setObjectName("documentList");
  documentModel_ = new DocumentListModel(appState_, documentList_);
  documentList_->setModel(documentModel_);
  documentList_->setItemDelegate(new DocumentRow(documentList_));
  documentList_->setSelectionMode(QAbstractItemView::SingleSelection);
  documentList_->setContextMenuPolicy(Qt::CustomContextMenu);
  documentList_->setFrameShape(QFrame::NoFrame);
  documentList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // rows cut their texts to the width
  documentList_->addAction(deleteAction_);
  documentList_->setUniformItemSizes(true);  // every row has the same height
  // Must come after setModel, which gives the list a new selection model; a connection made
  // earlier would stay with the old one.
  connect(documentList_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            const int row = current.row();
            // Ignores changes made by reloadDocuments and syncListSelection, and the row of -1
            // that comes when the current index is cleared.
            if (syncingSelection_ || row < 0 || row >= static_cast<int>(documents().size())) return;
            setSelection(documents()[static_cast<std::size_t>(row)]);
          });
  connect(documentModel_, &DocumentListModel::documentChanged, this, [this](LibraryDocument::Property property) {
    // The creation date decides the order of the list, so only its change needs a new sort. Other
    // properties just refresh the derived state, put off so that a burst of changes costs one
    // update.
    if (property == LibraryDocument::Property::createdAt) {
      reloadDocuments();
    } else {
      scheduleUpdate();
    }
  });
  connect(documentList_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
    const int row = documentList_->indexAt(pos).row();
    // A click below the last row has no index and gives -1, so no menu opens there.
    if (row < 0) return;
    auto menu = makeContextMenu(row);
    menu->exec(documentList_->viewport()->mapToGlobal(pos));
  });

  searchList_ = new QListWidget(sidebarStack_);
  searchList_->setObjectName("searchList");
  searchList_->setSelectionMode(QAbstractItemView::NoSelection);
  searchList_->setFrameShape(QFrame::NoFrame);
  // The texts wrap at the viewport's width, which also changes when a scroll bar comes or goes, so
  // the viewport is watched rather than the list.
  searchList_->viewport()->installEventFilter(this);
  // Where the desktop activates items on a single click, this and the connection below both run.
  // The second call finds the document already selected, and setSelection returns at once.
  connect(searchList_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { activateHit(searchList_->row(item)); });
  // Return or Enter on the focused hit opens it too.
  connect(searchList_, &QListWidget::activated, this, [this](const QModelIndex& index) { activateHit(index.row()); });

  emptyNotice_ = new UnavailablePage(tr("No Documents"), "text.book.closed",
                                     tr("Drop a PDF, EPUB, or MOBI file here to summarize it."), {}, sidebarStack_);
  emptyNotice_->setObjectName("emptyNotice");

  sidebarStack_->addWidget(documentList_);
  sidebarStack_->addWidget(searchList_);
  sidebarStack_->addWidget(emptyNotice_);
  layout->addWidget(sidebarStack_, 1);

  if (hooks_.modelPicker) {
    // The hook may decline by returning null, and the sidebar then ends with the list.
    if (QWidget* picker = hooks_.modelPicker(sidebar)) layout->addWidget(picker);
  }
  return sidebar;
}

// --- Records ------------------------------------------------------------------

void LibraryView::reloadDocuments() {
  // During a batch the change is only noted; deleteDocuments runs one reload when the outermost
  // batch ends.
  if (batchDepth_ > 0) {
    reloadPending_ = true;
    return;
  }
  auto fresh = context_->documents();
  // Newest first. Documents with equal dates keep the order in which the store gave them, so they
  // don't swap places between reloads.
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });
  // A document can be deleted without passing through deleteDocuments, so the detail pane lets go
  // of it here.
  if (selection_ && selection_->isDeleted()) {
    selection_.reset();
    updateDetail();
  }
  // Replacing the rows can move the list's current index. Without the flag that would count as a
  // choice by the user and change selection_; the right row is marked afterwards by
  // syncListSelection.
  syncingSelection_ = true;
  documentModel_->setDocuments(std::move(fresh));
  syncingSelection_ = false;
  syncListSelection();
  updateDerived();
}

// Refers to the model's own list, whose content a reload replaces. Code that may cause a reload
// must copy what it still needs.
const std::vector<std::shared_ptr<LibraryDocument>>& LibraryView::documents() const {
  return documentModel_->documents();
}

std::vector<std::shared_ptr<LibraryDocument>> LibraryView::failedDocuments() const {
  std::vector<std::shared_ptr<LibraryDocument>> failed;
  for (const auto& document : documents()) {
    if (document->status() == LibraryDocument::Status::failed) failed.push_back(document);
  }
  return failed;
}

DocumentRow::Look LibraryView::rowAt(int row) const {
  const QModelIndex index = documentModel_->index(row);
  return DocumentRow::look(index, documentList_->palette(), documentList_->selectionModel()->isSelected(index));
}

// --- Derived state --------------------------------------------------------------

void LibraryView::scheduleUpdate() {
  // Ten changes before the event loop runs again lead to one update. The flag is cleared before
  // the update starts, so a change made during it can schedule another.
  if (updateScheduled_) return;
  updateScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        updateScheduled_ = false;
        updateDerived();
      },
      Qt::QueuedConnection);
}

// A search starts at two visible characters, not counting outer spaces and tabs: " a " leaves the
// document list up, "ab" shows hits.
bool LibraryView::isSearching() const {
  return text::hasAtLeastGraphemes(text::trimmedSpacesAndTabs(searchField_->text().toStdString()), 2);
}

void LibraryView::setSearchText(const QString& text) { searchField_->setText(text); }

// Searching comes before the check for an empty library, so a query there shows the hit list and
// not the empty notice.
void LibraryView::updateDerived() {
  deleteFailedAction_->setVisible(!failedDocuments().empty());
  // The pointer is set only while the question is open in askWithMessageBox.
  if (deleteFailedBox_) deleteFailedBox_->setText(deleteFailedTitle());
  deleteAction_->setEnabled(selection_ != nullptr);
  if (isSearching()) {
    rebuildHits();
    sidebarStack_->setCurrentWidget(searchList_);
  } else if (documents().empty()) {
    sidebarStack_->setCurrentWidget(emptyNotice_);
  } else {
    sidebarStack_->setCurrentWidget(documentList_);
  }
}

QWidget* LibraryView::sidebarContent() const { return sidebarStack_->currentWidget(); }

void LibraryView::rebuildHits() {
  const auto hits = appState_->searchLibrary(searchField_->text().toStdString(), documents());
  searchList_->clear();
  // Position i here belongs to row i of the hit list. The "No matches" row adds no entry, so
  // activateHit finds it out of range and does nothing.
  hitDocumentIDs_.clear();
  if (hits.empty()) {
    auto* item = new QListWidgetItem(searchList_);
    item->setFlags(Qt::NoItemFlags);
    auto* label = new QLabel(tr("No matches"));
    label->setObjectName("noMatches");
    label->setContentsMargins(6, 3, 6, 3);
    label->setFont(libraryui::font(libraryui::TextStyle::callout));
    libraryui::setForeground(label, ColorRole::secondary);
    // This row gets its height here, since the early return skips fitHitRows.
    item->setSizeHint(label->sizeHint());
    searchList_->setItemWidget(item, label);
    return;
  }
  for (const auto& hit : hits) {
    auto* item = new QListWidgetItem(searchList_);
    item->setData(Qt::UserRole, QString::fromStdString(hit.id()));
    QWidget* row = makeHitRow(hit);
    searchList_->setItemWidget(item, row);
    hitDocumentIDs_.push_back(hit.documentID);
  }
  fitHitRows();
}

// Each hit row as tall as its texts need at the list's width, so the
// snippet's last line is never cut; again whenever that width changes.
void LibraryView::fitHitRows() {
  const int width = searchList_->viewport()->width();
  for (int i = 0; i < searchList_->count(); ++i) {
    QListWidgetItem* item = searchList_->item(i);
    QWidget* row = searchList_->itemWidget(item);
    if (!row || !row->layout() || !row->layout()->hasHeightForWidth()) continue;
    item->setSizeHint(QSize(width, row->layout()->totalHeightForWidth(width)));
  }
}

bool LibraryView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == searchList_->viewport() && event->type() == QEvent::Resize) {
    const auto* resize = static_cast<QResizeEvent*>(event);
    // A change of height alone leaves the wrapping as it is, so the rows aren't measured again for
    // it.
    if (resize->size().width() != resize->oldSize().width()) fitHitRows();
  }
  return QWidget::eventFilter(watched, event);
}

void LibraryView::activateHit(int row) {
  if (row < 0 || row >= static_cast<int>(hitDocumentIDs_.size())) return;
  const UUID id = hitDocumentIDs_[static_cast<std::size_t>(row)];
  // Looks the hit up by ID in the present list, since hits are a snapshot. If the document has
  // gone, the selection becomes null and the drop page shows.
  const auto it = std::find_if(documents().begin(), documents().end(),
                               [&](const auto& document) { return document->id() == id; });
  setSelection(it == documents().end() ? nullptr : *it);
}

// --- Selection and detail pane ------------------------------------------------------

void LibraryView::setSelection(std::shared_ptr<LibraryDocument> document) {
  // Choosing the same document again changes nothing, so the open page isn't set up anew.
  if (document == selection_) return;
  selection_ = std::move(document);
  deleteAction_->setEnabled(selection_ != nullptr);
  syncListSelection();
  updateDetail();
}

void LibraryView::syncListSelection() {
  syncingSelection_ = true;
  const int row = selection_ ? documentModel_->rowOf(selection_.get()) : -1;
  if (row >= 0) {
    documentList_->selectionModel()->setCurrentIndex(documentModel_->index(row),
                                                     QItemSelectionModel::ClearAndSelect);
  } else {
    // Clears the current index as well as the highlight, so a later click on the same row counts
    // as a change and selects it.
    documentList_->selectionModel()->clear();
  }
  syncingSelection_ = false;
}

// Keeps one page in the pane: the document page while something is selected, else the drop page.
// Moving between documents reuses the existing page through setDocument.
void LibraryView::updateDetail() {
  auto* layout = detailPane_->layout();
  if (selection_) {
    if (dropView_) {
      layout->removeWidget(dropView_);
      dropView_->hide();
      // Deletion waits for the event loop, because this can run inside a signal from the page
      // itself. Hiding it first keeps it from showing until then.
      dropView_->deleteLater();
      dropView_ = nullptr;
    }
    if (detailView_) {
      detailView_->setDocument(selection_);
    } else {
      detailView_ = new DocumentDetailView(appState_, context_, selection_, hooks_.askContent,
                                           hooks_.summaryContent, detailPane_);
      layout->addWidget(detailView_);
    }
    return;
  }
  if (detailView_) {
    layout->removeWidget(detailView_);
    detailView_->hide();
    detailView_->deleteLater();
    detailView_ = nullptr;
  }
  if (!dropView_) {
    // A page made in the middle of a drag starts with the present drop state.
    dropView_ = new ImportDropView(dropTargeted_, detailPane_);
    connect(dropView_, &ImportDropView::showImporterRequested, this, [this] { showImporter(); });
    layout->addWidget(dropView_);
  }
}

// --- Deleting --------------------------------------------------------------------

void LibraryView::deleteDocuments(const std::vector<std::shared_ptr<LibraryDocument>>& documents) {
  // Work on a copy: the list may be this view's own derived list.
  const std::vector<std::shared_ptr<LibraryDocument>> batch = documents;
  const auto deleted = [&](const std::shared_ptr<LibraryDocument>& d) {
    return std::find(batch.begin(), batch.end(), d) != batch.end();
  };
  // A deleted selection passes to the book after it in the list, else the
  // one before, so the keyboard goes on from there.
  std::shared_ptr<LibraryDocument> successor;
  // In a list A, B, C, D with B selected, deleting B and C selects D, and deleting B, C and D
  // selects A. Deleting all four leaves no successor, and the drop page returns.
  if (selection_ && deleted(selection_)) {
    const auto& list = this->documents();
    const auto at = std::find(list.begin(), list.end(), selection_);
    const auto after = std::find_if(at, list.end(), [&](const auto& d) { return !deleted(d); });
    if (after != list.end()) {
      successor = *after;
    } else {
      // A reverse iterator made from `at` points to the element before it, so the search runs
      // backwards from the nearest neighbour.
      const auto before = std::find_if(std::make_reverse_iterator(at), list.rend(), [&](const auto& d) { return !deleted(d); });
      if (before != list.rend()) successor = *before;
    }
  }
  ++batchDepth_;
  for (const auto& document : batch) {
    appState_->cancelProcessing(document, context_);
    appState_->discardChatController(document->id());
    // Moves on before the record is removed, so the detail page doesn't show a removed document.
    // The successor is never part of the batch, so this happens at most once.
    if (selection_ == document) setSelection(successor);
    context_->remove(document);
  }
  if (--batchDepth_ == 0 && reloadPending_) {
    reloadPending_ = false;
    reloadDocuments();
  }
  context_->save();  // a failed save is ignored: the records are gone already
  appState_->invalidateSearchIndex();
}

// Positions become documents before anything is removed, since rows shift as documents go. With
// three documents, {3, 1, 3} sorts and thins to {1, 3}; 3 is out of range, so only the second
// document is deleted.
void LibraryView::deleteAt(std::vector<int> positions) {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<std::shared_ptr<LibraryDocument>> chosen;
  for (int position : positions) {
    if (position >= 0 && position < static_cast<int>(documents().size())) {
      chosen.push_back(documents()[static_cast<std::size_t>(position)]);
    }
  }
  deleteDocuments(chosen);
}

std::unique_ptr<QMenu> LibraryView::makeContextMenu(int row) {
  auto menu = std::make_unique<QMenu>(this);
  if (row < 0 || row >= static_cast<int>(documents().size())) return menu;
  const auto document = documents()[static_cast<std::size_t>(row)];
  auto* remove = menu->addAction(symbolIcon("trash", libraryui::color(ColorRole::red, palette()), 32, this),
                                 tr("Delete"));
  // Holds the document itself and not its row, so a reload while the menu is open can't redirect
  // the deletion to another one.
  connect(remove, &QAction::triggered, this, [this, document] { deleteDocuments({document}); });
  return menu;
}

// One failed document gives "Delete 1 failed document?", three give "Delete 3 failed documents?".
QString LibraryView::deleteFailedTitle() const {
  const auto n = failedDocuments().size();
  return "Delete " + QString::number(n) + " failed document" + (n == 1 ? "" : "s") + "?";
}

QString LibraryView::deleteFailedMessage() { return tr("The original files are not touched."); }

void LibraryView::confirmDeleteFailed() {
  const bool confirmed = hooks_.confirmDelete ? hooks_.confirmDelete(this, deleteFailedTitle(), deleteFailedMessage())
                                              : askWithMessageBox();
  // The failed documents are gathered after the answer, so one that failed while the question was
  // open is included, as its updated title said.
  if (confirmed) deleteDocuments(failedDocuments());
}

bool LibraryView::askWithMessageBox() {
  QMessageBox box(this);
  box.setIcon(QMessageBox::Warning);
  box.setText(deleteFailedTitle());
  box.setInformativeText(deleteFailedMessage());
  auto* destroy = box.addButton(tr("Delete"), QMessageBox::DestructiveRole);
  // Return keeps the documents: deleting takes a deliberate choice.
  QPushButton* cancel = box.addButton(tr("Cancel"), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  libraryui::widenMessageBox(box);
  // While the question is open its title follows the number of failed documents.
  deleteFailedBox_ = &box;
  box.exec();
  // The box lives on the stack, so the pointer must be cleared before updateDerived could use it
  // after the return.
  deleteFailedBox_ = nullptr;
  return box.clickedButton() == destroy;
}

// --- Importing ---------------------------------------------------------------------

void LibraryView::showImporter() {
  const auto files = hooks_.chooseFiles(this, importFolder());
  if (files.empty()) return;
  // Remembers the folder of the first chosen file as the start of the next dialog.
  lastImportFolder_ = QString::fromStdString(files.front().parent_path().string());
  appState_->importFiles(files, context_);
}

// The remembered folder may have been removed or unmounted since, so it is checked at each use,
// with the documents folder to fall back on.
QString LibraryView::importFolder() const {
  if (!lastImportFolder_.isEmpty() && QFileInfo(lastImportFolder_).isDir()) return lastImportFolder_;
  return libraryui::documentsFolder();
}

// Takes the usable part of a mixed drop: from a PDF, a picture and a web link, only the PDF is
// returned.
std::vector<std::filesystem::path> LibraryView::acceptedFiles(const QList<QUrl>& urls) {
  std::vector<std::filesystem::path> files;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const std::filesystem::path path(url.toLocalFile().toStdString());
    if (hasImportableExtension(path)) files.push_back(path);
  }
  return files;
}

// The state is kept even without a drop page, for updateDetail to hand to the next one.
void LibraryView::setDropTargeted(bool targeted) {
  dropTargeted_ = targeted;
  if (dropView_) dropView_->setDropTargeted(targeted);
}

// Looser than acceptedFiles, as it ignores the file type. A dragged text file is therefore
// accepted on entry, and dropEvent then ignores it.
bool LibraryView::carriesLocalFiles(const QMimeData* data) {
  if (!data || !data->hasUrls()) return false;
  const QList<QUrl> urls = data->urls();
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

void LibraryView::dragEnterEvent(QDragEnterEvent* event) {
  if (!carriesLocalFiles(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  setDropTargeted(true);
}

void LibraryView::dragMoveEvent(QDragMoveEvent* event) {
  if (carriesLocalFiles(event->mimeData())) event->acceptProposedAction();
}

void LibraryView::dragLeaveEvent(QDragLeaveEvent* event) {
  setDropTargeted(false);
  event->accept();
}

void LibraryView::dropEvent(QDropEvent* event) {
  // A drop isn't followed by a leave event, so the highlight has to be taken back here, whether or
  // not a file is accepted.
  setDropTargeted(false);
  const auto files = event->mimeData() ? acceptedFiles(event->mimeData()->urls()) : std::vector<std::filesystem::path>{};
  if (files.empty()) {
    event->ignore();
    return;
  }
  appState_->importFiles(files, context_);
  event->acceptProposedAction();
}

// --- Appearance ---------------------------------------------------------------------

void LibraryView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, as when a minimised window is restored.
  // Only a show made by the program counts, and each such show runs appeared() again.
  if (!event->spontaneous()) appeared();
}

void LibraryView::appeared() {
  appState_->markInterruptedDocuments(documents(), context_);
  const auto stored = appState_->store().defaults()->stringValue(kSelectedModelTierKey);
  if (!stored) {
    // Set even when no hook presents the setup, so the flag records that the setup is due.
    showingModelSetup_ = true;
    if (hooks_.presentModelSetup) hooks_.presentModelSetup(this);
  }
}

}  // namespace sorvan
