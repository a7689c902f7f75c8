/*
 * Sends work to the built-in or the local back end by the tier's isSystemProvided flag, and gives
 * completions alone a second chance on the local one. doGenerate and doChat wrap their call in a
 * closure for completeWithFallback, which may run it twice with different back ends and tiers.
 * Preparing, token counting and context size go through target() once, so their errors reach the
 * caller.
 */
#include "generation/fallback_generator.h"

#include <stdexcept>

namespace sorvan {

std::optional<ModelTier> largestDownloadedTier(const TierDownloadCheck& isDownloaded) {
  std::optional<ModelTier> best;
  for (const auto& tier : ModelCatalog::downloadableTiers()) {
    if (!tier.isSystemProvided && !isDownloaded(tier)) continue;
    // Strictly greater keeps the earlier of two equals: with accepted sizes 2, 5 and 5 the second
    // tier wins and the third does not replace it.
    if (!best || tier.approxDownloadGB > best->approxDownloadGB) best = tier;
  }
  return best;
}

std::optional<ModelTier> largestDownloadedTier(const ModelStore& store) {
  return largestDownloadedTier([&](const ModelTier& tier) { return store.isDownloaded(tier); });
}

FallbackGenerator::FallbackGenerator(std::shared_ptr<TextGenerator> system, std::shared_ptr<TextGenerator> local,
                                     FallbackTierFunction fallbackTier)
    : system_(std::move(system)), local_(std::move(local)), fallbackTier_(std::move(fallbackTier)) {
  // Checked once here, so the other methods can dereference local_ without a test; system_ may be
  // null and is tested before use.
  if (!local_) throw std::invalid_argument("FallbackGenerator needs a local back end");
}

TextGenerator& FallbackGenerator::target(const ModelTier& tier) const {
  // Without a built-in back end even a system-provided tier goes to the local runner.
  if (tier.isSystemProvided && system_) return *system_;
  return *local_;
}

void FallbackGenerator::doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) {
  target(tier).prepare(tier, progress, std::move(stop));
}

void FallbackGenerator::doUnload() {
  local_->unload();
  if (system_) system_->unload();
}

std::optional<std::string> FallbackGenerator::doActiveTierID() { return local_->activeTierID(); }

GeneratedResponse FallbackGenerator::doGenerate(const std::string& prompt, const ModelTier& tier,
                                                std::int64_t maxTokens, bool reasoning,
                                                const TokenCallback& onToken, std::stop_token stop) {
  // The closure passes copies of stop rather than moving it, because it can run a second time and
  // must still see the caller's token.
  return completeWithFallback(tier, [&](TextGenerator& backEnd, const ModelTier& useTier) {
    return backEnd.generate(prompt, useTier, maxTokens, reasoning, onToken, stop);
  });
}

GeneratedResponse FallbackGenerator::doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                                            const ModelTier& tier, std::int64_t maxTokens,
                                            const TokenCallback& onToken, std::stop_token stop) {
  return completeWithFallback(tier, [&](TextGenerator& backEnd, const ModelTier& useTier) {
    return backEnd.chat(system, turns, useTier, maxTokens, onToken, stop);
  });
}

GeneratedResponse FallbackGenerator::completeWithFallback(
    const ModelTier& tier,
    const std::function<GeneratedResponse(TextGenerator& backEnd, const ModelTier& tier)>& request) const {
  try {
    return request(target(tier), tier);
  } catch (const Cancelled&) {
    throw Cancelled();
  } catch (const GenerationFailure& failure) {
    // A failure of the local runner is not retried, even if it admits a fallback: the tier must
    // have gone to system_.
    bool fallsBack = tier.isSystemProvided && system_ && failure.admitsFallback();
    if (!fallsBack) throw;
  }
  // The built-in model's error is dropped: the local runner answers instead,
  // or its own error goes to the caller. There is no second fallback.
  std::optional<ModelTier> fallback = fallbackTier_ ? fallbackTier_() : std::nullopt;
  // Reached when no tier is downloaded, and also when fallbackTier_ holds no function.
  if (!fallback) throw GenerationFailure::declinedWithNoFallback();
  return request(*local_, *fallback);
}

std::vector<std::vector<std::int64_t>> FallbackGenerator::doCountTokens(
    const std::vector<std::vector<std::string>>& batches, const ModelTier& tier) {
  return target(tier).countTokens(batches, tier);
}

std::int64_t FallbackGenerator::doContextTokens(const ModelTier& tier) { return target(tier).contextTokens(tier); }

}  // namespace sorvan
