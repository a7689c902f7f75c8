// Scaled-dot-product attention of Gemma 4 layers over a KV cache: scale 1,
// grouped KV heads, causal, optional sliding window.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/kv_cache.h"

namespace sorvan::runtime {

// Runs body(i) for every i in [0, count), possibly on several threads; returns
// when all are done. The attention code takes its threads through this.
using ParallelFor = std::function<void(int64_t count, const std::function<void(int64_t)>& body)>;

// Attention of `n` queries at positions firstPos .. firstPos+n-1 against
// `cache`, which already holds their own keys and values. Query head h uses
// KV head h / (numHeads / cache.kvHeads()). A query at position p sees keys
// at positions max(0, p - window + 1) .. p on a sliding layer, 0 .. p
// otherwise. Scores are not scaled (Gemma 4 normalises q and k instead).
// q, out: [n][numHeads * headDim]. Precondition: the cache holds every key
// those queries see (checked with std::logic_error).
void attend(const float* q, int64_t n, int64_t firstPos, int numHeads, const LayerKVCache& cache,
            float* out, const ParallelFor& parallel, int threads);

}  // namespace sorvan::runtime
