/*
 * Two probes share one pattern: split the work into one task per pool thread, time several passes
 * and keep the fastest. The bandwidth probe fills a buffer in parallel and then sums it with AVX2
 * loads. The FMA probe runs twelve register-only multiply-add chains per thread and picks AVX-512
 * or AVX2 once, at run time. Both add their results to an atomic sink, so that the compiler has to
 * keep the measured work. Both also rely on parallelFor returning only when every task has
 * finished, since the clock is read right after it.
 */
#include "bench/kernels/machine_probe.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/thread_pool.h"

namespace sorvan::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The loads are aligned ones, so p must lie on a 32-byte boundary. Only whole blocks of 16 words
// are summed: with n = 40 the loop stops at i = 32, so callers pass multiples of 16. Four separate
// accumulators keep the additions from waiting on each other, which leaves memory as the limit.
// The sum may wrap, as its value is only used to keep the loads alive.
__attribute__((target("avx2"))) uint64_t sumAvx2(const uint64_t* p, size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
  }
  a = _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d));
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), a);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Independent FMA chains in named registers (arrays would be kept on the
// stack and turn the loop into a store benchmark); the empty asm keeps the
// compiler from folding the chains.
#define SORVAN_FMA_CHAINS(OP, m, a)                                                       \
  x0 = OP(x0, m, a); x1 = OP(x1, m, a); x2 = OP(x2, m, a); x3 = OP(x3, m, a);          \
  x4 = OP(x4, m, a); x5 = OP(x5, m, a); x6 = OP(x6, m, a); x7 = OP(x7, m, a);          \
  x8 = OP(x8, m, a); x9 = OP(x9, m, a); x10 = OP(x10, m, a); x11 = OP(x11, m, a);

// The target attribute allows these instructions in this function alone, so it may only be called
// after the run-time check for avx512f.
__attribute__((target("avx512f"))) double fmaLoop512(int64_t iterations) {
  __m512 x0 = _mm512_set1_ps(0.1f), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0,
         x7 = x0, x8 = x0, x9 = x0, x10 = x0, x11 = x0;
  // These constants hold every chain at its starting value: 0.1 * 0.999999 + 1e-7 = 0.1. The
  // numbers therefore never drift towards overflow or denormals, which could change the speed of
  // the instructions.
  const __m512 m = _mm512_set1_ps(0.999999f), a = _mm512_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
    SORVAN_FMA_CHAINS(_mm512_fmadd_ps, m, a)
    __asm__ volatile("" : "+v"(x0), "+v"(x1), "+v"(x2), "+v"(x3), "+v"(x4), "+v"(x5));
    __asm__ volatile("" : "+v"(x6), "+v"(x7), "+v"(x8), "+v"(x9), "+v"(x10), "+v"(x11));
  }
  // All twelve chains flow into the result, so none of them is dead code.
  const __m512 total = _mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(x0, x1), _mm512_add_ps(x2, x3)),
                    _mm512_add_ps(_mm512_add_ps(x4, x5), _mm512_add_ps(x6, x7))),
      _mm512_add_ps(_mm512_add_ps(x8, x9), _mm512_add_ps(x10, x11)));
  return static_cast<double>(_mm512_reduce_add_ps(total));
}

__attribute__((target("avx2,fma"))) double fmaLoop256(int64_t iterations) {
  __m256 x0 = _mm256_set1_ps(0.1f), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0,
         x7 = x0, x8 = x0, x9 = x0, x10 = x0, x11 = x0;
  const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
    SORVAN_FMA_CHAINS(_mm256_fmadd_ps, m, a)
    __asm__ volatile("" : "+x"(x0), "+x"(x1), "+x"(x2), "+x"(x3), "+x"(x4), "+x"(x5));
    __asm__ volatile("" : "+x"(x6), "+x"(x7), "+x"(x8), "+x"(x9), "+x"(x10), "+x"(x11));
  }
  const __m256 total = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(x0, x1), _mm256_add_ps(x2, x3)),
                    _mm256_add_ps(_mm256_add_ps(x4, x5), _mm256_add_ps(x6, x7))),
      _mm256_add_ps(_mm256_add_ps(x8, x9), _mm256_add_ps(x10, x11)));
  float lanes[8];
  _mm256_storeu_ps(lanes, total);
  return static_cast<double>(lanes[0]);
}

#undef SORVAN_FMA_CHAINS

}  // namespace

double streamBandwidth(runtime::ThreadPool& pool, size_t bytes) {
  const size_t words = bytes / sizeof(uint64_t);
  // Memory from aligned_alloc has to go back through std::free, hence the custom deleter.
  std::unique_ptr<uint64_t[], decltype(&std::free)> buffer(
      static_cast<uint64_t*>(std::aligned_alloc(64, words * sizeof(uint64_t))), &std::free);
  const auto threads = static_cast<int64_t>(pool.size());
  // Rounding down to 16 words keeps each part a multiple of 128 bytes, so every part starts
  // aligned for sumAvx2 and no cache line is shared. For 1 GiB and 6 threads, 134217728 / 6 =
  // 22369621 becomes 22369616, and the last 256 bytes stay unread.
  const size_t part = (words / static_cast<size_t>(threads)) & ~size_t{15};
  // Touch the pages from the threads that will read them.
  pool.parallelFor(threads, [&](int64_t t) {
    std::memset(buffer.get() + static_cast<size_t>(t) * part, 1, part * sizeof(uint64_t));
  });
  std::atomic<uint64_t> sink{0};
  double best = 0.0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto start = Clock::now();
    pool.parallelFor(threads, [&](int64_t t) {
      sink += sumAvx2(buffer.get() + static_cast<size_t>(t) * part, part);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Counts the bytes really summed, part * threads * 8, and not the requested size, which may be
    // slightly larger.
    best = std::max(best, static_cast<double>(part * static_cast<size_t>(threads) * 8) / seconds);
  }
  return best;
}

double fmaPeak(runtime::ThreadPool& pool) {
  const bool wide = __builtin_cpu_supports("avx512f");
  constexpr int64_t kIterations = 20'000'000;
  // Chains times float lanes times two operations per FMA: 12 * 16 * 2 = 384 with AVX-512, 12 * 8
  // * 2 = 192 with AVX2.
  const double flopsPerIteration = wide ? 12.0 * 16 * 2 : 12.0 * 8 * 2;
  std::atomic<double> sink{0};
  double best = 0.0;
  // Best of several short passes: other processes on the machine only ever
  // make a pass slower.
  for (int pass = 0; pass < 9; ++pass) {
    const auto start = Clock::now();
    pool.parallelFor(static_cast<int64_t>(pool.size()), [&](int64_t) {
      double value = wide ? fmaLoop512(kIterations) : fmaLoop256(kIterations);
      double expected = sink.load();
      // Adds to the atomic double by compare-and-swap. A failed attempt reloads expected with the
      // current sum, so the retry loses no other thread's value.
      while (!sink.compare_exchange_weak(expected, expected + value)) {
      }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, flopsPerIteration * kIterations * static_cast<double>(pool.size()) / seconds);
  }
  return best;
}

}  // namespace sorvan::bench
