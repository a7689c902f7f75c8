#include "runtime/kv_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "runtime/huge_page_allocator.h"

namespace sorvan::runtime {

namespace {

// Slab memory of caches that are gone, kept for the caches that come next
// (the next prompt of a book, the next question) up to kMaxBytes: memory
// that was touched once costs nothing to touch again, where fresh memory
// costs a page fault per page, two milliseconds per 2 MiB on the virtual
// machines this often runs on, about a tenth of a prompt's time.
class SlabMemory {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{256} << 20;

  static SlabMemory& instance() {
    static auto* memory = new SlabMemory;  // never destroyed: caches may outlive static destructors
    return *memory;
  }

  float* take(std::size_t floats) {
    {
      std::lock_guard lock(mutex_);
      // The most recently kept first: its lines may still be in cache.
      for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        if (it->floats != floats) continue;
        float* memory = it->memory;
        kept_.erase(std::next(it).base());
        keptBytes_ -= floats * sizeof(float);
        return memory;
      }
    }
    return HugePageAllocator<float>().allocate(floats);
  }

  void give(float* memory, std::size_t floats) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (keptBytes_ + floats * sizeof(float) <= kMaxBytes) {
        try {
          kept_.push_back({memory, floats});
          keptBytes_ += floats * sizeof(float);
          return;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    HugePageAllocator<float>().deallocate(memory, floats);
  }

 private:
  struct Kept {
    float* memory;
    std::size_t floats;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::size_t keptBytes_ = 0;
};

}  // namespace

struct LayerKVCache::Slab {
  explicit Slab(std::int64_t blockFloats)
      : blockFloats(blockFloats),
        blocks(std::max<std::int64_t>(
            1, static_cast<std::int64_t>(HugePageAllocator<float>::kHugePage / sizeof(float)) / blockFloats)),
        memory(SlabMemory::instance().take(static_cast<std::size_t>(blocks * blockFloats))) {}
  ~Slab() { SlabMemory::instance().give(memory, static_cast<std::size_t>(blocks * blockFloats)); }
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;

  const std::int64_t blockFloats;
  const std::int64_t blocks;
  float* const memory;
  // The next block to hand out; caches sharing the slab may append from
  // different threads.
  std::atomic<std::int64_t> next{0};
};

std::shared_ptr<float[]> LayerKVCache::newBlock() {
  const std::int64_t floats = 2 * partSize();
  std::int64_t index = slab_ ? slab_->next.fetch_add(1) : 0;
  if (!slab_ || index >= slab_->blocks) {
    slab_ = std::make_shared<Slab>(floats);
    index = slab_->next.fetch_add(1);
  }
  float* block = slab_->memory + index * floats;
  // Zeroed, so positions not written yet read as 0 rather than garbage.
  std::fill_n(block, floats, 0.0f);
  return {slab_, block};
}

LayerKVCache::LayerKVCache(int kvHeads, int headDim, std::optional<int> window)
    : kvHeads_(kvHeads), headDim_(headDim), window_(window) {
  if (kvHeads <= 0 || headDim <= 0) throw std::invalid_argument("empty KV cache shape");
  if (window && *window <= 0) throw std::invalid_argument("sliding window must be positive");
}

void LayerKVCache::append(const float* keys, const float* values, std::int64_t n) {
  const std::int64_t row = static_cast<std::int64_t>(kvHeads_) * headDim_;
  // One block's worth of positions at a time. Keys are transposed 16
  // dimensions at a time, so the key rows read and the block rows written
  // stay in L1.
  constexpr int kTile = 16;
  for (std::int64_t i = 0; i < n;) {
    const std::int64_t pos = length_ + i;
    const std::int64_t block = pos / kBlockPositions - firstBlock_;
    if (block == static_cast<std::int64_t>(blocks_.size())) blocks_.push_back(newBlock());
    float* base = blocks_[static_cast<std::size_t>(block)].get();
    const std::int64_t offset = pos % kBlockPositions;
    const std::int64_t take = std::min(n - i, kBlockPositions - offset);
    for (int h = 0; h < kvHeads_; ++h) {
      const float* k = keys + i * row + static_cast<std::int64_t>(h) * headDim_;
      float* kt = base + static_cast<std::int64_t>(h) * kBlockPositions * headDim_ + offset;
      for (int d0 = 0; d0 < headDim_; d0 += kTile) {
        const int dims = std::min(kTile, headDim_ - d0);
        for (std::int64_t t = 0; t < take; ++t) {
          const float* src = k + t * row + d0;
          float* dst = kt + static_cast<std::int64_t>(d0) * kBlockPositions + t;
          for (int d = 0; d < dims; ++d) dst[static_cast<std::int64_t>(d) * kBlockPositions] = src[d];
        }
      }
      for (std::int64_t t = 0; t < take; ++t)
        std::memcpy(base + partSize() + (static_cast<std::int64_t>(h) * kBlockPositions + offset + t) * headDim_,
                    values + (i + t) * row + static_cast<std::int64_t>(h) * headDim_, sizeof(float) * headDim_);
    }
    i += take;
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
  out.slab_ = slab_;
  out.length_ = end;
  out.firstBlock_ = firstBlock_;
  const std::int64_t wholeBlocks = end / kBlockPositions - firstBlock_;
  for (std::int64_t b = 0; b < wholeBlocks; ++b) out.blocks_.push_back(blocks_[static_cast<std::size_t>(b)]);
  const std::int64_t inLast = end % kBlockPositions;
  if (inLast > 0) {
    // The block `end` falls into: this cache may append to it (or has), so the
    // new cache gets its own copy of the positions below `end`.
    const float* source = blocks_[static_cast<std::size_t>(wholeBlocks)].get();
    std::shared_ptr<float[]> copy = out.newBlock();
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
