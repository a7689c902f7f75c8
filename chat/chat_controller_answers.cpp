// Asking, streaming and continuing of ChatController.
#include <QTimer>

#include <algorithm>

#include "chat/chat_controller.h"
#include "chat/chat_engine.h"
#include "chat/chat_reply.h"
#include "chat/main_thread.h"
#include "core/text.h"

namespace sorvan {

// Everything one answer works from, captured when it starts; immutable
// afterwards, so the worker and the main thread may both read it.
struct ChatController::AnswerRun {
  std::shared_ptr<ChatGenerationTask> task;
  std::shared_ptr<const BookChatEngine> engine;
  ModelTier tier;
  // Worked out once in startAnswer from the tier's usable context. The finish methods judge the
  // cut-off against this same number, so selecting another tier during the answer does not skew
  // the result.
  std::int64_t maxTokens = 0;
  // The question, or the continuation request.
  std::string request;
  // The turns before the request, which is never among them. For a continuation they end just
  // before the answer being extended, since the request already quotes that answer.
  std::vector<ChatTurn> history;
  // For a continuation: the answer being continued and its position.
  bool isContinuation = false;
  std::string previous;
  std::size_t position = 0;
};

// How an answer ended.
struct ChatController::AnswerOutcome {
  enum class Kind { answered, cancelled, failed };
  Kind kind = Kind::answered;
  // The answer text, or the error's description.
  std::string text;
  // The passages the prompt used.
  std::vector<Passage> sources;
};

namespace {

constexpr const char* kEllipsisSuffix = " …";
constexpr const char* kFailurePrefix = "Something went wrong: ";

}  // namespace

// --- Starting -------------------------------------------------------------------------------

void ChatController::send(const std::string& text) {
  // A present streamingReply_ doubles as the mark of an answer under way. It is set below, before
  // the worker starts, and reset in finishAnswer, so a second question cannot slip in between.
  if (!engine_ || !state_.isReady() || streamingReply_) return;
  std::string question = text::trimmed(text);
  if (question.empty()) return;
  // Copied before the question is appended, because the question travels separately as the
  // request; copying later would put it into the prompt twice.
  std::vector<ChatTurn> history = turns_;
  turns_.push_back(ChatTurn::make(ChatTurn::Role::user, question));
  emit turnsChanged();
  setPendingReply({});
  // The previous answer may have ended with a flush still pending. Resetting the flag lets the
  // first piece of this answer start the timer again.
  setFlushScheduled(false);
  setStreamingReply(std::string());
  setLastAnswerWasCutOff(false);
  auto run = std::make_shared<AnswerRun>();
  run->request = std::move(question);
  run->history = std::move(history);
  startAnswer(std::move(run));
}

void ChatController::continueAnswer() {
  if (!engine_ || !state_.isReady() || streamingReply_ || !lastAnswerWasCutOff_) return;
  auto target = std::find_if(turns_.rbegin(), turns_.rend(),
                             [](const ChatTurn& turn) { return turn.role == ChatTurn::Role::assistant; });
  if (target == turns_.rend()) return;
  // base() of a reverse iterator points one element past the one found, hence the minus one. With
  // a question and an answer in turns_, the distance is 2 and the position is 1.
  std::size_t position = static_cast<std::size_t>(std::distance(turns_.begin(), target.base()) - 1);
  std::string previous = turns_[position].text;
  std::vector<ChatTurn> history(turns_.begin(), turns_.begin() + static_cast<std::ptrdiff_t>(position));
  setLastAnswerWasCutOff(false);
  setPendingReply({});
  setFlushScheduled(false);
  setStreamingReply(std::string());
  auto run = std::make_shared<AnswerRun>();
  run->request = kContinueRequest + previous;
  run->history = std::move(history);
  run->isContinuation = true;
  run->previous = std::move(previous);
  run->position = position;
  startAnswer(std::move(run));
}

// Expects the request and history to be filled in and streamingReply_ to be set already. The
// engine and tier are captured here on the main thread, so the worker does not read the
// controller's fields.
void ChatController::startAnswer(std::shared_ptr<AnswerRun> run) {
  run->task = std::make_shared<ChatGenerationTask>();
  run->engine = engine_;
  run->tier = store_.selectedTier();
  run->maxTokens = ChatReply::maxTokens(run->tier.usableContextTokens);
  setActivity(Activity::thinking);
  setGenerationTask(run->task);
  // Gives null when no shared_ptr owns the controller; then nothing holds it during the answer,
  // and the posted calls depend on the handle.
  selfWhileAnswering_ = weak_from_this().lock();
  threads::MainThreadHandle<ChatController> self(this);
  std::shared_ptr<const AnswerRun> input = std::move(run);
  threads::runChatWork(
      [self, generator = summarizer_, input] { answerInBackground(self, generator, input); });
}

// --- The worker -------------------------------------------------------------------------------

void ChatController::answerInBackground(threads::MainThreadHandle<ChatController> self,
                                        std::shared_ptr<TextGenerator> generator,
                                        std::shared_ptr<const AnswerRun> run) {
  AnswerOutcome outcome;
  std::stop_token stop = run->task->stopToken();
  try {
    std::optional<std::string> active = generator->activeTierID();
    // An absent active tier also compares unequal, so a generator with no model loaded shows
    // loadingModel as well.
    if (active != run->tier.id) {
      self.post([](ChatController& controller) { controller.setActivity(Activity::loadingModel); });
    }
    BookChatEngine::Prompt prompt = run->engine->prompt(run->request, run->history, BookChatEngine::Fit::standard);
    // A continuation records no sources, and finishContinuation leaves those of the extended turn
    // alone. Its activity also stays at loadingModel, if that was set, until the first piece
    // arrives.
    if (!run->isContinuation) {
      outcome.sources = prompt.sources;
      // The model may have become ready while the prompt was built.
      if (generator->activeTierID() == run->tier.id) {
        self.post([](ChatController& controller) {
          if (controller.activity_ == Activity::loadingModel) controller.setActivity(Activity::thinking);
        });
      }
    }
    // Each piece is posted while chat runs and the outcome only after it returns, so finishAnswer
    // finds the streamed pieces already added to pendingReply_.
    auto onToken = [self](const std::string& piece) {
      self.post([piece](ChatController& controller) { controller.receivePiece(piece); });
    };
    // A stop requested while the prompt was being built ends the answer here, before any
    // generation starts.
    throwIfCancelled(stop);
    GeneratedResponse response =
        generator->chat(prompt.system, prompt.messages, run->tier, run->maxTokens, onToken, stop);
    outcome.text = std::move(response.text);
  } catch (const Cancelled&) {
    // Handled apart from other exceptions so that a stop keeps the partial text instead of
    // appearing as an error message.
    outcome.kind = AnswerOutcome::Kind::cancelled;
  } catch (const std::exception& error) {
    outcome.kind = AnswerOutcome::Kind::failed;
    outcome.text = error.what();
  }
  self.post([run, outcome = std::move(outcome)](ChatController& controller) {
    // Released after the finish, so the controller outlives its own call.
    std::shared_ptr<ChatController> keepAlive = std::move(controller.selfWhileAnswering_);
    controller.finishAnswer(*run, outcome);
  });
}

// --- Streaming ---------------------------------------------------------------------------------

void ChatController::receivePiece(const std::string& piece) {
  if (activity_ != Activity::generating) setActivity(Activity::generating);
  appendToPendingReply(piece);
}

void ChatController::appendToPendingReply(const std::string& piece) {
  pendingReply_ += piece;
  emit pendingReplyChanged();
  if (!flushScheduled_) {
    setFlushScheduled(true);
    // Pieces arriving while a flush is pending only extend pendingReply_. Pieces at 0, 20 and 50
    // ms therefore cause one copy at about 66 ms rather than three.
    flushTimer_->start(kFlushIntervalMs);
  }
}

void ChatController::flush() {
  setFlushScheduled(false);
  // A flush may fire after the answer has ended. Assigning then would make streamingReply_ present
  // again, and send and continueAnswer would refuse every new request.
  if (streamingReply_) setStreamingReply(pendingReply_);
}

// --- Finishing ---------------------------------------------------------------------------------

void ChatController::finishAnswer(const AnswerRun& run, const AnswerOutcome& outcome) {
  if (run.isContinuation) {
    finishContinuation(run, outcome);
  } else {
    finishQuestion(run, outcome);
  }
  setStreamingReply(std::nullopt);
  setGenerationTask(nullptr);
  setActivity(Activity::idle);
  saveHistory();
}

void ChatController::finishQuestion(const AnswerRun& run, const AnswerOutcome& outcome) {
  switch (outcome.kind) {
    case AnswerOutcome::Kind::answered: {
      std::string answer = text::trimmed(outcome.text);
      // An answer of nothing but whitespace adds no turn. The question stays in turns_, and
      // finishAnswer still resets the state and saves.
      if (answer.empty()) return;
      turns_.push_back(ChatTurn::make(ChatTurn::Role::assistant, answer, outcome.sources));
      emit turnsChanged();
      setLastAnswerWasCutOff(ChatReply::looksCutOff(answer, run.maxTokens));
      return;
    }
    case AnswerOutcome::Kind::cancelled:
      if (pendingReply_.empty()) return;
      // Uses pendingReply_ because outcome.text is empty after a cancel and streamingReply_ may
      // lag behind by one flush interval.
      turns_.push_back(ChatTurn::make(ChatTurn::Role::assistant, pendingReply_ + kEllipsisSuffix, outcome.sources));
      emit turnsChanged();
      return;
    case AnswerOutcome::Kind::failed:
      turns_.push_back(ChatTurn::make(ChatTurn::Role::assistant, kFailurePrefix + outcome.text));
      emit turnsChanged();
      return;
  }
}

void ChatController::finishContinuation(const AnswerRun& run, const AnswerOutcome& outcome) {
  // The conversation can be replaced or emptied while the worker runs, so the stored position is
  // checked again before it is used as an index.
  bool targetValid = run.position < turns_.size();
  switch (outcome.kind) {
    case AnswerOutcome::Kind::answered: {
      std::string addition = text::trimmed(outcome.text);
      if (addition.empty() || !targetValid) return;
      // Trimming removed any leading space from the addition, so one is put back unless the old
      // text ends with it: "he went" and "home" become "he went home".
      std::string separator = run.previous.ends_with(' ') ? "" : " ";
      // Only the text is replaced, so the turn keeps its id and its sources.
      turns_[run.position].text = run.previous + separator + addition;
      emit turnsChanged();
      setLastAnswerWasCutOff(ChatReply::looksCutOff(turns_[run.position].text, run.maxTokens));
      return;
    }
    case AnswerOutcome::Kind::cancelled:
      if (pendingReply_.empty() || !targetValid) return;
      turns_[run.position].text = run.previous + " " + pendingReply_ + kEllipsisSuffix;
      emit turnsChanged();
      return;
    case AnswerOutcome::Kind::failed:
      // No message: the offer to continue comes back instead.
      setLastAnswerWasCutOff(true);
      return;
  }
}

void ChatController::clearConversation() {
  // This only requests the stop. The worker's outcome still arrives later through finishAnswer,
  // which resets streamingReply_, the task and the activity.
  if (generationTask_) generationTask_->cancel();
  setTurns({});
  setLastAnswerWasCutOff(false);
  // Clearing empties the stored conversation whole, turns this controller
  // does not hold included.
  if (!document_) return;
  // Written directly and followed by saveRecord, because saveHistory would keep stored turns that
  // turns_ does not hold.
  document_->setChatHistory({});
  saveRecord();
}

}  // namespace sorvan
