#include "views/library/document_detail_view.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "app/app_state.h"
#include "views/library/library_style.h"
#include "views/library/processing_view.h"
#include "views/library/summary_view.h"
#include "views/library/text_style.h"
#include "views/library/unavailable_page.h"

namespace sorvan {

namespace {

using Status = LibraryDocument::Status;

// A summary whose new processing failed or was cancelled stays readable:
// the book stays complete with the reason on it, and the page shows the
// summary with the reason in a note above. A record an earlier version left
// failed with its summary is shown the same way (unless it asks for text
// recognition, which has its own page).
bool keepsPreviousSummary(const LibraryDocument& d) {
  switch (d.status()) {
    case Status::complete:
      return d.errorMessage().has_value() && d.summary().has_value();
    case Status::failed:
      return !d.requiresOCR() && d.summary().has_value();
    default:
      return false;
  }
}

// One half of the Summary/Ask control, painted so the selected half is plain
// in any palette: the selection fill with its text against the button colour
// with the button text, both within one rounded outline.
class SegmentButton : public QToolButton {
 public:
  SegmentButton(bool leading, QWidget* parent) : QToolButton(parent), leading_(leading) {
    libraryui::setPaintsOwnFocusRing(this);
  }

 protected:
  // Return and Enter choose the focused half too, as Space does; the arrow
  // keys move to the other half and choose it.
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !event->isAutoRepeat()) {
      click();
      return;
    }
    if (key == Qt::Key_Left || key == Qt::Key_Right) {
      const bool toLeading = (key == Qt::Key_Left) != (layoutDirection() == Qt::RightToLeft);
      for (auto* half : parentWidget()->findChildren<SegmentButton*>(Qt::FindDirectChildrenOnly)) {
        if (half != this && half->leading_ == toLeading) {
          half->setFocus(Qt::OtherFocusReason);
          half->click();
        }
      }
      return;
    }
    QToolButton::keyPressEvent(event);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& p = palette();
    constexpr double kRadius = 6;
    // The rounded corners on the outer side only: the shape runs on past
    // the inner edge, where the other half takes over.
    QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (leading_) {
      shape.setRight(shape.right() + 2 * kRadius);
    } else {
      shape.setLeft(shape.left() - 2 * kRadius);
    }
    painter.setClipRect(rect());
    painter.setPen(QPen(p.color(QPalette::Mid), 1));
    painter.setBrush(isChecked() ? selectionFill(p) : p.color(QPalette::Button));
    painter.drawRoundedRect(shape, kRadius, kRadius);
    painter.setPen(isChecked() ? p.color(QPalette::Active, QPalette::HighlightedText) : p.color(QPalette::ButtonText));
    QFont f = font();
    if (isChecked()) f.setWeight(QFont::DemiBold);
    painter.setFont(f);
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    if (libraryui::showsKeyboardFocus(this)) libraryui::paintFocusRing(painter, QRectF(rect()).adjusted(1, 1, -1, -1), kRadius - 1, p);
  }

 private:
  bool leading_;
};

QToolButton* makeSegment(const QString& title, bool leading, QWidget* parent) {
  auto* button = new SegmentButton(leading, parent);
  button->setText(title);
  button->setCheckable(true);
  button->setAutoRaise(false);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return button;
}

}  // namespace

