// Blocked attention over the KV cache against a direct reference: odd head
// dims, query counts that do not fill a block, sliding windows, chunked
// appends and split key ranges (one query, many threads).
#include "runtime/gemma4_attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "runtime/thread_pool.h"

namespace sorvan::runtime {
namespace {

// The test runs the same random keys, values and queries through two routes. Keys and values go
// into a LayerKVCache in pieces and attend reads them from there, while reference() works from the
// full untrimmed arrays and absolute positions. Equal outputs therefore also show that trimming
// and chunking leave no trace. Each Shape drives one such round, and all rounds draw from one
// seeded generator, so inserting a shape changes the data of those after it.
struct Shape {
  int heads, kvHeads, dim;
  std::optional<int> window;
  int64_t prior, n;  // positions already cached, new queries
};

// softmax(q·k) · v over the visible positions, in double.
std::vector<float> reference(const Shape& s, const std::vector<float>& q, const std::vector<float>& k,
                             const std::vector<float>& v) {
  // Query heads that share one key/value head: with 4 heads and 2 kvHeads the group is 2, so heads
  // 0 and 1 read kv head 0 and heads 2 and 3 read kv head 1. heads must be a multiple of kvHeads.
  const int group = s.heads / s.kvHeads;
  std::vector<float> out(static_cast<size_t>(s.n * s.heads * s.dim));
  for (int64_t i = 0; i < s.n; ++i) {
    const int64_t pos = s.prior + i;
    // The window counts the query's own position: with window 8 and pos 36, lo is 29, which leaves
    // 8 positions.
    const int64_t lo = s.window ? std::max<int64_t>(0, pos - *s.window + 1) : 0;
    for (int h = 0; h < s.heads; ++h) {
      const int g = h / group;
      std::vector<double> w;
      double best = -1e300;
      for (int64_t j = lo; j <= pos; ++j) {
        double dot = 0;
        for (int d = 0; d < s.dim; ++d)
          dot += static_cast<double>(q[static_cast<size_t>((i * s.heads + h) * s.dim + d)]) *
                 k[static_cast<size_t>((j * s.kvHeads + g) * s.dim + d)];
        w.push_back(dot);
        best = std::max(best, dot);
      }
      double total = 0;
      // Subtracting the largest score makes the biggest exponential 1, so nothing overflows and
      // total is at least 1. The inner assignment also turns each score in w into its weight.
      for (double& x : w) total += x = std::exp(x - best);
      for (int d = 0; d < s.dim; ++d) {
        double acc = 0;
        for (int64_t j = lo; j <= pos; ++j)
          acc += w[static_cast<size_t>(j - lo)] * v[static_cast<size_t>((j * s.kvHeads + g) * s.dim + d)];
        out[static_cast<size_t>((i * s.heads + h) * s.dim + d)] = static_cast<float>(acc / total);
      }
    }
  }
  return out;
}

TEST(Gemma4AttentionTest, MatchesTheDirectComputation) {
  const std::vector<Shape> shapes = {
      {4, 1, 64, std::nullopt, 0, 5},   {4, 2, 80, std::nullopt, 3, 7},  {8, 1, 128, 8, 0, 37},
      {2, 2, 16, 5, 40, 1},             {8, 2, 256, std::nullopt, 600, 1}, {4, 1, 64, 300, 250, 90},
      {3, 1, 48, std::nullopt, 0, 300}, {8, 1, 256, std::nullopt, 300, 1}, {6, 1, 64, std::nullopt, 100, 1},
  };
  ThreadPool pool(3);
  const ParallelFor parallel = [&pool](int64_t count, const std::function<void(int64_t)>& body) {
    pool.parallelFor(count, body);
  };
  std::mt19937 engine(5);
  std::normal_distribution<float> normal(0.0f, 0.3f);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << s.heads << "/" << s.kvHeads << " d" << s.dim << " prior " << s.prior
                                      << " n " << s.n);
    const int64_t total = s.prior + s.n;
    std::vector<float> k(static_cast<size_t>(total * s.kvHeads * s.dim)), v(k.size());
    std::vector<float> q(static_cast<size_t>(s.n * s.heads * s.dim));
    for (float& x : k) x = normal(engine);
    for (float& x : v) x = normal(engine);
    for (float& x : q) x = normal(engine);
    LayerKVCache cache(s.kvHeads, s.dim, s.window);
    // Earlier positions arrive in uneven chunks, trimmed like a real run.
    const int64_t row = static_cast<int64_t>(s.kvHeads) * s.dim;
    for (int64_t p = 0; p < s.prior;) {
      // Chunk sizes follow from p: a prior of 40 arrives as 1, 2, 4, 8, 16 and a final 9 cut off
      // by the minimum.
      const int64_t chunk = std::min<int64_t>(s.prior - p, 1 + p % 97);
      cache.append(k.data() + p * row, v.data() + p * row, chunk);
      cache.trim();
      p += chunk;
    }
    // The new rows go in before attend because each query also sees its own position. They are not
    // trimmed first: with window 300, prior 250 and n 90, the query at 250 still reads position 0,
    // though the last one, at 339, starts at 40.
    cache.append(k.data() + s.prior * row, v.data() + s.prior * row, s.n);
    std::vector<float> out(q.size());
    attend(q.data(), s.n, s.prior, s.heads, cache, out.data(), parallel, 3);
    const std::vector<float> expected = reference(s, q, k, v);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 2e-5f) << i;
  }
}

}  // namespace
}  // namespace sorvan::runtime
