#include "runtime/kv_cache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace sorvan::runtime {

LayerKVCache::LayerKVCache(int kvHeads, int headDim, std::optional<int> window)
    : kvHeads_(kvHeads), headDim_(headDim), window_(window) {
  if (kvHeads <= 0 || headDim <= 0) throw std::invalid_argument("empty KV cache shape");
  if (window && *window <= 0) throw std::invalid_argument("sliding window must be positive");
}

void LayerKVCache::append(const float* keys, const float* values, std::int64_t n) {
  const std::int64_t row = static_cast<std::int64_t>(kvHeads_) * headDim_;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t pos = length_ + i;
    const std::int64_t block = pos / kBlockPositions - firstBlock_;
    if (block == static_cast<std::int64_t>(blocks_.size())) {
      // Zeroed, so positions not written yet read as 0 rather than garbage.
      blocks_.push_back(std::shared_ptr<float[]>(new float[static_cast<std::size_t>(2 * partSize())]()));
    }
    float* base = blocks_[static_cast<std::size_t>(block)].get();
    const std::int64_t offset = pos % kBlockPositions;
    for (int h = 0; h < kvHeads_; ++h) {
      const float* k = keys + i * row + static_cast<std::int64_t>(h) * headDim_;
      float* kt = base + static_cast<std::int64_t>(h) * kBlockPositions * headDim_ + offset;
      for (int d = 0; d < headDim_; ++d) kt[static_cast<std::int64_t>(d) * kBlockPositions] = k[d];
      std::memcpy(base + partSize() + (static_cast<std::int64_t>(h) * kBlockPositions + offset) * headDim_,
                  values + i * row + static_cast<std::int64_t>(h) * headDim_, sizeof(float) * headDim_);
    }
  }
  length_ += n;
}

void LayerKVCache::trim() {
  if (!window_) return;
  // The next query (position length_) sees positions from length_ - window + 1.
  const std::int64_t firstNeeded = std::max<std::int64_t>(0, length_ - *window_ + 1);
  const std::int64_t firstNeededBlock = firstNeeded / kBlockPositions;
  const std::int64_t drop = std::min<std::int64_t>(firstNeededBlock - firstBlock_,
                                                   static_cast<std::int64_t>(blocks_.size()));
  if (drop <= 0) return;
  blocks_.erase(blocks_.begin(), blocks_.begin() + drop);
  firstBlock_ += drop;
}

std::int64_t LayerKVCache::bytes() const {
  return static_cast<std::int64_t>(blocks_.size()) * 2 * kvHeads_ * kBlockPositions * headDim_ *
         static_cast<std::int64_t>(sizeof(float));
}

bool LayerKVCache::canResumeAt(std::int64_t end) const {
  if (end < 0 || end > length_) return false;
  const std::int64_t firstSeen = window_ ? std::max<std::int64_t>(0, end - *window_ + 1) : 0;
  return firstHeld() <= firstSeen;
}

LayerKVCache LayerKVCache::prefix(std::int64_t end) const {
  if (!canResumeAt(end)) throw std::logic_error("KV cache prefix of positions it does not hold");
  LayerKVCache out(kvHeads_, headDim_, window_);
  out.length_ = end;
  out.firstBlock_ = firstBlock_;
  const std::int64_t wholeBlocks = end / kBlockPositions - firstBlock_;
  for (std::int64_t b = 0; b < wholeBlocks; ++b) out.blocks_.push_back(blocks_[static_cast<std::size_t>(b)]);
  const std::int64_t inLast = end % kBlockPositions;
  if (inLast > 0) {
    // The block `end` falls into: this cache may append to it (or has), so the
    // new cache gets its own copy of the positions below `end`.
    const float* source = blocks_[static_cast<std::size_t>(wholeBlocks)].get();
    std::shared_ptr<float[]> copy(new float[static_cast<std::size_t>(2 * partSize())]());
    for (std::int64_t row = 0; row < static_cast<std::int64_t>(kvHeads_) * headDim_; ++row)  // keys, transposed
      std::memcpy(copy.get() + row * kBlockPositions, source + row * kBlockPositions, sizeof(float) * inLast);
    for (int h = 0; h < kvHeads_; ++h) {  // values
      const std::int64_t offset = partSize() + static_cast<std::int64_t>(h) * kBlockPositions * headDim_;
      std::memcpy(copy.get() + offset, source + offset, sizeof(float) * inLast * headDim_);
    }
    out.blocks_.push_back(std::move(copy));
  }
  return out;
}

void KVCache::trim() {
  for (auto& layer : layers_) layer.trim();
}

std::int64_t KVCache::bytes() const {
  std::int64_t total = 0;
  for (const auto& layer : layers_) total += layer.bytes();
  return total;
}

}  // namespace sorvan::runtime

namespace sorvan::runtime {

bool KVCache::canResumeAt(std::int64_t end) const {
  return std::all_of(layers_.begin(), layers_.end(), [end](const LayerKVCache& l) { return l.canResumeAt(end); });
}

KVCache KVCache::prefix(std::int64_t end) const {
  std::vector<LayerKVCache> layers;
  layers.reserve(layers_.size());
  for (const auto& layer : layers_) layers.push_back(layer.prefix(end));
  return KVCache(std::move(layers));
}

}  // namespace sorvan::runtime
