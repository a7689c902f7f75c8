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
  if (!empty()) consider(live_);
  for (const KVCache& snapshot : snapshots_) consider(snapshot);
  if (!source) return Start{model.newCache(), 0};
  return Start{source->prefix(best), best};
}

void PromptCache::keep(std::vector<int32_t> sequence, KVCache cache, std::int64_t shared,
                       std::vector<KVCache> snapshots) noexcept {
  const auto length = static_cast<std::int64_t>(sequence.size());
  // A step that failed half-way leaves some layers longer than others.
  for (std::size_t l = 0; l < cache.layerCount(); ++l) {
    if (cache.layer(l).length() != length) {
      clear();
      return;
    }
  }
  try {
    keepWhole(std::move(sequence), std::move(cache), shared, std::move(snapshots));
  } catch (...) {  // no memory for the bookkeeping: keep nothing
    clear();
  }
}

void PromptCache::keepWhole(std::vector<int32_t> sequence, KVCache cache, std::int64_t shared,
                            std::vector<KVCache> snapshots) {
  const auto length = static_cast<std::int64_t>(sequence.size());
  std::vector<KVCache> old;
  for (KVCache& snapshot : snapshots_)
    if (snapshot.length() <= std::min(shared, length)) old.push_back(std::move(snapshot));
  std::erase_if(snapshots, [length](const KVCache& s) { return s.length() > length || s.length() == 0; });
  // The new request's snapshots first, then the earliest old ones (the end
  // of a system prompt outlives the turns after it).
  while (snapshots.size() > kMaxSnapshots) snapshots.erase(snapshots.begin());
  const std::size_t room = kMaxSnapshots - snapshots.size();
  if (old.size() > room) old.erase(old.begin() + static_cast<std::ptrdiff_t>(room), old.end());
  for (KVCache& s : snapshots) old.push_back(std::move(s));
  std::sort(old.begin(), old.end(), [](const KVCache& a, const KVCache& b) { return a.length() < b.length(); });
  snapshots_ = std::move(old);
  sequence_ = std::move(sequence);
  live_ = std::move(cache);
}

void PromptCache::clear() noexcept {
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
