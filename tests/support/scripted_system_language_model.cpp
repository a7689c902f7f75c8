/*
 * Plays a language model platform from a script, so that tests decide the answers and can check
 * afterwards what was asked. A model from makeModel opens numbered sessions, a session's
 * streamResponse records the request and takes one scripted attempt, and the stream hands out that
 * attempt's snapshots one per next() call. Models, sessions and streams hold a plain reference to
 * the platform and use its state under its single mutex, so the platform must outlive them.
 * RecordingSleeper is separate and has its own mutex.
 */
#include "tests/support/scripted_system_language_model.h"

#include <algorithm>
#include <thread>

#include "core/errors.h"

namespace sorvan::testing {

// Snapshots are cumulative, and one is cut at the last space of each run: "a  b" gives "a  " and
// then "a  b". An empty text gives no snapshots, so its stream ends at the first next().
ScriptedStreamAttempt ScriptedStreamAttempt::answer(const std::string& text) {
  ScriptedStreamAttempt attempt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool endOfWord = text[i] == ' ' && (i + 1 == text.size() || text[i + 1] != ' ');
    if (endOfWord) attempt.snapshots.push_back(text.substr(0, i + 1));
  }
  if (!text.empty()) attempt.snapshots.push_back(text);
  return attempt;
}

FoundationError busyFoundationError() {
  return FoundationError("com.apple.FoundationModels.ModelManagerError", 1013);
}

// ---------------------------------------------------------------- parts

class ScriptedSystemLanguageModel::Stream final : public ResponseStream {
 public:
  Stream(ScriptedSystemLanguageModel& owner, ScriptedStreamAttempt attempt)
      : owner_(owner), attempt_(std::move(attempt)) {}

  // The hold comes before the bounds check so that a holdBefore equal to the number of snapshots
  // still takes effect, ahead of the error or the end. position_ stops at that number, so further
  // calls throw the error or report the end again.
  std::optional<ResponseSnapshot> next(std::stop_token stop) override {
    throwIfCancelled(stop);
    owner_.holdIfAsked(attempt_, position_, stop);
    if (position_ < attempt_.snapshots.size()) {
      owner_.afterSnapshot();
      return ResponseSnapshot{attempt_.snapshots[position_++]};
    }
    if (attempt_.error) std::rethrow_exception(attempt_.error);
    return std::nullopt;
  }

 private:
  ScriptedSystemLanguageModel& owner_;
  ScriptedStreamAttempt attempt_;
  std::size_t position_ = 0;
};

class ScriptedSystemLanguageModel::Session final : public LanguageModelSession {
 public:
  Session(ScriptedSystemLanguageModel& owner, int number, std::optional<std::string> instructions)
      : owner_(owner), number_(number), instructions_(std::move(instructions)) {}

  std::unique_ptr<ResponseStream> streamResponse(const std::string& prompt,
                                                 const GenerationOptions& options) override {
    // The attempt is taken here and not at the first next(), so attempts go to requests in the
    // order of the streamResponse calls, even if a stream is never read.
    auto attempt = owner_.startRequest(Request{number_, instructions_, prompt, options});
    return std::make_unique<Stream>(owner_, std::move(attempt));
  }

 private:
  ScriptedSystemLanguageModel& owner_;
  int number_;
  std::optional<std::string> instructions_;
};

class ScriptedSystemLanguageModel::Model final : public SystemLanguageModel {
 public:
  explicit Model(ScriptedSystemLanguageModel& owner) : owner_(owner) {}
  std::int64_t contextSize() override { return owner_.readContextSize(); }
  std::int64_t tokenCount(const std::string& text) override { return owner_.countTokens(text); }
  std::unique_ptr<LanguageModelSession> makeSession(const std::optional<std::string>& instructions) override {
    return std::make_unique<Session>(owner_, owner_.openSession(), instructions);
  }

 private:
  ScriptedSystemLanguageModel& owner_;
};

// ---------------------------------------------------------------- platform

ScriptedSystemLanguageModel::ScriptedSystemLanguageModel()
    : counter_([](const std::string& s) { return static_cast<std::int64_t>(s.size() / 2); }),
      defaultAttempt_(ScriptedStreamAttempt::answer("Hello from the built-in model.")) {}

void ScriptedSystemLanguageModel::setHasBuiltInModel(bool value) {
  std::lock_guard lock(mutex_);
  hasBuiltInModel_ = value;
}

void ScriptedSystemLanguageModel::setHasTokenQueries(bool value) {
  std::lock_guard lock(mutex_);
  hasTokenQueries_ = value;
}

void ScriptedSystemLanguageModel::setAvailability(SystemModelAvailability availability) {
  std::lock_guard lock(mutex_);
  availability_ = availability;
}

void ScriptedSystemLanguageModel::setContextSize(std::int64_t tokens) {
  std::lock_guard lock(mutex_);
  contextSize_ = tokens;
}

void ScriptedSystemLanguageModel::setTokenCounter(std::function<std::int64_t(const std::string&)> counter) {
  std::lock_guard lock(mutex_);
  counter_ = std::move(counter);
}

void ScriptedSystemLanguageModel::setTokenCountDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  countDelay_ = delay;
}

// The clock is not owned and has to stay alive while streams are read; a null pointer turns the
// stepping off.
void ScriptedSystemLanguageModel::advanceClockPerSnapshot(FakeClock* clock, std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
  clockStep_ = step;
}

