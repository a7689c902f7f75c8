// The page of one library document: its progress, one of three failure
// pages, or for a finished document its summary or its chat, switched by a
// two-segment mode picker. A summary whose new processing failed is still
// shown, with the failure in a note above it.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

#include "library/library_document.h"

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace sorvan {

class AppState;
class LibraryStore;

// Main thread only. Holds no data but the chosen mode; the page follows the
// record's observed changes and rebuilds its content only when the kind of
// page (or what a failure page says) changes.
class DocumentDetailView : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { summary, ask };
  // Which page is on screen.
  enum class Page { processing, interrupted, scan, failure, summary, ask };

  // Makes the content widget for a document (the summary or the chat); the
  // page owns what it returns.
  using ContentFactory = std::function<QWidget*(const std::shared_ptr<LibraryDocument>& document, QWidget* parent)>;

  // `askContent` makes the chat shown in the "Ask" mode; `summaryContent`
  // makes the summary (when empty, the summary view of this module).
  DocumentDetailView(AppState* appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
                     ContentFactory askContent, ContentFactory summaryContent = {}, QWidget* parent = nullptr);

  const std::shared_ptr<LibraryDocument>& document() const { return document_; }
  // Shows another document. The mode returns to the summary when the
  // summary or chat of a different document was on screen.
  void setDocument(std::shared_ptr<LibraryDocument> document);

  Mode mode() const { return mode_; }
  void setMode(Mode mode);
  Page page() const { return page_; }
  // The widget of the current page (a ProcessingView, an UnavailablePage, or
  // the summary or chat content).
  QWidget* currentPage() const { return current_; }
  // Null unless the summary or the chat is shown.
  QWidget* modePicker() const { return pickerShown_ ? picker_ : nullptr; }
  QAbstractButton* modeButton(Mode mode) const;
  // The note above a previous summary whose new processing failed: the
  // error and a Try Again button. Null unless it is shown.
  QWidget* failureNote() const { return failureNoteShown_ ? failureNote_ : nullptr; }

  static QString modeTitle(Mode mode);

 private:
  struct Choice {
    Page page;
    QString message;  // what a failure or interrupted page says
  };
  Choice choosePage() const;
  void refresh();
  void showModeChecked(Mode mode);
  void showPage(const Choice& choice);
  QWidget* focusOnPage(QWidget* page, const QStringList& names);
  QWidget* makePage(const Choice& choice);

  AppState* appState_;
  LibraryStore* context_;
  std::shared_ptr<LibraryDocument> document_;
  ContentFactory askContent_;
  ContentFactory summaryContent_;
  Mode mode_ = Mode::summary;
  Page page_ = Page::processing;
  QString message_;
  QWidget* current_ = nullptr;
  bool freshPage_ = false;  // the next refresh makes a new page whatever it shows
  // The control that had the keyboard focus on a page before the current
  // one, when the current one has no control of that name.
  QString focusNameBefore_;
  QWidget* picker_;
  QAbstractButton* summaryButton_;
  QAbstractButton* askButton_;
  bool pickerShown_ = false;
  QWidget* failureNote_ = nullptr;
  QLabel* failureNoteText_ = nullptr;
  bool failureNoteShown_ = false;
  QVBoxLayout* layout_;
  QMetaObject::Connection documentConnection_;
};

}  // namespace sorvan
