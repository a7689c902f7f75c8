// A scripted stand-in for the system's built-in language model, for tests of
// the back end that uses it: availability, context size and token counts as
// set, responses streamed from scripted snapshots or failing with a given
// error, streams held until released or stopped, and a record of every
// request. Also a sleeper that only records the waits asked of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "generation/continuous_sleeper.h"
#include "generation/system_language_model.h"
#include "tests/support/fake_clock.h"

namespace sorvan::testing {

// What one streamed response does.
struct ScriptedStreamAttempt {
  // The whole content so far, one entry per snapshot, in order.
  std::vector<std::string> snapshots{};
  // When set, thrown after the snapshots instead of ending the stream.
  std::exception_ptr error{};
  // When set, the stream waits before delivering this snapshot (the size of
  // `snapshots` means before the end) until release() or a stop request.
  std::optional<std::size_t> holdBefore{};

  // Snapshots growing to `text`: each adds one word-sized piece.
  static ScriptedStreamAttempt answer(const std::string& text);
  static ScriptedStreamAttempt snapshotsOf(std::vector<std::string> snapshots) {
    return ScriptedStreamAttempt{std::move(snapshots), {}, {}};
  }
  template <class E>
  static ScriptedStreamAttempt failure(E error, std::vector<std::string> snapshots = {}) {
    return ScriptedStreamAttempt{std::move(snapshots), std::make_exception_ptr(std::move(error)), {}};
  }
};

// A FoundationError that says the model is busy.
FoundationError busyFoundationError();

// Thread-safe.
class ScriptedSystemLanguageModel final : public SystemLanguageModelPlatform {
 public:
  // One streamed request as the model received it.
  struct Request {
    // 1-based number of the conversation it was made in.
    int sessionNumber = 0;
    std::optional<std::string> instructions{};
    std::string prompt{};
    GenerationOptions options{};
  };
  struct ModelRequest {
    SystemModelUseCase useCase;
    SystemModelGuardrails guardrails;
  };

  // Starts with a built-in model that is available and has token queries.
  ScriptedSystemLanguageModel();

  void setHasBuiltInModel(bool value);
  void setHasTokenQueries(bool value);
  void setAvailability(SystemModelAvailability availability);
  void setContextSize(std::int64_t tokens);
  // Counts tokens for tokenCount (default: bytes / 2); may throw.
  void setTokenCounter(std::function<std::int64_t(const std::string&)> counter);
  // How long each token count takes.
  void setTokenCountDelay(std::chrono::milliseconds delay);
  // Each snapshot moves the clock's wall time on by `step`.
  void advanceClockPerSnapshot(FakeClock* clock, std::chrono::nanoseconds step);

  // The next response not yet scripted takes the first queued attempt;
  // when none is queued, the default one.
  void enqueueAttempt(ScriptedStreamAttempt attempt);
  void setDefaultAttempt(ScriptedStreamAttempt attempt);

  // Blocks until a stream is held; false on timeout.
  bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void release();

  std::vector<Request> requests() const;
  std::vector<ModelRequest> modelRequests() const;
  int sessionCount() const;
  int tokenCountCalls() const;
  int maxConcurrentTokenCounts() const;
  int contextSizeReads() const;

  // SystemLanguageModelPlatform
  bool hasBuiltInModel() const override;
  bool hasTokenQueries() const override;
  SystemModelAvailability defaultModelAvailability() override;
  std::shared_ptr<SystemLanguageModel> makeModel(SystemModelUseCase useCase,
                                                 SystemModelGuardrails guardrails) override;

 private:
  class Model;
  class Session;
  class Stream;

  std::int64_t countTokens(const std::string& text);
  std::int64_t readContextSize();
  int openSession();
  ScriptedStreamAttempt startRequest(Request request);
  void holdIfAsked(const ScriptedStreamAttempt& attempt, std::size_t position, const std::stop_token& stop);
  void afterSnapshot();

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool hasBuiltInModel_ = true;
  bool hasTokenQueries_ = true;
  SystemModelAvailability availability_{};
  std::int64_t contextSize_ = 0;
  std::function<std::int64_t(const std::string&)> counter_;
  std::chrono::milliseconds countDelay_{0};
  FakeClock* clock_ = nullptr;
  std::chrono::nanoseconds clockStep_{0};
  std::deque<ScriptedStreamAttempt> queue_;
  ScriptedStreamAttempt defaultAttempt_;
  int heldCount_ = 0;
  std::uint64_t releaseGeneration_ = 0;
  std::vector<Request> requests_;
  std::vector<ModelRequest> modelRequests_;
  int sessions_ = 0;
  int countCalls_ = 0;
  int countsInFlight_ = 0;
  int maxCountsInFlight_ = 0;
  int contextSizeReads_ = 0;
};

// Records every wait instead of waiting; moves a fake clock on by the wait
// when given one. Thread-safe.
class RecordingSleeper final : public ContinuousSleeper {
 public:
  explicit RecordingSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  void sleep(std::chrono::nanoseconds duration, std::stop_token stop) override;
  // Called at the start of every wait (for instance to request a stop).
  void onSleep(std::function<void()> hook);
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  FakeClock* clock_;
  mutable std::mutex mutex_;
  std::function<void()> hook_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace sorvan::testing
