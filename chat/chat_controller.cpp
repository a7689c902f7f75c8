#include "chat/chat_controller.h"

#include <QTimer>

namespace sorvan {

struct ChatController::Preparation {};
struct ChatController::AnswerRun {};

ChatController::ChatController(std::shared_ptr<TextGenerator> summarizer, ModelStore store,
                               std::shared_ptr<LibraryDocument> document, LibraryStore* context, QObject* parent)
    : QObject(parent),
      summarizer_(std::move(summarizer)),
      store_(std::move(store)),
      document_(std::move(document)),
      context_(context) {
  if (document_) turns_ = document_->chatHistory();
}

ChatController::~ChatController() = default;

void ChatController::setTurns(std::vector<ChatTurn> turns) {
  if (turns_ == turns) return;
  turns_ = std::move(turns);
  emit turnsChanged();
}

void ChatController::prepare(std::function<void()> done) {
  if (done) done();
}
void ChatController::setActivity(Activity) {}
void ChatController::refreshCutOffFlag() {}
void ChatController::send(const std::string&) {}
void ChatController::continueAnswer() {}
void ChatController::clearConversation() {}
void ChatController::appendToPendingReply(const std::string&) {}

}  // namespace sorvan
