// The text generator handed to every caller: it sends each request to the
// back end that serves the requested tier, and when the built-in model fails
// a completion in a way that admits it, answers the same completion with the
// largest downloaded local model instead.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "generation/model_store.h"
#include "generation/text_generator.h"

namespace sorvan {

// Tells whether a downloadable tier's files are completely present. Reads the
// file system afresh on every call; reports no errors (unreadable counts as
// not downloaded). Callable from any thread.
using TierDownloadCheck = std::function<bool(const ModelTier& tier)>;

// The downloadable tier to fall back to: of the catalogue's downloadable
// tiers that `isDownloaded` accepts, the one with the largest download size;
// of equal sizes the earlier in catalogue order. None when no tier is
// accepted. Keeps no cache.
std::optional<ModelTier> largestDownloadedTier(const TierDownloadCheck& isDownloaded);
// The same over a model store's models folder, looked at afresh on every call.
std::optional<ModelTier> largestDownloadedTier(const ModelStore& store);

// Routes between the built-in model and the local runner, with fallback.
//
// Thread contract: holds no state of its own; copies act on the same back
// ends, and every operation may be called from any worker thread at once.
// A fallback runs inside the same call, on the calling thread, after the
// built-in model's attempt has ended.
class FallbackGenerator final : public TextGenerator {
 public:
  // The local tier to fall back to, asked at the moment of a failure; none
  // when nothing is downloaded. Callable from any thread; never throws.
  using FallbackTierFunction = std::function<std::optional<ModelTier>()>;

  // `system` is the built-in model's back end, null where the system has
  // none; `local` is the local runner and must not be null.
  FallbackGenerator(std::shared_ptr<TextGenerator> system, std::shared_ptr<TextGenerator> local,
                    FallbackTierFunction fallbackTier);

  const std::shared_ptr<TextGenerator>& system() const { return system_; }
  const std::shared_ptr<TextGenerator>& local() const { return local_; }

 private:
  void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) override;
  void doUnload() override;
  std::optional<std::string> doActiveTierID() override;
  GeneratedResponse doGenerate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                               bool reasoning, const TokenCallback& onToken, std::stop_token stop) override;
  GeneratedResponse doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                           const ModelTier& tier, std::int64_t maxTokens, const TokenCallback& onToken,
                           std::stop_token stop) override;
  std::vector<std::vector<std::int64_t>> doCountTokens(const std::vector<std::vector<std::string>>& batches,
                                                       const ModelTier& tier) override;
  std::int64_t doContextTokens(const ModelTier& tier) override;

  // The back end that serves `tier`.
  TextGenerator& target(const ModelTier& tier) const;
  // Runs `request` on the target of `tier`; on a failure that admits it,
  // runs it once more on the local runner with the fallback tier.
  GeneratedResponse completeWithFallback(
      const ModelTier& tier,
      const std::function<GeneratedResponse(TextGenerator& backEnd, const ModelTier& tier)>& request) const;

  std::shared_ptr<TextGenerator> system_;
  std::shared_ptr<TextGenerator> local_;
  FallbackTierFunction fallbackTier_;
};

}  // namespace sorvan
