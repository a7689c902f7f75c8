// The back end that answers with the operating system's built-in language
// model: whether that model can be used, and the text generator that streams
// its answers, retries while it is busy and turns its errors into
// GenerationFailure values with fixed sentences.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "generation/continuous_sleeper.h"
#include "generation/system_language_model.h"
#include "generation/text_generator.h"

namespace sorvan {

// Whether the built-in model can be used and, if not, why. Thread-safe.
namespace AppleIntelligence {

// True only where the system has a built-in model and its default model is available.
bool isAvailable(SystemLanguageModelPlatform& platform);
// None when the built-in model can be used, otherwise one sentence for the user.
std::optional<std::string> unavailableReason(SystemLanguageModelPlatform& platform);

// The same questions about this system's platform.
bool isAvailable();
std::optional<std::string> unavailableReason();

}  // namespace AppleIntelligence

// The TextGenerator of the built-in model. Nothing is downloaded or loaded:
// prepare only tests availability, unload does nothing, and the tier and
// reasoning arguments are ignored.
//
// Thread contract: every operation may be called from any worker thread, and
// several requests may stream at the same time, each with its own
// conversation. Only the shared model handle (created once) and the cached
// context size are shared, each behind its own guard; no lock is held while a
// response streams, a retry waits or a token is counted.
class AppleIntelligenceGenerator final : public TextGenerator {
 public:
  // The tier id this back end reports ("apple-intelligence").
  static const std::string& tierID();
  // The context size used whenever the model reports none.
  static constexpr std::int64_t defaultContextTokens = 4096;
  // The waits between attempts while the model is busy, on the continuous clock.
  static constexpr std::array<std::chrono::seconds, 4> busyRetryDelays{
      std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(12), std::chrono::seconds(30)};
  // Token counts that run at once at most.
  static constexpr std::size_t maxConcurrentTokenCounts = 8;

  // `clock` gives the wall-clock start and end of every attempt; `sleeper`
  // waits between busy attempts. The platform, clock and sleeper must outlive
  // the generator (the defaults live for the whole process).
  explicit AppleIntelligenceGenerator(
      std::shared_ptr<SystemLanguageModelPlatform> platform = systemLanguageModelPlatform(),
      const Clock& clock = SystemClock::shared(), std::shared_ptr<ContinuousSleeper> sleeper = nullptr);

  // The prompt a conversation is sent as: every turn but the last prefixed
  // with "User: " or "Assistant: " and followed by two line feeds, then the
  // last turn's text bare.
  static std::string chatPrompt(const std::vector<ChatTurn>& turns);
  // The sentence and case for an error of the model.
  static GenerationFailure failure(const LanguageModelGenerationError& error);
  // Whether an error, or any error nested in it, says the model is busy.
  static bool isBusy(const std::exception_ptr& error);
  static bool isBusy(const FoundationError& error);
  // The token estimate for a text: 1 under 4 characters, else characters / 4.
  static std::int64_t estimatedTokens(const std::string& text);

 private:
  void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) override;
  void doUnload() override {}
  std::optional<std::string> doActiveTierID() override;
  GeneratedResponse doGenerate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                               bool reasoning, const TokenCallback& onToken, std::stop_token stop) override;
  GeneratedResponse doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                           const ModelTier& tier, std::int64_t maxTokens, const TokenCallback& onToken,
                           std::stop_token stop) override;
  std::vector<std::vector<std::int64_t>> doCountTokens(const std::vector<std::vector<std::string>>& batches,
                                                       const ModelTier& tier) override;
  std::int64_t doContextTokens(const ModelTier& tier) override;

  // The one model handle, made on first use.
  SystemLanguageModel& sharedModel();
  // Runs attempts in one conversation until one is not busy or the waits run out.
  GeneratedResponse answerWithRetries(const std::optional<std::string>& instructions, const std::string& prompt,
                                      std::int64_t maxTokens, const TokenCallback& onToken,
                                      const std::stop_token& stop);
  // One streamed attempt; errors come out converted.
  GeneratedResponse streamAnswer(LanguageModelSession& session, const std::string& prompt,
                                 std::int64_t maxTokens, const TokenCallback& onToken,
                                 const std::stop_token& stop);
  GeneratedResponse streamOnce(LanguageModelSession& session, const std::string& prompt,
                               std::int64_t maxTokens, const TokenCallback& onToken,
                               const std::stop_token& stop);
  std::vector<std::int64_t> countConcurrently(const std::vector<std::string>& texts);

  std::shared_ptr<SystemLanguageModelPlatform> platform_;
  const Clock& clock_;
  std::shared_ptr<ContinuousSleeper> sleeper_;

  std::once_flag modelOnce_;
  std::shared_ptr<SystemLanguageModel> model_;

  std::mutex contextMutex_;
  std::optional<std::int64_t> cachedContextTokens_;
};

// The built-in model's back end where the system has a built-in model; null
// where it has none (always on Linux), so that the fallback generator sends
// every request to the local runner.
std::shared_ptr<AppleIntelligenceGenerator> makeAppleIntelligenceGeneratorIfSupported(
    std::shared_ptr<SystemLanguageModelPlatform> platform = systemLanguageModelPlatform());

}  // namespace sorvan