DocumentDetailView::DocumentDetailView(AppState* appState, LibraryStore* context,
                                       std::shared_ptr<LibraryDocument> document, ContentFactory askContent,
                                       ContentFactory summaryContent, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      context_(context),
      askContent_(std::move(askContent)),
      summaryContent_(std::move(summaryContent)),
      picker_(new QWidget(this)),
      summaryButton_(makeSegment(modeTitle(Mode::summary), true, picker_)),
      askButton_(makeSegment(modeTitle(Mode::ask), false, picker_)),
      layout_(new QVBoxLayout(this)) {
  setObjectName("documentDetailView");
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);

  // The segmented mode picker, centred above the content.
  picker_->setObjectName("modePicker");
  picker_->setAccessibleName(tr("Mode"));
  picker_->setToolTip(tr("Mode"));
  picker_->setFixedWidth(180);
  auto* segments = new QHBoxLayout(picker_);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  segments->addWidget(summaryButton_);
  segments->addWidget(askButton_);
  // Not an exclusive button group: Tab would then stop at the chosen half
  // only. Each half is a Tab stop of its own; the view keeps one checked.
  summaryButton_->setChecked(true);
  connect(summaryButton_, &QAbstractButton::clicked, this, [this] { setMode(Mode::summary); });
  connect(askButton_, &QAbstractButton::clicked, this, [this] { setMode(Mode::ask); });
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 8, 0, 8);
  bar->addStretch();
  bar->addWidget(picker_);
  bar->addStretch();
  layout_->addLayout(bar);
  picker_->hide();

  auto* frame = new QFrame(this);
  frame->setObjectName("failureNote");
  frame->setFrameShape(QFrame::StyledPanel);
  failureNote_ = frame;
  auto* note = new QHBoxLayout(failureNote_);
  note->setContentsMargins(12, 6, 12, 6);
  failureNoteText_ = new QLabel(failureNote_);
  failureNoteText_->setObjectName("failureNoteText");
  failureNoteText_->setTextFormat(Qt::PlainText);
  failureNoteText_->setWordWrap(true);
  auto* retry = new QPushButton(tr("Try Again"), failureNote_);
  connect(retry, &QPushButton::clicked, this, [this] { appState_->resumeProcessing(document_, context_); });
  note->addWidget(failureNoteText_, 1);
  note->addWidget(retry);
  layout_->addWidget(failureNote_);
  failureNote_->hide();

  setDocument(std::move(document));
}

// A click on the checked half unchecks it; this checks it again.
void DocumentDetailView::showModeChecked(Mode mode) {
  summaryButton_->setChecked(mode == Mode::summary);
  askButton_->setChecked(mode == Mode::ask);
}

QString DocumentDetailView::modeTitle(Mode mode) { return mode == Mode::summary ? "Summary" : "Ask"; }

QAbstractButton* DocumentDetailView::modeButton(Mode mode) const {
  return mode == Mode::summary ? summaryButton_ : askButton_;
}

void DocumentDetailView::setDocument(std::shared_ptr<LibraryDocument> document) {
  // The summary-or-chat content watches the document's id: when it stays on
  // screen for another document, the mode returns to the summary. Passing
  // through any other page leaves the mode alone.
  const auto showsContent = [](const LibraryDocument& d) {
    return (d.status() == Status::complete && d.summary().has_value()) || keepsPreviousSummary(d);
  };
  const bool contentShown = current_ && (page_ == Page::summary || page_ == Page::ask);
  const bool otherDocument = document_ && document && document_->id() != document->id();
  if (contentShown && otherDocument && showsContent(*document)) mode_ = Mode::summary;
  if (document_ != document) {
    disconnect(documentConnection_);
    document_ = std::move(document);
    documentConnection_ = connect(document_.get(), &LibraryDocument::changed, this, [this] { refresh(); });
    // A new document always gets fresh content, even when the kind of page stays.
    freshPage_ = true;
  }
  refresh();
}

void DocumentDetailView::setMode(Mode mode) {
  showModeChecked(mode);
  if (mode == mode_) return;
  mode_ = mode;
  refresh();
}

DocumentDetailView::Choice DocumentDetailView::choosePage() const {
  const LibraryDocument& d = *document_;
  switch (d.status()) {
    case Status::reading:
    case Status::summarizing:
      return {Page::processing, {}};
    case Status::complete:
      if (!d.summary()) return {Page::failure, "The summary is missing. Try regenerating it."};
      return {mode_ == Mode::summary ? Page::summary : Page::ask, {}};
    case Status::failed:
      break;
  }
  if (keepsPreviousSummary(d)) return {mode_ == Mode::summary ? Page::summary : Page::ask, {}};
  if (d.requiresOCR()) return {Page::scan, {}};
  if (d.wasInterrupted()) {
    return {Page::interrupted,
            d.errorMessage() ? QString::fromStdString(*d.errorMessage())
                             : QString("Sorvan quit while this was being summarized. Finished sections were saved.")};
  }
  return {Page::failure, d.errorMessage() ? QString::fromStdString(*d.errorMessage()) : QString("Something went wrong.")};
}

