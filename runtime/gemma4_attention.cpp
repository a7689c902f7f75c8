#include "runtime/gemma4_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "runtime/gemma4_attention_tiles.h"
#include "runtime/kernels.h"

namespace sorvan::runtime {

namespace {

constexpr int64_t kQueryBlock = 16;  // queries sharing one pass over the keys
constexpr int64_t kKeyTile = 128;    // keys scored before the running softmax is updated
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// One unit of work: a block of queries, one KV head, one contiguous range of
// key positions. Its rows (query, head-in-group) carry a running max `m`, a
// running sum `l` and an unnormalised output `acc` (online softmax).
struct WorkItem {
  int64_t q0, q1;  // query rows [q0, q1)
  int kvHead;
  int64_t k0, k1;  // key positions [k0, k1)
};

struct Geometry {
  const float* q;
  int64_t firstPos;
  int numHeads, headDim, group;
  int64_t window;  // 0: full attention
  const LayerKVCache* cache;
  int64_t rowWidth() const { return static_cast<int64_t>(numHeads) * headDim; }
  int64_t firstVisible(int64_t pos) const { return window > 0 ? std::max<int64_t>(0, pos - window + 1) : 0; }
};

// Scores the keys [t0, t1) (all in one cache block) for every row of the
// item, masks what the rows may not see and folds the tile into the running
// softmax; then adds the tile's values.
void processTile(const Geometry& g, const WorkItem& w, int64_t t0, int64_t t1, const float* const* rowPtrs,
                 float* m, float* l, float* acc, std::vector<float>& scores) {
  const int64_t rows = (w.q1 - w.q0) * g.group;
  const int64_t tile = t1 - t0;
  scores.resize(static_cast<size_t>(rows * tile));
  const float* keysT = g.cache->keyBlock(t0, w.kvHead) + t0 % LayerKVCache::kBlockPositions;
  tiles::scoreTile(rowPtrs, rows, keysT, LayerKVCache::kBlockPositions, tile, g.headDim, scores.data(), tile);
  for (int64_t qi = w.q0; qi < w.q1; ++qi) {
    // The keys this query sees form one range of the tile.
    const int64_t pos = g.firstPos + qi;
    const int64_t from = std::clamp<int64_t>(g.firstVisible(pos) - t0, 0, tile);
    const int64_t to = std::clamp<int64_t>(pos + 1 - t0, from, tile);
    for (int hh = 0; hh < g.group; ++hh) {
      const int64_t r = (qi - w.q0) * g.group + hh;
      float* s = scores.data() + r * tile;
      std::fill(s, s + from, 0.0f);
      std::fill(s + to, s + tile, 0.0f);
      if (from == to) continue;
      const float tileMax = *std::max_element(s + from, s + to);
      const float newMax = std::max(m[r], tileMax);
      const float correction = m[r] == kMinusInf ? 0.0f : std::exp(m[r] - newMax);
      if (correction != 1.0f) {
        l[r] *= correction;
        scale(acc + r * g.headDim, g.headDim, correction);
      }
      l[r] += static_cast<float>(expShifted(s + from, to - from, newMax));
      m[r] = newMax;
    }
  }
  tiles::accumulateTile(scores.data(), tile, rows, g.cache->value(t0, w.kvHead), tile, g.headDim, acc);
}

// Runs one item; its partial state goes to `state` laid out per row as
// [m, l, acc[headDim]].
void runItem(const Geometry& g, const WorkItem& w, float* state) {
  const int64_t rows = (w.q1 - w.q0) * g.group;
  const int64_t stride = g.headDim + 2;
  // Per-thread buffers, reused so decoding allocates nothing per token.
  thread_local std::vector<float> m, l, acc;
  thread_local std::vector<const float*> rowPtrs;
  m.assign(static_cast<size_t>(rows), kMinusInf);
  l.assign(static_cast<size_t>(rows), 0.0f);
  acc.assign(static_cast<size_t>(rows * g.headDim), 0.0f);
  rowPtrs.resize(static_cast<size_t>(rows));
  for (int64_t qi = w.q0; qi < w.q1; ++qi)
    for (int hh = 0; hh < g.group; ++hh)
      rowPtrs[static_cast<size_t>((qi - w.q0) * g.group + hh)] =
          g.q + qi * g.rowWidth() + (static_cast<int64_t>(w.kvHead) * g.group + hh) * g.headDim;
  thread_local std::vector<float> scores;
  for (int64_t t0 = w.k0; t0 < w.k1;) {
    const int64_t t1 = std::min({w.k1, t0 + kKeyTile, t0 + g.cache->contiguousFrom(t0)});
    processTile(g, w, t0, t1, rowPtrs.data(), m.data(), l.data(), acc.data(), scores);
    t0 = t1;
  }
  for (int64_t r = 0; r < rows; ++r) {
    state[r * stride] = m[static_cast<size_t>(r)];
    state[r * stride + 1] = l[static_cast<size_t>(r)];
    std::copy_n(acc.data() + r * g.headDim, g.headDim, state + r * stride + 2);
  }
}

}  // namespace

void attend(const float* q, int64_t n, int64_t firstPos, int numHeads, const LayerKVCache& cache,
            float* out, const ParallelFor& parallel, int threads) {
  if (n <= 0) return;
  const int kvHeads = cache.kvHeads();
  Geometry g{q, firstPos, numHeads, cache.headDim(), numHeads / kvHeads,
             cache.window() ? *cache.window() : 0, &cache};
  if (g.group * kvHeads != numHeads) throw std::logic_error("heads do not divide into KV groups");
  if (firstPos + n > cache.length() || g.firstVisible(firstPos) < cache.firstHeld())
    throw std::logic_error("attention over keys the cache does not hold");

  // Split keys into parts only when there are too few query blocks to keep
  // every thread busy (decoding one token over a long context).
  const int64_t qBlocks = (n + kQueryBlock - 1) / kQueryBlock;
  const int64_t maxKeys = firstPos + n - g.firstVisible(firstPos);
  int64_t parts = 1;
  if (qBlocks * kvHeads < 2 * threads)
    parts = std::clamp<int64_t>((2 * threads) / (qBlocks * kvHeads), 1, std::max<int64_t>(1, maxKeys / 64));

  // The calling thread's buffers (named through references, so the loop
  // bodies on other threads see these and not their own).
  thread_local std::vector<WorkItem> itemBuffer;
  thread_local std::vector<float> stateBuffer;
  std::vector<WorkItem>& items = itemBuffer;
  items.clear();
  for (int64_t b = 0; b < qBlocks; ++b) {
    const int64_t q0 = b * kQueryBlock, q1 = std::min(n, q0 + kQueryBlock);
    const int64_t k0 = g.firstVisible(firstPos + q0), k1 = firstPos + q1;
    for (int h = 0; h < kvHeads; ++h)
      for (int64_t p = 0; p < parts; ++p)
        items.push_back({q0, q1, h, k0 + (k1 - k0) * p / parts, k0 + (k1 - k0) * (p + 1) / parts});
  }
  const int64_t stride = g.headDim + 2;
  const int64_t itemState = kQueryBlock * g.group * stride;
  std::vector<float>& state = stateBuffer;
  state.resize(items.size() * static_cast<size_t>(itemState));
  // Combines the parts of the (query block, KV head) whose items start at
  // `first` into normalised rows of `out`.
  const auto combine = [&](size_t first) {
    const WorkItem& w = items[first];
    for (int64_t qi = w.q0; qi < w.q1; ++qi) {
      for (int hh = 0; hh < g.group; ++hh) {
        const int64_t r = (qi - w.q0) * g.group + hh;
        float best = kMinusInf;
        for (int64_t p = 0; p < parts; ++p) best = std::max(best, state[(first + p) * itemState + r * stride]);
        float* dst = out + qi * g.rowWidth() + (static_cast<int64_t>(w.kvHead) * g.group + hh) * g.headDim;
        std::fill_n(dst, g.headDim, 0.0f);
        float total = 0.0f;
        for (int64_t p = 0; p < parts; ++p) {
          const float* s = state.data() + (first + p) * itemState + r * stride;
          if (s[0] == kMinusInf) continue;
          const float weight = std::exp(s[0] - best);
          total += weight * s[1];
          axpy(weight, s + 2, dst, g.headDim);
        }
        if (total > 0.0f) scale(dst, g.headDim, 1.0f / total);
      }
    }
  };
  // Later query blocks see more keys: they go first, so the cheap items
  // fill the gaps at the end instead of one long item running alone. An
  // item that is all of its rows' keys writes its rows at once.
  const auto itemCount = static_cast<int64_t>(items.size());
  parallel(itemCount, [&](int64_t task) {
    const int64_t i = itemCount - 1 - task;
    runItem(g, items[static_cast<size_t>(i)], state.data() + i * itemState);
    if (parts == 1) combine(static_cast<size_t>(i));
  });
  if (parts > 1)
    for (size_t first = 0; first < items.size(); first += static_cast<size_t>(parts)) combine(first);
}

}  // namespace sorvan::runtime
