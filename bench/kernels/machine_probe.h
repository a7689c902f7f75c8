// Measures what the machine can do at most: memory streaming bandwidth and
// the float32 FMA peak, so kernel figures can be given as fractions of them.
#pragma once

#include <cstddef>

namespace sorvan::runtime {
class ThreadPool;
}

namespace sorvan::bench {

// Bytes per second read by `threads` threads summing disjoint parts of a
// buffer far larger than the caches (best of a few passes).
double streamBandwidth(runtime::ThreadPool& pool, size_t bytes);

// float32 FLOP/s of independent fused multiply-adds on the widest vectors
// this processor has (AVX-512, else AVX2), on every thread of `pool`.
double fmaPeak(runtime::ThreadPool& pool);

}  // namespace sorvan::bench
