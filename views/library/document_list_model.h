// The library list's model: one row per record, in the order the window
// gives, with what a row shows (title, status line, its colour, whether the
// activity indicator turns) as item data.
#pragma once

#include <QAbstractListModel>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "library/library_document.h"

namespace sorvan {

class AppState;

// Main thread only. Follows each record's changes and the application state's
// progress entries: a change of one record reports its row alone
// (dataChanged), and setDocuments() inserts and removes only the rows of
// records that came or went.
class DocumentListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    // The title (also the display role), the status line shown under it and
    // its colour (a libraryui::ColorRole as int).
    TitleRole = Qt::UserRole + 1,
    StatusTextRole,
    StatusColorRole,
    // Whether the record is being read or summarised (the line then turns an
    // activity indicator before the progress text).
    ProcessingRole,
    // The record's format (a DocumentFormat as int), for the tile.
    FormatRole,
  };

  explicit DocumentListModel(AppState* appState, QObject* parent = nullptr);

  const std::vector<std::shared_ptr<LibraryDocument>>& documents() const { return documents_; }
  // Brings the rows to `fresh`: rows of records no longer there are removed
  // (one removal per run of adjacent rows), new records are inserted (one
  // insertion per run), every other row stays as it is. A change of order
  // among the kept records resets the model.
  void setDocuments(std::vector<std::shared_ptr<LibraryDocument>> fresh);
  // The row of a record, -1 when it is not listed.
  int rowOf(const LibraryDocument* document) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // The model's own roles by name ("rowTitle", "rowStatus"), on top of Qt's.
  QHash<int, QByteArray> roleNames() const override;

 signals:
  // A listed record changed one of its properties (after its row was reported).
  void documentChanged(sorvan::LibraryDocument::Property property);

 private:
  struct Follow {
    QMetaObject::Connection connection;
    // The record's hasOutdatedSummary(), decoded once per stored summary.
    std::optional<bool> outdatedSummary;
  };

  void follow(const std::shared_ptr<LibraryDocument>& document);
  void unfollow(const LibraryDocument* document);
  void rowChanged(int row);
  bool outdatedSummary(const LibraryDocument& document) const;

  AppState* appState_;
  std::vector<std::shared_ptr<LibraryDocument>> documents_;
  mutable std::unordered_map<const LibraryDocument*, Follow> follows_;
};

}  // namespace sorvan
