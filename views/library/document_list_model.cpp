/*
 * Holds the rows of a flat list and turns changes in the records into the smallest model signals
 * that cover them. setDocuments() compares the old list with the new one and removes, then
 * inserts, runs of rows, or resets the model when kept records have changed places. Each listed
 * record has an entry in follows_, made by follow() and dropped by unfollow(), with its signal
 * connection and a remembered answer on whether its summary is outdated. data() reads the records
 * afresh on each call, so a row signal is enough to bring a view up to date.
 */
#include "views/library/document_list_model.h"

#include <algorithm>

#include "app/app_state.h"
#include "views/library/document_row.h"

namespace sorvan {

namespace {

// The properties a row shows; changes of the others (chat, texts, counts)
// leave it as it is.
bool shownOnRow(LibraryDocument::Property property) {
  using P = LibraryDocument::Property;
  switch (property) {
    case P::title:
    case P::author:
    case P::formatRaw:
    case P::statusRaw:
    case P::wasInterrupted:
    case P::summaryJSON:
      return true;
    default:
      return false;
  }
}

}  // namespace

DocumentListModel::DocumentListModel(AppState* appState, QObject* parent)
    : QAbstractListModel(parent), appState_(appState) {
  connect(appState_, &AppState::progressByDocumentChanged, this, [this](const UUID& id) {
    // Progress is keyed by id, not by record, hence the search; progress of a document that is not
    // listed is ignored.
    const auto it = std::find_if(documents_.begin(), documents_.end(),
                                 [&](const auto& document) { return document->id() == id; });
    if (it != documents_.end()) rowChanged(static_cast<int>(it - documents_.begin()));
  });
}

void DocumentListModel::setDocuments(std::vector<std::shared_ptr<LibraryDocument>> fresh) {
  // Records are matched by address, not by id. The caller lists each record once, as follows_
  // holds one entry per address.
  std::unordered_map<const LibraryDocument*, std::size_t> freshPositions;
  freshPositions.reserve(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) freshPositions.emplace(fresh[i].get(), i);
  const auto listed = [&](int row) { return freshPositions.count(documents_[static_cast<std::size_t>(row)].get()) != 0; };

  // Removals, last run first so the rows before it keep their numbers.
  for (int last = static_cast<int>(documents_.size()) - 1; last >= 0;) {
    if (listed(last)) {
      --last;
      continue;
    }
    // With rows A B C D and fresh A D, last stops at 2 and first moves down to 1, so B and C go in
    // one removal.
    int first = last;
    while (first > 0 && !listed(first - 1)) --first;
    beginRemoveRows({}, first, last);
    // Done before the erase, which may release the last owner of a record: its address must not
    // stay behind as a key in follows_.
    for (int row = first; row <= last; ++row) unfollow(documents_[static_cast<std::size_t>(row)].get());
    documents_.erase(documents_.begin() + first, documents_.begin() + last + 1);
    endRemoveRows();
    last = first - 1;
  }

  // at() finds every key here, since the removals above left only records that are in fresh.
  const bool sameOrder = std::is_sorted(documents_.begin(), documents_.end(), [&](const auto& a, const auto& b) {
    return freshPositions.at(a.get()) < freshPositions.at(b.get());
  });
  if (!sameOrder) {
    beginResetModel();
    for (const auto& document : documents_) unfollow(document.get());
    // The move empties fresh, so this branch has to return before the insertion loop.
    documents_ = std::move(fresh);
    for (const auto& document : documents_) follow(document);
    endResetModel();
    return;
  }

  // Insertions: the kept records are in order, so a run of new records ends
  // at the next kept one.
  for (std::size_t i = 0; i < fresh.size();) {
    // Rows before i already equal fresh. With A D kept and fresh A B C D, i stops at 1, end
    // reaches 3, and B and C go in as rows 1 to 2.
    if (i < documents_.size() && documents_[i] == fresh[i]) {
      ++i;
      continue;
    }
    // Null once the kept records are used up; the run then takes in the rest of fresh.
    const LibraryDocument* nextKept = i < documents_.size() ? documents_[i].get() : nullptr;
    std::size_t end = i;
    while (end < fresh.size() && fresh[end].get() != nextKept) ++end;
    beginInsertRows({}, static_cast<int>(i), static_cast<int>(end) - 1);
    documents_.insert(documents_.begin() + static_cast<std::ptrdiff_t>(i), fresh.begin() + static_cast<std::ptrdiff_t>(i),
                      fresh.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::size_t k = i; k < end; ++k) follow(documents_[k]);
    endInsertRows();
    i = end;
  }
}

void DocumentListModel::follow(const std::shared_ptr<LibraryDocument>& document) {
  // The lambda captures the bare pointer, so the connection does not keep the record alive.
  const LibraryDocument* record = document.get();
  Follow entry;
  entry.connection = connect(record, &LibraryDocument::changed, this, [this, record](LibraryDocument::Property property) {
    // Forgotten before the row is reported, because a view may call data() from within dataChanged
    // and would get the old answer.
    if (property == LibraryDocument::Property::summaryJSON) {
      if (const auto it = follows_.find(record); it != follows_.end()) it->second.outdatedSummary.reset();
    }
    if (shownOnRow(property)) rowChanged(rowOf(record));
    emit documentChanged(property);
  });
  follows_[record] = std::move(entry);
}

void DocumentListModel::unfollow(const LibraryDocument* document) {
  const auto it = follows_.find(document);
  if (it == follows_.end()) return;
  disconnect(it->second.connection);
  follows_.erase(it);
}

int DocumentListModel::rowOf(const LibraryDocument* document) const {
  const auto it = std::find_if(documents_.begin(), documents_.end(),
                               [&](const auto& listed) { return listed.get() == document; });
  return it == documents_.end() ? -1 : static_cast<int>(it - documents_.begin());
}

void DocumentListModel::rowChanged(int row) {
  if (row < 0) return;
  const QModelIndex changed = index(row);
  emit dataChanged(changed, changed);
}

// Fills the remembered answer on first use, from a const method, which is why follows_ is mutable.
// A record that is not followed is asked anew each time.
bool DocumentListModel::outdatedSummary(const LibraryDocument& document) const {
  if (document.status() != LibraryDocument::Status::complete) return false;  // not shown
  const auto it = follows_.find(&document);
  if (it == follows_.end()) return document.hasOutdatedSummary();
  if (!it->second.outdatedSummary) it->second.outdatedSummary = document.hasOutdatedSummary();
  return *it->second.outdatedSummary;
}

int DocumentListModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent has none to count.
  return parent.isValid() ? 0 : static_cast<int>(documents_.size());
}

