// The local model runner: the text-generation back end that runs a downloaded
// Gemma 4 model on this machine, keeping at most one model in memory, loading
// it on demand through the model download and dropping it when it has been
// idle for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "generation/idle_timers.h"
#include "generation/local_runtime.h"
#include "generation/model_store.h"
#include "generation/text_generator.h"

namespace sorvan {

// Thread contract: every operation may be called from any worker thread at
// once. One mutex guards the runner's state; it is never held across a load,
// a generation or a callback. A load starts only when no operation runs on
// the resident model and no other load is under way; callers that find the
// runner busy wait (a triggered stop token ends the wait with Cancelled). Operations on the
// resident model overlap from the runner's point of view; the runtime runs
// them one at a time. onToken runs on the calling thread while the model is
// held exclusively, so it must not call back into the runner.
class MLXSummarizer final : public TextGenerator {
 public:
  // Sampling temperatures of single prompts and of chats.
  static constexpr float kPromptTemperature = 0.3f;
  static constexpr float kChatTemperature = 0.4f;
  static constexpr const char* kRevision = "main";

  // `timers` runs the idle-unload checks (by default its own on the system's
  // continuous clock); `runtime` loads the models (by default our runtime).
  MLXSummarizer(ModelStore store, std::chrono::nanoseconds idleUnloadInterval,
                std::shared_ptr<IdleTimers> timers = nullptr,
                std::shared_ptr<LocalRuntime> runtime = LocalRuntime::standard());
  ~MLXSummarizer() override;
  MLXSummarizer(const MLXSummarizer&) = delete;
  MLXSummarizer& operator=(const MLXSummarizer&) = delete;

  // Makes the tier's model resident, downloading it when needed; `progress`
  // gets the download's byte progress and nothing else. Returns at once when
  // the tier is resident, even while operations run on it. Throws the load's
  // error unchanged (HFDownloaderError, the hub client's errors, the runtime's
  // and the tokenizer's errors, Cancelled from the download); nothing is
  // resident afterwards.
  void ensureLoaded(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop = {});

  // The token count of one text (countTokens over one batch of one text).
  std::int64_t tokenCount(const std::string& text, const ModelTier& tier);

  struct State;

 private:
  void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) override;
  void doUnload() override;
  std::optional<std::string> doActiveTierID() override;
  GeneratedResponse doGenerate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                               bool reasoning, const TokenCallback& onToken, std::stop_token stop) override;
  GeneratedResponse doChat(const std::string& system, const std::vector<ChatTurn>& turns, const ModelTier& tier,
                           std::int64_t maxTokens, const TokenCallback& onToken, std::stop_token stop) override;
  std::vector<std::vector<std::int64_t>> doCountTokens(const std::vector<std::vector<std::string>>& batches,
                                                       const ModelTier& tier) override;
  std::int64_t doContextTokens(const ModelTier& tier) override;

  GeneratedResponse complete(const runtime::UserInput& input, float temperature, const ModelTier& tier,
                             std::int64_t maxTokens, const TokenCallback& onToken, std::stop_token stop);

  // Declared first so that it outlives the timers, whose actions hold only
  // weak references to it.
  std::shared_ptr<State> state_;
  std::shared_ptr<IdleTimers> timers_;
};

}  // namespace sorvan
