#include "generation/mlx_summarizer.h"

#include <utility>
#include <variant>

#include "core/errors.h"
#include "core/import_error.h"
#include "generation/hf_tokenizer_loader.h"

namespace sorvan {

namespace {

// The program's downloader as the runtime's: forwards to the store's
// HFDownloader with the caller's stop token, translates the progress reports,
// and tells the store when a fetch has ended, whatever its outcome (files
// may have appeared even when it failed).
class DownloaderBridge final : public runtime::Downloader {
 public:
  DownloaderBridge(const ModelStore& store, std::stop_token stop)
      : store_(store), downloader_(store.makeDownloader()), stop_(std::move(stop)) {}

  std::filesystem::path fetchFiles(const std::string& repositoryID, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns, bool useLatest,
                                   const runtime::ProgressHandler& progress) override {
    std::filesystem::path folder;
    try {
      folder = downloader_.fetchFiles(
          repositoryID, revision, patterns, useLatest,
          [&progress](const Progress& p) {
            if (progress) progress(runtime::DownloadProgress{p.totalUnitCount, p.completedUnitCount});
          },
          stop_);
    } catch (...) {
      store_.noteModelFilesChanged();
      throw;
    }
    store_.noteModelFilesChanged();
    return folder;
  }

 private:
  const ModelStore& store_;
  HFDownloader downloader_;
  std::stop_token stop_;
};

runtime::GenerateParameters samplingFor(std::int64_t maxTokens, float temperature) {
  runtime::GenerateParameters parameters;
  parameters.maxTokens = maxTokens;
  parameters.sampling.temperature = temperature;
  parameters.sampling.topP = 1.0f;
  parameters.sampling.topK = 0;
  parameters.sampling.minP = 0.0f;
  parameters.sampling.seed = std::nullopt;
  parameters.prefillStepSize = std::nullopt;  // the runtime's own
  return parameters;
}

}  // namespace

// The runner's fields, shared with the idle timers through weak references.
struct MLXSummarizer::State {
  State(ModelStore s, std::chrono::nanoseconds interval, std::shared_ptr<LocalRuntime> r)
      : store(std::move(s)), idleUnloadInterval(interval), runtime(std::move(r)) {}

  const ModelStore store;
  const std::chrono::nanoseconds idleUnloadInterval;
  const std::shared_ptr<LocalRuntime> runtime;

  std::mutex mutex;
  std::condition_variable_any residencyWaiters;  // notified whenever the runner may have become free
  std::shared_ptr<LoadedModel> container;    // set together with loadedTierID
  std::optional<std::string> loadedTierID;
  std::int64_t activeOperations = 0;
  std::int64_t useGeneration = 0;  // operations begun; only grows
  bool isLoading = false;

  bool busy() const { return isLoading || activeOperations > 0; }
  bool isResident(const ModelTier& tier) const { return container && loadedTierID == tier.id; }

  // Makes `tier` resident; `lock` holds `mutex` on entry and on a normal
  // return, and is released during the wait and the load.
  void ensureLoaded(std::unique_lock<std::mutex>& lock, const ModelTier& tier, const ProgressCallback& progress,
                    std::stop_token stop) {
    if (isResident(tier)) return;
    // A cancelled caller stops waiting; the load or operation it waited for goes on.
    if (!residencyWaiters.wait(lock, stop, [&] { return !busy(); })) throw Cancelled();
    if (isResident(tier)) return;

    isLoading = true;
    std::shared_ptr<LoadedModel> previous = std::exchange(container, nullptr);
    loadedTierID.reset();
    lock.unlock();
    // No operation runs, so this drops the last reference: the old model is
    // gone before the new one is read.
    previous.reset();

    std::shared_ptr<LoadedModel> loaded;
    try {
      loaded = load(tier, progress, std::move(stop));
    } catch (...) {
      lock.lock();
      isLoading = false;
      residencyWaiters.notify_all();
      throw;
    }
    lock.lock();
    container = std::move(loaded);
    loadedTierID = tier.id;
    isLoading = false;
    residencyWaiters.notify_all();
  }

  std::shared_ptr<LoadedModel> load(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) {
    DownloaderBridge downloader(store, std::move(stop));
    HFTokenizerLoader tokenizerLoader;
    const runtime::ModelConfiguration configuration(tier.hfRepoID, kRevision);
    const runtime::ProgressHandler handler = [&progress](const runtime::DownloadProgress& p) {
      if (progress) progress(Progress{p.totalUnitCount, p.completedUnitCount});
    };
    return runtime->load(configuration, downloader, tokenizerLoader, handler);
  }

  // Becomes resident and counts the operation in one critical section, so
  // no load can drop the model in between.
  std::shared_ptr<LoadedModel> beginOperation(const ModelTier& tier, std::stop_token stop) {
    std::unique_lock lock(mutex);
    ensureLoaded(lock, tier, ProgressCallback(), std::move(stop));
    if (!container) throw ImportError::malformedDocument("model failed to load");
    ++activeOperations;
    ++useGeneration;
    return container;
  }

  // Ends an operation: the caller has already released its model reference,
  // so a load woken here never finds two models in memory. Returns the
  // generation the idle timer checks.
  std::int64_t endOperation() {
    std::lock_guard lock(mutex);
    if (--activeOperations == 0) residencyWaiters.notify_all();
    return useGeneration;
  }

