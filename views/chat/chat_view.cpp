/*
 * Shows a waiting page first, then swaps in a conversation view for the current document. Showing
 * the view or changing its document schedules a task on the event loop; the task fetches the
 * controller, replaces the previous conversation and starts preparation. The id of the last
 * document handled prevents the same conversation from being built twice.
 */
#include "views/chat/chat_view.h"

#include <QLabel>
#include <QProgressBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_state.h"
#include "views/chat/chat_conversation_view.h"
#include "views/chat/chat_style.h"

namespace sorvan {

namespace cs = chatstyle;

ChatView::ChatView(AppState* appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
                   const Clock* clock, QWidget* parent)
    : QWidget(parent), appState_(appState), context_(context), document_(std::move(document)), clock_(clock) {
  pages_ = new QStackedLayout(this);
  opening_ = new QWidget(this);
  opening_->setObjectName("opening");
  auto* column = new QVBoxLayout(opening_);
  column->setSpacing(12);
  column->addStretch(1);
  auto* spinner = new QProgressBar(opening_);
  // An empty range makes the bar a busy indicator with no measurable progress.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(120);
  column->addWidget(spinner, 0, Qt::AlignHCenter);
  column->addWidget(cs::makeLabel(tr("Opening\u2026"), cs::TextStyle::body, cs::secondary(this), opening_, false), 0,
                    Qt::AlignHCenter);
  column->addStretch(1);
  pages_->addWidget(opening_);
}

ChatView::~ChatView() = default;

void ChatView::setDocument(std::shared_ptr<LibraryDocument> document) {
  document_ = std::move(document);
  // A hidden view only remembers the document; showEvent schedules the work later.
  if (isVisible()) scheduleTask();
}

void ChatView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  scheduleTask();
}

void ChatView::scheduleTask() {
  // The task runs once per document id, after the view has come on screen.
  if (taskScheduled_ || (taskKey_ && document_ && *taskKey_ == document_->id())) return;
  taskScheduled_ = true;
  // A zero timer fires once control is back in the event loop, and not at all if this view is
  // destroyed first.
  QTimer::singleShot(0, this, &ChatView::runTask);
}

void ChatView::runTask() {
  taskScheduled_ = false;
  // Checked again because the document may have changed since scheduling: switching from A to B
  // and back to A before the timer fires leaves nothing to do.
  if (!document_ || (taskKey_ && *taskKey_ == document_->id())) return;
  taskKey_ = document_->id();
  controller_ = appState_->chatController(document_, context_);
  auto* next = new ChatConversationView(controller_, clock_, this);
  pages_->addWidget(next);
  pages_->setCurrentWidget(next);
  // The new page is already current here, so removing the old one does not bring the waiting page
  // back.
  if (conversation_ != nullptr) {
    pages_->removeWidget(conversation_);
    conversation_->deleteLater();
  }
  conversation_ = next;
  // Returns at once for a controller that is prepared or has failed.
  controller_->prepare();
}

}  // namespace sorvan
