// The chat of one book: its conversation, the book's chat engine and the
// observable state the chat views show while answers are prepared and streamed.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "chat/main_thread.h"
#include "core/json.h"
#include "generation/model_store.h"
#include "generation/text_generator.h"
#include "library/chat_turn.h"
#include "library/library_document.h"
#include "library/library_store.h"

class QTimer;

namespace sorvan {

class BookChatEngine;

// The handle of one running answer (a question or a continuation). The stop
// action of the views cancels it; the controller clears its field when the
// answer has ended, whether it succeeded, failed or was cancelled. Main
// thread only; compared by identity.
class ChatGenerationTask {
 public:
  // Asks the answer to stop. The text received so far is kept. Never fails;
  // calling it again, or after the end, does nothing.
  void cancel() { stop_.request_stop(); }
  bool isCancelled() const { return stop_.stop_requested(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
};

// The observable chat state of one library document.
//
// Thread contract: main (GUI) thread only, for every call and every signal.
// Preparation and answers do their heavy work on worker threads and deliver
// every result to the main thread as a queued call on its event loop (a
// QCoreApplication must exist); a result that arrives after the controller
// was destroyed is dropped. Each observed
// field has its own change signal, emitted only when a newly assigned value
// differs from the current one; in-place changes (a turn appended or
// extended, text appended to pendingReply) and every engine assignment
// always notify.
//
// A running answer keeps the controller alive until it has ended and been
// saved when the controller is owned by a std::shared_ptr (the last
// reference is then released on the main thread); otherwise destroying the
// controller stops the answer and drops its result. Do not give a
// shared-owned controller a QObject parent.
class ChatController : public QObject, public std::enable_shared_from_this<ChatController> {
  Q_OBJECT

 public:
  // What the controller is doing right now.
  enum class Activity { idle, loadingModel, thinking, generating };
  Q_ENUM(Activity)

  // Whether the chat can be used.
  struct State {
    enum class Kind { failed, preparingIndex, ready };
    Kind kind = Kind::preparingIndex;
    // The message shown to the user; empty unless failed.
    std::string message{};

    static State failed(std::string message) { return State{Kind::failed, std::move(message)}; }
    static State preparingIndex() { return State{Kind::preparingIndex, {}}; }
    static State ready() { return State{Kind::ready, {}}; }
    bool isFailed() const { return kind == Kind::failed; }
    bool isReady() const { return kind == Kind::ready; }

    friend bool operator==(const State&, const State&) = default;
  };

  // The fixed sentences of this controller.
  static constexpr const char* kNoSummaryMessage = "Summarize the document before chatting with it.";
  static constexpr const char* kContinueRequest =
      "Continue your previous answer from exactly where it stopped. Do not repeat any of it, and do not start "
      "again.\n\nWhat you have written so far:\n";
  // Said beside the conversation when stored turns could not be read, or
  // when the library refused to store the conversation.
  static constexpr const char* kUnreadableTurnsNotice =
      "Some earlier messages of this conversation could not be read. They are not shown, and they are kept as "
      "they were.";
  static constexpr const char* kNotSavedNotice =
      "This conversation could not be saved to the library. It stays here and is saved with the next answer.";
  // Milliseconds between two copies of pendingReply into streamingReply.
  static constexpr int kFlushIntervalMs = 66;

  // Fields start as a new controller's (idle, preparingIndex, nothing
  // streaming), then turns = the document's stored chat history. `context`
  // saves the record after every answer; when it is null or has been
  // destroyed, nothing is saved. Never fails.
  ChatController(std::shared_ptr<TextGenerator> summarizer, ModelStore store,
                 std::shared_ptr<LibraryDocument> document, LibraryStore* context, QObject* parent = nullptr);
  // Stops a running answer; results still on their way are dropped.
  ~ChatController() override;

  // --- Observed fields ----------------------------------------------------------
  Activity activity() const { return activity_; }
  // When the current non-idle activity began; absent while idle.
  const std::optional<Date>& activityStartedAt() const { return activityStartedAt_; }
  const State& state() const { return state_; }
  // The conversation, oldest first.
  const std::vector<ChatTurn>& turns() const { return turns_; }
  // Replaces the conversation; no signal when the lists are equal (ids,
  // roles, texts and sources element by element).
  void setTurns(std::vector<ChatTurn> turns);
  // The answer text shown while an answer is produced; present (possibly
  // empty) exactly while an answer is under way.
  const std::optional<std::string>& streamingReply() const { return streamingReply_; }
  // The book's chat engine once built; null before.
  std::shared_ptr<const BookChatEngine> engine() const { return engine_; }
  // The running answer; null when none runs. Cancel it to stop the answer.
  std::shared_ptr<ChatGenerationTask> generationTask() const { return generationTask_; }
  // The last answer looks cut off at its length limit (offer to continue).
  bool lastAnswerWasCutOff() const { return lastAnswerWasCutOff_; }
  // Every piece streamed for the current answer so far.
  const std::string& pendingReply() const { return pendingReply_; }
  // A copy of pendingReply into streamingReply is pending.
  bool flushScheduled() const { return flushScheduled_; }
  // What the chat says about its stored conversation (unreadable turns, a
  // failed save); absent when there is nothing to say.
  const std::optional<std::string>& notice() const { return notice_; }

  // --- Fixed collaborators -----------------------------------------------------------
  const std::shared_ptr<TextGenerator>& summarizer() const { return summarizer_; }
  const ModelStore& store() const { return store_; }
  const std::shared_ptr<LibraryDocument>& document() const { return document_; }
  LibraryStore* context() const { return context_; }

  // --- Preparation ------------------------------------------------------------------
  // Builds the book's chat engine from the stored summary and extracted text
  // (re-reading the source file when no text is stored), off the main thread.
  // Returns at once; `done`, when given, runs on the main thread once this
  // preparation has ended (at once when there is nothing to do; never when
  // the controller is destroyed first). Never fails:
  // failures end in state failed. A call while a preparation runs joins it.
  void prepare(std::function<void()> done = {});
  // Sets the activity; activityStartedAt = now for a non-idle activity,
  // absent for idle. Setting the current activity again changes nothing.
  void setActivity(Activity activity);
  // lastAnswerWasCutOff = whether the last turn is an answer that looks cut
  // off at the selected model's answer budget.
  void refreshCutOffFlag();

  // --- Asking -------------------------------------------------------------------------
  // Asks a question about the book and streams the answer. Ignored unless the
  // chat is ready, no answer is under way and the trimmed text is not empty.
  void send(const std::string& text);
  // Extends the last answer where it stopped. Ignored unless the last answer
  // looks cut off and no answer is under way.
  void continueAnswer();
  // Cancels a running answer and empties the conversation, stored record included.
  void clearConversation();
  // Adds a streamed piece and schedules one flush within the next 66 ms.
  void appendToPendingReply(const std::string& piece);

 signals:
  void activityChanged();
  void activityStartedAtChanged();
  void stateChanged();
  void turnsChanged();
  void streamingReplyChanged();
  void engineChanged();
  void generationTaskChanged();
  void lastAnswerWasCutOffChanged();
  void pendingReplyChanged();
  void flushScheduledChanged();
  void noticeChanged();

 private:
  struct Preparation;
  struct PreparedEngine;
  struct AnswerRun;
  struct AnswerOutcome;

  // Setters that notify only on a different value.
  void setState(State state);
  void setStreamingReply(std::optional<std::string> reply);
  void setGenerationTask(std::shared_ptr<ChatGenerationTask> task);
  void setLastAnswerWasCutOff(bool value);
  void setPendingReply(std::string value);
  void setFlushScheduled(bool value);
  void setNotice(std::optional<std::string> notice);
  void setEngine(std::shared_ptr<const BookChatEngine> engine);

  // Preparation (main thread unless said otherwise).
  void finishPreparation(const std::shared_ptr<Preparation>& preparation, PreparedEngine result);
  // Worker thread: reads the book when needed and builds the engine.
  static PreparedEngine buildInBackground(const Preparation& preparation);

  // Answers (main thread unless said otherwise).
  // Captures tier, budget and engine into `run` and starts its worker.
  void startAnswer(std::shared_ptr<AnswerRun> run);
  void receivePiece(const std::string& piece);
  void finishAnswer(const AnswerRun& run, const AnswerOutcome& outcome);
  void finishQuestion(const AnswerRun& run, const AnswerOutcome& outcome);
  void finishContinuation(const AnswerRun& run, const AnswerOutcome& outcome);
  // Worker thread: prompt, generation and streaming of one answer.
  static void answerInBackground(threads::MainThreadHandle<ChatController> controller,
                                 std::shared_ptr<TextGenerator> generator,
                                 std::shared_ptr<const AnswerRun> run);
  void flush();
  // Writes the conversation over the stored one, keeping stored turns it
  // does not hold (another controller's, unreadable ones), then saves.
  void saveHistory();
  void saveRecord();

  std::shared_ptr<TextGenerator> summarizer_;
  ModelStore store_;
  std::shared_ptr<LibraryDocument> document_;
  QPointer<LibraryStore> context_;

  Activity activity_ = Activity::idle;
  std::optional<Date> activityStartedAt_{};
  State state_{};
  std::vector<ChatTurn> turns_{};
  std::optional<std::string> streamingReply_{};
  std::shared_ptr<const BookChatEngine> engine_{};
  std::shared_ptr<ChatGenerationTask> generationTask_{};
  bool lastAnswerWasCutOff_ = false;
  std::string pendingReply_{};
  bool flushScheduled_ = false;
  std::optional<std::string> notice_{};

  QTimer* flushTimer_ = nullptr;
  std::shared_ptr<Preparation> preparation_{};
  // Holds the controller while an answer runs, when it is owned by a
  // shared_ptr; released on the main thread when the answer ends.
  std::shared_ptr<ChatController> selfWhileAnswering_{};
};

}  // namespace sorvan
