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

}  // namespace
}  // namespace sorvan::runtime
