// The "Ask" page of one document: fetches the document's chat controller from
// the application state, starts its preparation and shows the conversation.
#pragma once

#include <memory>

#include <QWidget>

#include "chat/chat_controller.h"
#include "core/clock.h"
#include "library/library_document.h"
#include "library/library_store.h"

class QStackedLayout;

namespace sorvan {

class AppState;
class ChatConversationView;

// Main thread only. Shows "Opening…" until it comes on screen and has taken
// the document's controller from the application state's cache; from then on
// the conversation view shows the controller's state. The controller is kept
// while the view exists.
class ChatView : public QWidget {
  Q_OBJECT

 public:
  // `appState` and `context` must outlive the view. `clock` (not owned) times
  // the activity indicator; the system clock when null.
  ChatView(AppState* appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
           const Clock* clock = nullptr, QWidget* parent = nullptr);
  ~ChatView() override;

  // Shows another document: its controller replaces the current one.
  void setDocument(std::shared_ptr<LibraryDocument> document);
  const std::shared_ptr<LibraryDocument>& document() const { return document_; }
  // Null until the view has come on screen.
  const std::shared_ptr<ChatController>& controller() const { return controller_; }
  ChatConversationView* conversation() const { return conversation_; }
  bool isOpening() const { return conversation_ == nullptr; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleTask();
  void runTask();

  AppState* appState_;
  LibraryStore* context_;
  std::shared_ptr<LibraryDocument> document_;
  const Clock* clock_;
  std::shared_ptr<ChatController> controller_;
  // The document id the last task ran for.
  std::optional<UUID> taskKey_;
  bool taskScheduled_ = false;

  QStackedLayout* pages_ = nullptr;
  QWidget* opening_ = nullptr;
  ChatConversationView* conversation_ = nullptr;
};

}  // namespace sorvan
