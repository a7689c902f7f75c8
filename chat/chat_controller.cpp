#include "chat/chat_controller.h"

#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "chat/chat_engine.h"
#include "chat/chat_reply.h"
#include "chat/main_thread.h"
#include "core/observable.h"
#include "import/document_importer.h"

namespace sorvan {

// What one preparation works from; everything but `done` is set before the
// worker starts and only read afterwards.
struct ChatController::Preparation {
  std::shared_ptr<TextGenerator> generator;
  ModelStore store;
  SummaryDocument summary;
  std::int64_t contextTokens = 0;
  std::optional<ImportedDocument> storedText;
  std::string sourcePath;
  // Main thread only: callers waiting for this preparation.
  std::vector<std::function<void()>> done;
};

// What the worker hands back: an engine, or the failure message.
struct ChatController::PreparedEngine {
  std::shared_ptr<const BookChatEngine> engine;
  // The book read from the source file, to be stored on the record.
  std::optional<ImportedDocument> rereadText;
  std::string failure;
};

namespace {

std::string unreadableSourceMessage(const std::string& readerMessage) {
  return "This book was summarized before Sorvan kept a copy of its text, and the original file is no longer "
         "readable (" +
         readerMessage + "). Re-import it to ask questions about it.";
}

// Counts with the model's tokenizer in one batch; any failure, or an answer
// without a batch, falls back to the estimate. Never fails; any thread.
ChatTokenCounter tokenCounter(std::shared_ptr<TextGenerator> generator, ModelTier tier) {
  return [generator = std::move(generator), tier = std::move(tier)](const std::vector<std::string>& texts) {
    try {
      auto batches = generator->countTokens({texts}, tier);
      if (!batches.empty()) return batches.front();
    } catch (...) {
      // The estimate below stands in for a tokenizer that cannot count.
    }
    return estimatedTokenCounts(texts);
  };
}

}  // namespace

ChatController::ChatController(std::shared_ptr<TextGenerator> summarizer, ModelStore store,
                               std::shared_ptr<LibraryDocument> document, LibraryStore* context, QObject* parent)
    : QObject(parent),
      summarizer_(std::move(summarizer)),
      store_(std::move(store)),
      document_(std::move(document)),
      context_(context),
      flushTimer_(new QTimer(this)) {
  flushTimer_->setSingleShot(true);
  flushTimer_->setTimerType(Qt::PreciseTimer);
  connect(flushTimer_, &QTimer::timeout, this, &ChatController::flush);
  if (document_) {
    const LibraryDocument::StoredChat stored = document_->storedChat();
    turns_ = stored.turns;
    if (!stored.readable || !stored.unreadable.empty()) notice_ = kUnreadableTurnsNotice;
  }
}

ChatController::~ChatController() {
  if (generationTask_) generationTask_->cancel();
}

// --- Observed fields -------------------------------------------------------------------

void ChatController::setTurns(std::vector<ChatTurn> turns) {
  assignIfDifferent(turns_, std::move(turns), [&] { emit turnsChanged(); });
}

void ChatController::setState(State state) {
  assignIfDifferent(state_, std::move(state), [&] { emit stateChanged(); });
}

void ChatController::setStreamingReply(std::optional<std::string> reply) {
  assignIfDifferent(streamingReply_, std::move(reply), [&] { emit streamingReplyChanged(); });
}

void ChatController::setGenerationTask(std::shared_ptr<ChatGenerationTask> task) {
  assignIfDifferent(generationTask_, std::move(task), [&] { emit generationTaskChanged(); });
}

void ChatController::setLastAnswerWasCutOff(bool value) {
  assignIfDifferent(lastAnswerWasCutOff_, value, [&] { emit lastAnswerWasCutOffChanged(); });
}

void ChatController::setPendingReply(std::string value) {
  assignIfDifferent(pendingReply_, std::move(value), [&] { emit pendingReplyChanged(); });
}

void ChatController::setFlushScheduled(bool value) {
  assignIfDifferent(flushScheduled_, value, [&] { emit flushScheduledChanged(); });
}

void ChatController::setEngine(std::shared_ptr<const BookChatEngine> engine) {
  // An engine has no equality: every assignment notifies.
  engine_ = std::move(engine);
  emit engineChanged();
}

void ChatController::setActivity(Activity activity) {
  if (activity == activity_) return;
  activity_ = activity;
  emit activityChanged();
  std::optional<Date> started;
  if (activity != Activity::idle) started = Date::now();
  assignIfDifferent(activityStartedAt_, started, [&] { emit activityStartedAtChanged(); });
}

void ChatController::refreshCutOffFlag() {
  bool cutOff = false;
  if (!turns_.empty() && turns_.back().role == ChatTurn::Role::assistant) {
    std::int64_t maxTokens = ChatReply::maxTokens(store_.selectedTier().usableContextTokens);
    cutOff = ChatReply::looksCutOff(turns_.back().text, maxTokens);
  }
  setLastAnswerWasCutOff(cutOff);
}

// --- Preparation ----------------------------------------------------------------------

void ChatController::prepare(std::function<void()> done) {
  if (engine_ || state_.isFailed()) {
    if (done) done();
    return;
  }
  if (preparation_) {
    if (done) preparation_->done.push_back(std::move(done));
    return;
  }
  std::optional<SummaryDocument> summary = document_ ? document_->summary() : std::nullopt;
  if (!summary) {
    setState(State::failed(kNoSummaryMessage));
    if (done) done();
    return;
  }
  auto preparation = std::make_shared<Preparation>();
  preparation->generator = summarizer_;
  preparation->store = store_;
  preparation->summary = std::move(*summary);
  preparation->contextTokens = store_.selectedTier().usableContextTokens;
  preparation->storedText = document_->extractedDocument();
  if (!preparation->storedText) preparation->sourcePath = document_->sourcePath();
  if (done) preparation->done.push_back(std::move(done));
  preparation_ = preparation;

  threads::MainThreadHandle<ChatController> self(this);
  std::shared_ptr<const Preparation> input = preparation;
  threads::runChatWork([self, input, preparation]() mutable {
    auto result = std::make_shared<PreparedEngine>(buildInBackground(*input));
    self.post([preparation, result](ChatController& controller) {
      controller.finishPreparation(preparation, std::move(*result));
    });
  });
}

ChatController::PreparedEngine ChatController::buildInBackground(const Preparation& preparation) {
  PreparedEngine out;
  try {
    ImportedDocument book;
    if (preparation.storedText) {
      book = *preparation.storedText;
    } else {
      try {
        book = importDocument(std::filesystem::path(preparation.sourcePath),
                                                  /*allowOCR=*/false, OCRProgress());
      } catch (const std::exception& error) {
        out.failure = unreadableSourceMessage(error.what());
        return out;
      }
      out.rereadText = book;
    }
    // The answer budget of the tier selected now is kept free in every prompt.
    ModelTier tier = preparation.store.selectedTier();
    std::int64_t reserve = ChatReply::maxTokens(tier.usableContextTokens);
    out.engine = std::make_shared<const BookChatEngine>(book, preparation.summary, preparation.contextTokens,
                                                        reserve, tokenCounter(preparation.generator, tier));
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here; the chat then stays unusable.
    out.engine.reset();
    out.rereadText.reset();
    out.failure = error.what();
  }
  return out;
}

void ChatController::finishPreparation(const std::shared_ptr<Preparation>& preparation, PreparedEngine result) {
  if (preparation_ == preparation) preparation_.reset();
  if (!result.engine) {
    setState(State::failed(result.failure));
  } else {
    setEngine(std::move(result.engine));
    if (result.rereadText) {
      document_->setExtractedDocument(*result.rereadText);
      if (context_) context_->save();
    }
    refreshCutOffFlag();
    setState(State::ready());
  }
  auto waiting = std::move(preparation->done);
  for (auto& done : waiting) done();
}

void ChatController::saveHistory() {
  if (!document_) return;
  // Written over what is stored now: stored turns this version cannot read
  // are kept as they are, and a store that is not a list is never written over.
  const LibraryDocument::StoredChat stored = document_->storedChat();
  if (!stored.readable) {
    setNotice(kUnreadableTurnsNotice);
    return;
  }
  // Turns another controller of this book stored meanwhile are kept too,
  // ahead of this conversation's own.
  std::vector<ChatTurn> merged;
  for (const ChatTurn& turn : stored.turns) {
    const bool mine = std::any_of(turns_.begin(), turns_.end(), [&](const ChatTurn& t) { return t.id == turn.id; });
    if (!mine) merged.push_back(turn);
  }
  if (!merged.empty()) {
    merged.insert(merged.end(), turns_.begin(), turns_.end());
    setTurns(std::move(merged));
  }
  document_->setChatHistory(turns_, stored.unreadable);
  saveRecord();
}

void ChatController::saveRecord() {
  if (!context_) return;
  // A failed save keeps the conversation in memory for the next save, and
  // says so until a save succeeds.
  setNotice(context_->save() ? std::nullopt : std::optional<std::string>(kNotSavedNotice));
}

void ChatController::setNotice(std::optional<std::string> notice) {
  if (notice_ == notice) return;
  notice_ = std::move(notice);
  emit noticeChanged();
}

}  // namespace sorvan