void DocumentDetailView::refresh() {
  const LibraryDocument& d = *document_;
  failureNoteShown_ = keepsPreviousSummary(d);
  if (failureNoteShown_) {
    failureNoteText_->setText(d.errorMessage() ? QString::fromStdString(*d.errorMessage())
                                               : QString("Something went wrong."));
  }
  failureNote_->setVisible(failureNoteShown_);
  const Choice choice = choosePage();
  if (current_ && !freshPage_ && choice.page == page_ && choice.message == message_) return;
  showPage(choice);
}

void DocumentDetailView::showPage(const Choice& choice) {
  // Where the keyboard is, when that goes away with the old page (or with the
  // mode control, which only the summary and the chat have).
  QWidget* focus = QApplication::focusWidget();
  const bool pickerShown = choice.page == Page::summary || choice.page == Page::ask;
  const bool focusLeaves =
      focus && ((current_ && (focus == current_ || current_->isAncestorOf(focus))) ||
                (!pickerShown && picker_->isAncestorOf(focus)));
  const QString focusName = focus ? focus->objectName() : QString();
  QWidget* old = current_;
  freshPage_ = false;
  page_ = choice.page;
  message_ = choice.message;
  pickerShown_ = pickerShown;
  showModeChecked(mode_);
  current_ = makePage(choice);
  layout_->addWidget(current_, 1);
  current_->show();
  // The keyboard goes to the new page before the old one goes, or Qt would
  // pass it on to the window's next control (Import, round the end). A
  // control the new page lacks is looked for again on the page after it:
  // the Rewrite button after the progress of a rewrite.
  if (focusLeaves) {
    const QStringList wanted{focusName, focusNameBefore_};
    QWidget* chosen = focusOnPage(current_, wanted);
    if (!chosen->objectName().isEmpty() && wanted.contains(chosen->objectName())) {
      focusNameBefore_.clear();
    } else if (focusNameBefore_.isEmpty()) {
      focusNameBefore_ = focusName;
    }
  } else {
    focusNameBefore_.clear();
  }
  if (old) {
    // Deferred: the page may be the sender of the click that led here.
    old->hide();
    old->deleteLater();
  }
  picker_->setVisible(pickerShown_);
}

// Focuses the control of `page` with the first of `names` that one has (the
// same control of a page made again), else the page's first control that
// Tab reaches, else the page itself; returns it.
QWidget* DocumentDetailView::focusOnPage(QWidget* page, const QStringList& names) {
  std::vector<QWidget*> controls;
  for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain()) {
    if (page->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(page) && w->isEnabled()) {
      controls.push_back(w);
    }
  }
  QWidget* chosen = controls.empty() ? page : controls.front();
  for (const QString& name : names) {
    const auto named = std::find_if(controls.begin(), controls.end(),
                                    [&](QWidget* w) { return !name.isEmpty() && w->objectName() == name; });
    if (named != controls.end()) {
      chosen = *named;
      break;
    }
  }
  chosen->setFocus(Qt::OtherFocusReason);
  return chosen;
}

QWidget* DocumentDetailView::makePage(const Choice& choice) {
  const auto resume = [this] { appState_->resumeProcessing(document_, context_); };
  switch (choice.page) {
    case Page::processing:
      return new ProcessingView(appState_, context_, document_, this);
    case Page::interrupted: {
      auto* page = new UnavailablePage(tr("Summarizing Was Interrupted"), "pause.circle", choice.message,
                                       tr("Resume"), this);
      connect(page, &UnavailablePage::buttonClicked, this, resume);
      return page;
    }
    case Page::scan: {
      auto* page = new UnavailablePage(
          tr("This PDF Is a Scan"), "doc.viewfinder",
          tr("There's no text layer to read. Sorvan can recognize the text from the page images, which takes "
             "about a second per page and runs entirely on this computer."),
          tr("Run Text Recognition"), this);
      connect(page, &UnavailablePage::buttonClicked, this,
              [this] { appState_->runTextRecognition(document_, context_); });
      return page;
    }
    case Page::failure: {
      auto* page = new UnavailablePage(tr("Couldn't Summarize"), "exclamationmark.triangle", choice.message,
                                       tr("Try Again"), this);
      connect(page, &UnavailablePage::buttonClicked, this, resume);
      return page;
    }
    case Page::summary:
      if (summaryContent_) return summaryContent_(document_, this);
      return new SummaryView(*appState_, context_, document_, this);
    case Page::ask:
      if (askContent_) return askContent_(document_, this);
      return new QWidget(this);
  }
  return new QWidget(this);
}

}  // namespace sorvan