void ScriptedSystemLanguageModel::enqueueAttempt(ScriptedStreamAttempt attempt) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(attempt));
}

void ScriptedSystemLanguageModel::setDefaultAttempt(ScriptedStreamAttempt attempt) {
  std::lock_guard lock(mutex_);
  defaultAttempt_ = std::move(attempt);
}

bool ScriptedSystemLanguageModel::waitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return heldCount_ > 0; });
}

// Raising a generation number frees just the streams held at that moment. A stream that starts to
// hold later records the new number and waits for the next release(), so a release() with nothing
// held is not saved up.
void ScriptedSystemLanguageModel::release() {
  {
    std::lock_guard lock(mutex_);
    ++releaseGeneration_;
  }
  changed_.notify_all();
}

std::vector<ScriptedSystemLanguageModel::Request> ScriptedSystemLanguageModel::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<ScriptedSystemLanguageModel::ModelRequest> ScriptedSystemLanguageModel::modelRequests() const {
  std::lock_guard lock(mutex_);
  return modelRequests_;
}

int ScriptedSystemLanguageModel::sessionCount() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

int ScriptedSystemLanguageModel::tokenCountCalls() const {
  std::lock_guard lock(mutex_);
  return countCalls_;
}

int ScriptedSystemLanguageModel::maxConcurrentTokenCounts() const {
  std::lock_guard lock(mutex_);
  return maxCountsInFlight_;
}

int ScriptedSystemLanguageModel::contextSizeReads() const {
  std::lock_guard lock(mutex_);
  return contextSizeReads_;
}

bool ScriptedSystemLanguageModel::hasBuiltInModel() const {
  std::lock_guard lock(mutex_);
  return hasBuiltInModel_;
}

bool ScriptedSystemLanguageModel::hasTokenQueries() const {
  std::lock_guard lock(mutex_);
  return hasTokenQueries_;
}

SystemModelAvailability ScriptedSystemLanguageModel::defaultModelAvailability() {
  std::lock_guard lock(mutex_);
  return availability_;
}

std::shared_ptr<SystemLanguageModel> ScriptedSystemLanguageModel::makeModel(SystemModelUseCase useCase,
                                                                            SystemModelGuardrails guardrails) {
  std::lock_guard lock(mutex_);
  modelRequests_.push_back(ModelRequest{useCase, guardrails});
  return std::make_shared<Model>(*this);
}

// The delay and the counter run with the mutex free. Otherwise simultaneous counts would run one
// by one and maxConcurrentTokenCounts() would stay at 1, and a counter that calls back into this
// object would deadlock.
std::int64_t ScriptedSystemLanguageModel::countTokens(const std::string& text) {
  std::function<std::int64_t(const std::string&)> counter;
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(mutex_);
    ++countCalls_;
    ++countsInFlight_;
    maxCountsInFlight_ = std::max(maxCountsInFlight_, countsInFlight_);
    counter = counter_;
    delay = countDelay_;
  }
  // A destructor lowers the in-flight count, so it also drops when the counter throws.
  struct Leave {
    ScriptedSystemLanguageModel& owner;
    ~Leave() {
      std::lock_guard lock(owner.mutex_);
      --owner.countsInFlight_;
    }
  } leave{*this};
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return counter(text);
}

std::int64_t ScriptedSystemLanguageModel::readContextSize() {
  std::lock_guard lock(mutex_);
  ++contextSizeReads_;
  return contextSize_;
}

int ScriptedSystemLanguageModel::openSession() {
  std::lock_guard lock(mutex_);
  return ++sessions_;
}

// A queued attempt is moved out and used once, while the default is copied and can serve any
// number of requests. Recording and picking share one lock, so with two requests at once the first
// recorded also gets the first queued attempt.
ScriptedStreamAttempt ScriptedSystemLanguageModel::startRequest(Request request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (queue_.empty()) return defaultAttempt_;
  ScriptedStreamAttempt attempt = std::move(queue_.front());
  queue_.pop_front();
  return attempt;
}

void ScriptedSystemLanguageModel::holdIfAsked(const ScriptedStreamAttempt& attempt, std::size_t position,
                                              const std::stop_token& stop) {
  if (attempt.holdBefore != position) return;
  std::unique_lock lock(mutex_);
  ++heldCount_;
  // Read under the lock before waiting: with generation 3 here, the release() that makes it 4 ends
  // the wait.
  std::uint64_t generation = releaseGeneration_;
  changed_.notify_all();
  // The wait returns the predicate's value, so it is false only when a stop request ended it
  // without a release. The mutex is held again by then, which the decrement below relies on.
  bool released = changed_.wait(lock, stop, [&] { return releaseGeneration_ != generation; });
  --heldCount_;
  if (!released) throw Cancelled();
}

void ScriptedSystemLanguageModel::afterSnapshot() {
  std::lock_guard lock(mutex_);
  if (clock_) clock_->advance(clockStep_);
}

// ---------------------------------------------------------------- sleeper

void RecordingSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stop) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    hook = hook_;
  }
  // The hook runs unlocked so that it may call sleeps() or onSleep(). It comes before the stop
  // check, so a stop it requests cancels this same wait: the duration is already recorded, but the
  // clock does not move.
  if (hook) hook();
  throwIfCancelled(stop);
  if (clock_) clock_->advance(duration);
}

void RecordingSleeper::onSleep(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::chrono::nanoseconds> RecordingSleeper::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace sorvan::testing
