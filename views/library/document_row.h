// One row of the library list, drawn by the list's delegate: a format tile,
// the document's title and a status line with live progress while the
// document is processed.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStyledItemDelegate>

#include <string>
#include <string_view>

#include "library/library_document.h"
#include "summarize/summarization_progress.h"
#include "views/library/library_style.h"

class QAbstractItemView;
class QTimer;

namespace sorvan {

// Main thread only. Draws the rows of a list over a DocumentListModel; keeps
// no state but the turn of the activity indicators, which it animates (only
// the visible rows of processing records are redrawn, and only while one is
// on screen).
class DocumentRow : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit DocumentRow(QAbstractItemView* view);

  // What a row shows. A selected row draws its texts and indicator in the
  // palette's highlighted-text colour, readable on the selection.
  struct Look {
    QString title;
    QString statusLine;
    QColor titleColor;
    QColor statusColor;
    QColor indicatorColor;
    bool activityIndicator = false;
    DocumentFormat format = DocumentFormat::pdf;
    bool selected = false;
  };
  static Look look(const QModelIndex& index, const QPalette& palette, bool selected);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Whether the activity indicators are turning (a processing row is on screen).
  bool turnsIndicators() const;

  // The status line while the record is processing, from a record and its
  // progress entry (null when none).
  static std::string progressText(const LibraryDocument& document, const SummarizationProgress* progress);
  // The status line otherwise, and its colour.
  static std::string subtitle(const LibraryDocument& document);
  static libraryui::ColorRole subtitleColor(const LibraryDocument& document);
  // The same with the record's hasOutdatedSummary() given (it decodes the summary).
  static std::string subtitle(const LibraryDocument& document, bool outdatedSummary);
  static libraryui::ColorRole subtitleColor(const LibraryDocument& document, bool outdatedSummary);
  static QColor tileColor(DocumentFormat format);
  static std::string_view tileSymbol(DocumentFormat format);

 private:
  void turnIndicators();

  QAbstractItemView* view_;
  QTimer* spinner_;
  int angle_ = 0;
  QFont titleFont_;
  QFont statusFont_;
};

}  // namespace sorvan
