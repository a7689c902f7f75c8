// One row of the library list: a format tile, the document's title and a
// status line with live progress while the document is processed.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "library/library_document.h"
#include "summarize/summarization_progress.h"
#include "views/library/library_style.h"

class QLabel;

namespace sorvan {

class AppState;

namespace libraryui {
class ActivityIndicator;
class ElidedLabel;
}  // namespace libraryui

// Main thread only. Keeps no state of its own but whether the stored summary
// is outdated (decoded again when it changes): it redraws from the record and
// the application state's progress entry whenever either changes.
class DocumentRow : public QWidget {
  Q_OBJECT

 public:
  DocumentRow(AppState* appState, std::shared_ptr<LibraryDocument> document, QWidget* parent = nullptr);

  const std::shared_ptr<LibraryDocument>& document() const { return document_; }

  // The status line while the record is processing.
  QString progressText() const;
  // The status line otherwise.
  QString subtitle() const;
  libraryui::ColorRole subtitleColor() const;

  // A selected row draws its texts in the palette's highlighted-text colour,
  // readable on the selection; the list sets this as its selection changes.
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  // The colour the status line is drawn in right now.
  QColor statusLineColor() const;

  // What the row shows right now.
  QString titleText() const;
  QString statusLineText() const;
  bool showsActivityIndicator() const;

  // The same values from a record and its progress entry (null when none).
  static std::string progressText(const LibraryDocument& document, const SummarizationProgress* progress);
  static std::string subtitle(const LibraryDocument& document);
  static libraryui::ColorRole subtitleColor(const LibraryDocument& document);
  // The same with the record's hasOutdatedSummary() given (it decodes the summary).
  static std::string subtitle(const LibraryDocument& document, bool outdatedSummary);
  static libraryui::ColorRole subtitleColor(const LibraryDocument& document, bool outdatedSummary);
  static QColor tileColor(DocumentFormat format);
  static std::string_view tileSymbol(DocumentFormat format);

 private:
  void refresh();
  const SummarizationProgress* progressEntry() const;
  // The record's hasOutdatedSummary(), decoded once per stored summary.
  bool outdatedSummary() const;

  AppState* appState_;
  std::shared_ptr<LibraryDocument> document_;
  QWidget* tile_;
  libraryui::ElidedLabel* title_;
  libraryui::ActivityIndicator* indicator_;
  libraryui::ElidedLabel* status_;
  mutable std::optional<bool> outdatedSummary_;
  bool selected_ = false;
};

}  // namespace sorvan
