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

__attribute__((target("avx512f"))) double fmaLoop512(int64_t iterations) {
  __m512 acc[16];
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i) * 1e-3f);
  const __m512 m = _mm512_set1_ps(0.999999f), a = _mm512_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < 16; ++i) acc[i] = _mm512_fmadd_ps(acc[i], m, a);
    __asm__ volatile("" : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]));
  }
  __m512 total = acc[0];
  for (int i = 1; i < 16; ++i) total = _mm512_add_ps(total, acc[i]);
  return static_cast<double>(_mm512_reduce_add_ps(total));
}

__attribute__((target("avx2,fma"))) double fmaLoop256(int64_t iterations) {
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(static_cast<float>(i) * 1e-3f);
  const __m256 m = _mm256_set1_ps(0.999999f), a = _mm256_set1_ps(1e-7f);
  for (int64_t it = 0; it < iterations; ++it) {
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], m, a);
    __asm__ volatile("" : "+x"(acc[0]), "+x"(acc[1]), "+x"(acc[2]), "+x"(acc[3]));
  }
  float lanes[8];
  __m256 total = acc[0];
  for (int i = 1; i < 12; ++i) total = _mm256_add_ps(total, acc[i]);
  _mm256_storeu_ps(lanes, total);
  return static_cast<double>(lanes[0] + lanes[7]);
}

}  // namespace

double streamBandwidth(runtime::ThreadPool& pool, size_t bytes) {
  const size_t words = bytes / sizeof(uint64_t);
  std::unique_ptr<uint64_t[], decltype(&std::free)> buffer(
      static_cast<uint64_t*>(std::aligned_alloc(64, words * sizeof(uint64_t))), &std::free);
  const auto threads = static_cast<int64_t>(pool.size());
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
    best = std::max(best, static_cast<double>(part * static_cast<size_t>(threads) * 8) / seconds);
  }
  return best;
}

double fmaPeak(runtime::ThreadPool& pool) {
  const bool wide = __builtin_cpu_supports("avx512f");
  constexpr int64_t kIterations = 20'000'000;
  const double flopsPerIteration = wide ? 16.0 * 16 * 2 : 12.0 * 8 * 2;
  std::atomic<double> sink{0};
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = Clock::now();
    pool.parallelFor(static_cast<int64_t>(pool.size()), [&](int64_t) {
      double value = wide ? fmaLoop512(kIterations) : fmaLoop256(kIterations);
      double expected = sink.load();
      while (!sink.compare_exchange_weak(expected, expected + value)) {
      }
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, flopsPerIteration * kIterations * static_cast<double>(pool.size()) / seconds);
  }
  return best;
}

}  // namespace sorvan::bench