  void unloadIfIdle(std::int64_t generation) {
    std::shared_ptr<LoadedModel> dropped;
    std::lock_guard lock(mutex);
    if (activeOperations == 0 && useGeneration == generation) {
      dropped = std::exchange(container, nullptr);
      loadedTierID.reset();
    }
  }
};

MLXSummarizer::MLXSummarizer(ModelStore store, std::chrono::nanoseconds idleUnloadInterval,
                             std::shared_ptr<IdleTimers> timers, std::shared_ptr<LocalRuntime> runtime)
    : state_(std::make_shared<State>(std::move(store), idleUnloadInterval, std::move(runtime))),
      timers_(timers ? std::move(timers) : std::make_shared<IdleTimers>()) {}

MLXSummarizer::~MLXSummarizer() = default;

void MLXSummarizer::ensureLoaded(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  state_->ensureLoaded(lock, tier, progress, std::move(stop));
}

std::int64_t MLXSummarizer::tokenCount(const std::string& text, const ModelTier& tier) {
  return countTokens({{text}}, tier).at(0).at(0);
}

void MLXSummarizer::doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) {
  ensureLoaded(tier, progress, std::move(stop));
}

void MLXSummarizer::doUnload() {
  std::shared_ptr<LoadedModel> dropped;
  std::lock_guard lock(state_->mutex);
  dropped = std::exchange(state_->container, nullptr);
  state_->loadedTierID.reset();
}

std::optional<std::string> MLXSummarizer::doActiveTierID() {
  std::lock_guard lock(state_->mutex);
  return state_->loadedTierID;
}

std::int64_t MLXSummarizer::doContextTokens(const ModelTier& tier) { return tier.usableContextTokens; }

namespace {

// Runs `step(model)` inside the operation bracket of `state`.
template <class Step>
auto runOperation(const std::shared_ptr<MLXSummarizer::State>& state, IdleTimers& timers, const ModelTier& tier,
                  std::stop_token stop, Step&& step) {
  std::shared_ptr<LoadedModel> model = state->beginOperation(tier, std::move(stop));
  struct Closer {
    const std::shared_ptr<MLXSummarizer::State>& state;
    IdleTimers& timers;
    std::shared_ptr<LoadedModel>& model;
    ~Closer() {
      model.reset();
      const std::int64_t generation = state->endOperation();
      std::weak_ptr<MLXSummarizer::State> weak = state;
      try {
        timers.schedule(state->idleUnloadInterval, [weak, generation] {
          if (auto alive = weak.lock()) alive->unloadIfIdle(generation);
        });
      } catch (const std::bad_alloc&) {
        // Without memory for the timer the model merely stays resident until
        // the next operation arms one.
      }
    }
  } closer{state, timers, model};
  return step(*model);
}

}  // namespace

GeneratedResponse MLXSummarizer::complete(const runtime::UserInput& input, float temperature, const ModelTier& tier,
                                          std::int64_t maxTokens, const TokenCallback& onToken,
                                          std::stop_token stop) {
  return runOperation(state_, *timers_, tier, stop, [&](LoadedModel& model) {
    std::string text;
    std::optional<double> speed;
    model.generate(input, samplingFor(maxTokens, temperature), stop, [&](const runtime::GenerationEvent& event) {
      if (stop.stop_requested()) return;  // reading has stopped
      if (const auto* piece = std::get_if<runtime::TextPiece>(&event)) {
        text += piece->text;
        if (onToken) onToken(piece->text);
      } else if (const auto* info = std::get_if<runtime::CompletionInfo>(&event)) {
        speed = info->generationSeconds > 0
                    ? std::optional<double>(static_cast<double>(info->generatedTokens) / info->generationSeconds)
                    : std::nullopt;
      }  // tool calls are ignored
    });
    throwIfCancelled(stop);
    return GeneratedResponse{std::move(text), speed, tier.id};
  });
}

GeneratedResponse MLXSummarizer::doGenerate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                                            bool reasoning, const TokenCallback& onToken, std::stop_token stop) {
  runtime::UserInput input;
  input.messages.push_back({runtime::ChatRole::User, prompt});
  if (reasoning) input.additionalContext = runtime::TemplateDictionary{{"enable_thinking", true}};
  return complete(input, kPromptTemperature, tier, maxTokens, onToken, std::move(stop));
}

GeneratedResponse MLXSummarizer::doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                                        const ModelTier& tier, std::int64_t maxTokens, const TokenCallback& onToken,
                                        std::stop_token stop) {
  runtime::UserInput input;
  input.messages.reserve(turns.size() + 1);
  input.messages.push_back({runtime::ChatRole::System, system});
  for (const ChatTurn& turn : turns)
    input.messages.push_back(
        {turn.role == ChatTurn::Role::assistant ? runtime::ChatRole::Assistant : runtime::ChatRole::User, turn.text});
  return complete(input, kChatTemperature, tier, maxTokens, onToken, std::move(stop));
}

std::vector<std::vector<std::int64_t>> MLXSummarizer::doCountTokens(
    const std::vector<std::vector<std::string>>& batches, const ModelTier& tier) {
  return runOperation(state_, *timers_, tier, {}, [&](LoadedModel& model) { return model.countTokens(batches); });
}

}  // namespace sorvan
