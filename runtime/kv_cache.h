// Key/value caches of the attention layers: full layers keep every position,
// sliding-window layers keep only the positions future queries can still see.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sorvan::runtime {

// Keys and values of one attention layer, float32, stored per KV head in
// blocks of kBlockPositions positions so the cache grows without moving what
// it holds and a sliding layer drops whole blocks that fell out of its window.
// Layout of a block: keys transposed [kvHeads][headDim][kBlockPositions]
// (so scores of many positions come from one pass over the query), then
// values [kvHeads][kBlockPositions][headDim]. Positions are absolute token
// indices starting at 0.
// Caches made by prefix() share the blocks they have in common; a block is
// only ever written by the cache that made it, at positions no other cache
// holds, so they never see each other's appends.
// Blocks are carved out of slabs of at least 2 MiB that ask for transparent
// huge pages, and the memory of slabs no cache uses any more is kept (up to
// 256 MiB) for the next caches: a prompt fills megabytes of fresh cache, and
// fresh memory costs a page fault per page. A slab lives as long as a block
// or a cache that takes blocks from it, so a layer holds at most one slab
// beyond its blocks.
// Thread contract: appends and trims from one thread; concurrent readers are
// fine between those calls.
class LayerKVCache {
 public:
  static constexpr std::int64_t kBlockPositions = 256;

  // `window` set: a sliding layer whose queries see themselves and the
  // window - 1 positions before them.
  LayerKVCache(int kvHeads, int headDim, std::optional<int> window);

  int kvHeads() const { return kvHeads_; }
  int headDim() const { return headDim_; }
  std::optional<int> window() const { return window_; }
  // Number of positions appended so far (the next position to append).
  std::int64_t length() const { return length_; }
  // The oldest position still held.
  std::int64_t firstHeld() const { return firstBlock_ * kBlockPositions; }

  // Appends `n` positions. keys/values: [n][kvHeads*headDim], row-major.
  // Throws std::bad_alloc when memory runs out.
  void append(const float* keys, const float* values, std::int64_t n);

  // Keys of `head` in the block holding `pos`, transposed: element d of the
  // key at position p (same block) is at [d * kBlockPositions + p % kBlockPositions].
  const float* keyBlock(std::int64_t pos, int head) const {
    return blockBase(pos) + static_cast<std::int64_t>(head) * kBlockPositions * headDim_;
  }
  float keyAt(std::int64_t pos, int head, int d) const {
    return keyBlock(pos, head)[static_cast<std::int64_t>(d) * kBlockPositions + pos % kBlockPositions];
  }
  // Value vector [headDim] of `head` at `pos` (firstHeld() <= pos < length()).
  const float* value(std::int64_t pos, int head) const {
    return blockBase(pos) + partSize() +
           (static_cast<std::int64_t>(head) * kBlockPositions + pos % kBlockPositions) * headDim_;
  }
  // Number of positions from `pos` that lie in the same block.
  std::int64_t contiguousFrom(std::int64_t pos) const {
    return kBlockPositions - pos % kBlockPositions;
  }

  // Sliding layers: frees blocks whose positions no later query can see.
  // Call once all layers sharing this cache finished the current step.
  void trim();

  // Bytes currently allocated.
  std::int64_t bytes() const;

  // Whether a query at position `end` could run after this cache were cut
  // back to `end` positions: `end` <= length() and, on a sliding layer,
  // every position that query sees is still held.
  bool canResumeAt(std::int64_t end) const;
  // A cache holding this one's positions [firstHeld(), end), so that appends
  // continue at `end`. Blocks wholly below `end` are shared; the block `end`
  // falls into is copied (positions from `end` on zeroed), so appends to
  // either cache never reach the other. Precondition: canResumeAt(end)
  // (std::logic_error otherwise). Throws std::bad_alloc.
  LayerKVCache prefix(std::int64_t end) const;
  // Calls visit(block) for every block held (to count shared memory once).
  template <class Visit>
  void forEachBlock(Visit&& visit) const {
    for (const auto& block : blocks_) visit(static_cast<const void*>(block.get()));
  }
  std::int64_t blockBytes() const { return 2 * partSize() * static_cast<std::int64_t>(sizeof(float)); }

 private:
  struct Slab;
  // A zeroed block from the current slab (or a new one).
  std::shared_ptr<float[]> newBlock();

  std::int64_t partSize() const { return static_cast<std::int64_t>(kvHeads_) * kBlockPositions * headDim_; }
  const float* blockBase(std::int64_t pos) const {
    return blocks_[static_cast<std::size_t>(pos / kBlockPositions - firstBlock_)].get();
  }

  int kvHeads_;
  int headDim_;
  std::optional<int> window_;
  std::int64_t length_ = 0;
  std::int64_t firstBlock_ = 0;  // block index (absolute) of blocks_[0]
  std::vector<std::shared_ptr<float[]>> blocks_;
  // The slab new blocks come from; shared with prefixes made from this
  // cache, which take their blocks from it too.
  std::shared_ptr<Slab> slab_;
};

// The caches of one conversation: one per layer that computes its own keys
// and values (KV-shared layers read the cache of their source layer).
// Expensive to copy; move it. Thread contract: one forward pass at a time.
class KVCache {
 public:
  KVCache() = default;
  explicit KVCache(std::vector<LayerKVCache> layers) : layers_(std::move(layers)) {}
  KVCache(KVCache&&) = default;
  KVCache& operator=(KVCache&&) = default;

  // Positions processed so far (equal for every layer between steps).
  std::int64_t length() const { return layers_.empty() ? 0 : layers_.front().length(); }
  std::size_t layerCount() const { return layers_.size(); }
  LayerKVCache& layer(std::size_t i) { return layers_.at(i); }
  const LayerKVCache& layer(std::size_t i) const { return layers_.at(i); }
  // Trims every sliding layer; called after each forward step.
  void trim();
  std::int64_t bytes() const;

  // Every layer's canResumeAt(end) and prefix(end): the caches of the first
  // `end` positions, sharing this one's blocks below `end`.
  bool canResumeAt(std::int64_t end) const;
  KVCache prefix(std::int64_t end) const;

 private:
  std::vector<LayerKVCache> layers_;
};

}  // namespace sorvan::runtime
