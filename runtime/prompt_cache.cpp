#include "runtime/prompt_cache.h"

#include <algorithm>
#include <unordered_set>

#include "runtime/generate.h"

namespace sorvan::runtime {

std::int64_t PromptCache::sharedPrefix(std::span<const int32_t> tokens) const {
  const std::size_t limit = std::min(tokens.size(), sequence_.size());
  std::size_t i = 0;
  while (i < limit && tokens[i] == sequence_[i]) ++i;
  return static_cast<std::int64_t>(i);
}

PromptCache::Start PromptCache::resume(const TokenModel& model, std::span<const int32_t> tokens) const {
  // The last prompt token always runs: its logits choose the first new token.
  const std::int64_t reusable =
      std::min(sharedPrefix(tokens), std::max<std::int64_t>(0, static_cast<std::int64_t>(tokens.size()) - 1));
  const KVCache* source = nullptr;
  std::int64_t best = 0;
  auto consider = [&](const KVCache& cache) {
    const std::int64_t at = std::min(reusable, cache.length());
    if (at > best && cache.canResumeAt(at)) {
      best = at;
      source = &cache;
    }
  };
  if (model_ == &model) {
    consider(live_);
    for (const KVCache& snapshot : snapshots_) consider(snapshot);
  }
  if (!source) return Start{model.newCache(), 0};
  return Start{source->prefix(best), best};
}

void PromptCache::keep(const TokenModel& model, std::vector<int32_t> sequence, KVCache cache, std::int64_t shared,
                       std::vector<KVCache> snapshots) noexcept {
  const auto length = static_cast<std::int64_t>(sequence.size());
  // A step that failed half-way leaves some layers longer than others.
  for (std::size_t l = 0; l < cache.layerCount(); ++l) {
    if (cache.layer(l).length() != length) {
      clear();
      return;
    }
  }
  // Snapshots of another model's caches are never carried over.
  if (model_ != &model) shared = 0;
  model_ = &model;
  try {
    keepWhole(std::move(sequence), std::move(cache), shared, std::move(snapshots));
  } catch (...) {  // no memory for the bookkeeping: keep nothing
    clear();
  }
}

void PromptCache::keepWhole(std::vector<int32_t> sequence, KVCache cache, std::int64_t shared,
                            std::vector<KVCache> snapshots) {
  const auto length = static_cast<std::int64_t>(sequence.size());
  for (KVCache& snapshot : snapshots_)
    if (snapshot.length() <= std::min(shared, length)) snapshots.push_back(std::move(snapshot));
  std::erase_if(snapshots, [length](const KVCache& s) { return s.length() > length || s.length() == 0; });
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const KVCache& a, const KVCache& b) { return a.length() < b.length(); });
  snapshots.erase(std::unique(snapshots.begin(), snapshots.end(),
                              [](const KVCache& a, const KVCache& b) { return a.length() == b.length(); }),
                  snapshots.end());
  // Over the limit, the snapshot closest after the one before it (or after
  // the start) goes: a request parting between the two loses the least.
  while (snapshots.size() > kMaxSnapshots) {
    std::size_t closest = 0;
    auto gap = [&](std::size_t i) { return snapshots[i].length() - (i > 0 ? snapshots[i - 1].length() : 0); };
    for (std::size_t i = 1; i < snapshots.size(); ++i)
      if (gap(i) < gap(closest)) closest = i;
    snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(closest));
  }
  snapshots_ = std::move(snapshots);
  sequence_ = std::move(sequence);
  live_ = std::move(cache);
}

std::vector<std::int64_t> PromptCache::snapshotPositions() const {
  std::vector<std::int64_t> positions;
  for (const KVCache& snapshot : snapshots_) positions.push_back(snapshot.length());
  return positions;
}

void PromptCache::clear() noexcept {
  model_ = nullptr;
  sequence_.clear();
  live_ = KVCache();
  snapshots_.clear();
}

std::int64_t PromptCache::bytes() const {
  std::unordered_set<const void*> seen;
  std::int64_t total = 0;
  auto count = [&](const KVCache& cache) {
    for (std::size_t l = 0; l < cache.layerCount(); ++l) {
      const LayerKVCache& layer = cache.layer(l);
      layer.forEachBlock([&](const void* block) {
        if (seen.insert(block).second) total += layer.blockBytes();
      });
    }
  };
  count(live_);
  for (const KVCache& snapshot : snapshots_) count(snapshot);
  return total;
}

}  // namespace sorvan::runtime
