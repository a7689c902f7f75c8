// Block storage of the KV cache and the trimming of sliding-window layers.
#include "runtime/kv_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace sorvan::runtime {
namespace {

// Keys hold 1000*pos + 10*head + element, values the negative.
std::vector<float> rows(int64_t first, int64_t n, int heads, int dim, float sign) {
  std::vector<float> out;
  for (int64_t p = first; p < first + n; ++p)
    for (int h = 0; h < heads; ++h)
      for (int d = 0; d < dim; ++d) out.push_back(sign * static_cast<float>(1000 * p + 10 * h + d));
  return out;
}

TEST(KVCacheTest, FullLayerKeepsEveryPositionAcrossBlocks) {
  LayerKVCache cache(2, 4, std::nullopt);
  int64_t pos = 0;
  for (int64_t chunk : {1, 300, 7, 255, 1}) {
    cache.append(rows(pos, chunk, 2, 4, 1).data(), rows(pos, chunk, 2, 4, -1).data(), chunk);
    pos += chunk;
    cache.trim();
  }
  EXPECT_EQ(cache.length(), pos);
  EXPECT_EQ(cache.firstHeld(), 0);
  for (int64_t p : {int64_t{0}, int64_t{255}, int64_t{256}, pos - 1}) {
    EXPECT_EQ(cache.keyAt(p, 1, 3), 1000.0f * p + 13);
    EXPECT_EQ(cache.value(p, 0)[2], -(1000.0f * p + 2));
  }
}

TEST(KVCacheTest, SlidingLayerDropsOnlyBlocksNoQueryCanSee) {
  const int window = 300;
  LayerKVCache cache(1, 2, window);
  int64_t pos = 0;
  for (int i = 0; i < 20; ++i) {
    const int64_t chunk = 97;
    cache.append(rows(pos, chunk, 1, 2, 1).data(), rows(pos, chunk, 1, 2, -1).data(), chunk);
    pos += chunk;
    cache.trim();
    // The next query at `pos` sees firstNeeded onwards: those stay, and
    // every block wholly before it is gone.
    const int64_t firstNeeded = std::max<int64_t>(0, pos - window + 1);
    EXPECT_LE(cache.firstHeld(), firstNeeded);
    EXPECT_GT(cache.firstHeld() + LayerKVCache::kBlockPositions, firstNeeded);
    EXPECT_EQ(cache.keyAt(firstNeeded, 0, 1), 1000.0f * firstNeeded + 1);
  }
  // Memory stays bounded by the window plus a block or two.
  EXPECT_LE(cache.bytes(), 4 * LayerKVCache::kBlockPositions * 2 * 2 * static_cast<int64_t>(sizeof(float)));
}

// A prefix holds the same keys and values up to its end; appends to it and
// to the source afterwards (over the copied block and past it) never reach
// each other. A sliding layer resumes only where it still holds the window.
TEST(KVCacheTest, PrefixesShareWhatTheyHoldAndWriteOnlyTheirOwnBlocks) {
  LayerKVCache source(2, 4, std::nullopt);
  source.append(rows(0, 600, 2, 4, 1).data(), rows(0, 600, 2, 4, -1).data(), 600);
  for (int64_t end : {int64_t{0}, int64_t{256}, int64_t{300}, int64_t{600}}) {
    SCOPED_TRACE(end);
    LayerKVCache copy = source.prefix(end);
    ASSERT_EQ(copy.length(), end);
    // The copy continues with other values (+0.5).
    std::vector<float> other = rows(end, 40, 2, 4, 1);
    for (float& v : other) v += 0.5f;
    copy.append(other.data(), other.data(), 40);
    for (int64_t p : {end - 1, end, end + 39}) {
      if (p < 0) continue;
      EXPECT_EQ(copy.keyAt(p, 1, 3), 1000.0f * p + (p < end ? 13.0f : 13.5f)) << p;
      if (p < 600) {
        EXPECT_EQ(source.keyAt(p, 1, 3), 1000.0f * p + 13) << p;
        EXPECT_EQ(source.value(p, 0)[2], -(1000.0f * p + 2)) << p;
      }
    }
  }
  EXPECT_FALSE(source.canResumeAt(601));

  LayerKVCache sliding(1, 2, 8);
  sliding.append(rows(0, 600, 1, 2, 1).data(), rows(0, 600, 1, 2, -1).data(), 600);
  sliding.trim();  // holds 512 onwards
  EXPECT_FALSE(sliding.canResumeAt(512));
  EXPECT_FALSE(sliding.canResumeAt(518));
  EXPECT_TRUE(sliding.canResumeAt(519));  // sees 512..519
  EXPECT_TRUE(sliding.canResumeAt(600));
  EXPECT_THROW(sliding.prefix(300), std::logic_error);
  EXPECT_EQ(sliding.prefix(519).keyAt(512, 0, 1), 512001.0f);
}

// Fresh memory costs a page fault per page, so the memory of a cache that is
// gone serves the next one; its blocks still read as zero where nothing was
// appended yet.
TEST(KVCacheTest, NextCacheTakesTheMemoryOfOneThatIsGoneZeroedAgain) {
  const float* before = nullptr;
  {
    LayerKVCache cache(2, 256, std::nullopt);
    cache.append(rows(0, 10, 2, 256, 1).data(), rows(0, 10, 2, 256, -1).data(), 10);
    before = cache.keyBlock(0, 0);
  }
  LayerKVCache next(2, 256, std::nullopt);
  next.append(rows(0, 1, 2, 256, 1).data(), rows(0, 1, 2, 256, -1).data(), 1);
  EXPECT_EQ(next.keyBlock(0, 0), before);
  EXPECT_EQ(next.keyAt(0, 1, 7), 17.0f);
  for (int64_t p : {1, 5, 9}) {
    EXPECT_EQ(next.keyAt(p, 1, 7), 0.0f) << p;
    EXPECT_EQ(next.value(p, 0)[3], 0.0f) << p;
  }
}

}  // namespace
}  // namespace sorvan::runtime