QVariant DocumentListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(documents_.size())) return {};
  const LibraryDocument& document = *documents_[static_cast<std::size_t>(index.row())];
  const auto statusText = [&] {
    if (document.isProcessing()) {
      const auto& table = appState_->progressByDocument();
      const auto it = table.find(document.id());
      // Null when there is no progress entry yet; the text then does without a count.
      return QString::fromStdString(DocumentRow::progressText(document, it == table.end() ? nullptr : &it->second));
    }
    return QString::fromStdString(DocumentRow::subtitle(document, outdatedSummary(document)));
  };
  switch (role) {
    case Qt::DisplayRole:
    case TitleRole:
      return QString::fromStdString(document.title());
    case StatusTextRole:
      return statusText();
    case StatusColorRole:
      return static_cast<int>(DocumentRow::subtitleColor(document, outdatedSummary(document)));
    case ProcessingRole:
      return document.isProcessing();
    case FormatRole:
      return static_cast<int>(document.format());
    case Qt::AccessibleTextRole:
      return QString::fromStdString(document.title()) + ", " + statusText();
    default:
      return {};
  }
}

QHash<int, QByteArray> DocumentListModel::roleNames() const {
  auto names = QAbstractListModel::roleNames();
  names.insert(TitleRole, "rowTitle");
  names.insert(StatusTextRole, "rowStatus");
  return names;
}

}  // namespace sorvan
