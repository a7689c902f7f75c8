// Matrix products on the shapes of the real Gemma 4 models, on one thread
// and on all threads, reported against the machine's own limits:
//  - decode (one activation row): weight bytes streamed per second, and as
//    a fraction of the measured streaming bandwidth ("of_bandwidth");
//  - prefill (512 rows): GFLOP/s, and as a fraction of the measured FMA
//    peak ("of_peak").
// Decode matrices are replicated until the set exceeds the last-level cache
// many times over, and each iteration uses the next copy, so weights really
// come from memory as they do when decoding a whole model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/kernels/machine_probe.h"
#include "core/processors.h"
#include "runtime/huge_page_allocator.h"
#include "runtime/kernels.h"
#include "runtime/thread_pool.h"

namespace sorvan::bench {
namespace {

using runtime::ComputeContext;
using runtime::DType;
using runtime::KernelPath;
using runtime::ThreadPool;
using runtime::WeightFormat;
using runtime::WeightMatrix;

constexpr size_t kStreamSetBytes = size_t{512} << 20;
constexpr int64_t kPrefillRows = 512;

struct Machine {
  double bandwidthOne = 0, bandwidthAll = 0;  // bytes/s
  double peakOne = 0, peakAll = 0;            // FLOP/s
};
Machine machine;

// --threads=N sets the size of the all-threads pool; by default it is the
// number of processors this process may run on (so `taskset` narrows it),
// capped by its control group's CPU quota.
// --weight-offset=N starts each matrix's packed weights N bytes past a
// 64-byte boundary, where a model file may put them.
size_t threadsOption = 0, weightOffset = 0;

size_t allowedProcessors() { return threadsOption > 0 ? threadsOption : sorvan::processors::usable(); }

ThreadPool& pool(size_t threads) {
  static ThreadPool one(1);
  static ThreadPool all(allowedProcessors());
  return threads == 1 ? one : all;
}

// Random bytes are valid packed codes and BF16 bit patterns alike; scales
// get small positive values so sums stay finite. The bytes sit in 2 MiB
// pages, as a model's files read from disk are mapped.
struct OwnedMatrix {
  std::vector<uint8_t, runtime::HugePageAllocator<uint8_t>> data, scales, biases;
  WeightMatrix view;
};

std::unique_ptr<OwnedMatrix> makeMatrix(WeightFormat format, int bits, int64_t rows, int64_t cols,
                                        std::mt19937_64& rng) {
  auto m = std::make_unique<OwnedMatrix>();
  WeightMatrix& w = m->view;
  w.format = format;
  w.rows = rows;
  w.cols = cols;
  if (format == WeightFormat::Affine) {
    w.bits = bits;
    w.groupSize = 64;
    w.scaleType = DType::BF16;
  }
  m->data.resize(weightOffset + w.rowBytes() * static_cast<size_t>(rows));
  for (size_t i = 0; i + 8 <= m->data.size(); i += 8) {
    uint64_t v = rng();
    if (format == WeightFormat::BF16) v &= 0xbfffbfffbfffbfffull;  // finite, |v| < 2
    std::memcpy(m->data.data() + i, &v, 8);
  }
  if (format == WeightFormat::Affine) {
    const size_t groups = static_cast<size_t>(rows * cols / 64);
    m->scales.resize(groups * 2);
    m->biases.resize(groups * 2);
    for (size_t g = 0; g < groups; ++g) {
      const uint16_t s = 0x3c00 | (rng() & 0x7f), b = 0xbc00 | (rng() & 0x7f);
      std::memcpy(m->scales.data() + 2 * g, &s, 2);
      std::memcpy(m->biases.data() + 2 * g, &b, 2);
    }
    w.scales = reinterpret_cast<const std::byte*>(m->scales.data());
    w.biases = reinterpret_cast<const std::byte*>(m->biases.data());
  }
  w.data = reinterpret_cast<const std::byte*>(m->data.data() + weightOffset);
  return m;
}

struct Shape {
  const char* name;
  WeightFormat format;
  int bits;
  int64_t rows, cols;
};

void decode(benchmark::State& state, Shape shape, size_t threads, KernelPath path, bool integer = false) {
  std::mt19937_64 rng(42);
  std::vector<std::unique_ptr<OwnedMatrix>> copies;
  size_t total = 0;
  do {
    copies.push_back(makeMatrix(shape.format, shape.bits, shape.rows, shape.cols, rng));
    total += copies.back()->view.streamedBytes();
  } while (total < kStreamSetBytes);
  std::vector<float> x(static_cast<size_t>(shape.cols)), y(static_cast<size_t>(shape.rows));
  for (size_t k = 0; k < x.size(); ++k) x[k] = 0.01f * static_cast<float>(static_cast<int>(k % 13) - 6);
  ComputeContext context{&pool(threads), path};
  context.activations = integer ? runtime::Activations::Integer : runtime::Activations::Float32;
  size_t next = 0;
  for (auto _ : state) {
    runtime::matvec(context, copies[next]->view, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
    next = (next + 1) % copies.size();
  }
  const double bytes = static_cast<double>(copies[0]->view.streamedBytes());
  const double bandwidth = threads == 1 ? machine.bandwidthOne : machine.bandwidthAll;
  state.counters["bytes_per_s"] =
      benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
  state.counters["of_bandwidth"] =
      benchmark::Counter(bytes / bandwidth, benchmark::Counter::kIsIterationInvariantRate);
}

void prefill(benchmark::State& state, Shape shape, size_t threads, KernelPath path,
             int64_t rows = kPrefillRows, bool int16 = false) {
  std::mt19937_64 rng(43);
  const auto matrix = makeMatrix(shape.format, shape.bits, shape.rows, shape.cols, rng);
  std::vector<float> x(static_cast<size_t>(rows * shape.cols), 0.01f);
  std::vector<float> y(static_cast<size_t>(rows * shape.rows));
  ComputeContext context{&pool(threads), path};
  context.activations = int16 ? runtime::Activations::Integer : runtime::Activations::Float32;
  for (auto _ : state) {
    runtime::matmul(context, matrix->view, x.data(), y.data(), rows);
    benchmark::DoNotOptimize(y.data());
  }
  const double flops = 2.0 * static_cast<double>(shape.rows * shape.cols * rows);
  const double peak = threads == 1 ? machine.peakOne : machine.peakAll;
  state.counters["flops"] =
      benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["of_peak"] =
      benchmark::Counter(flops / peak, benchmark::Counter::kIsIterationInvariantRate);
}

const std::vector<Shape> kDecodeShapes = {
    {"e2b_q_2048x1536_q4", WeightFormat::Affine, 4, 2048, 1536},
    {"e2b_o_1536x2048_q4", WeightFormat::Affine, 4, 1536, 2048},
    {"e2b_up_6144x1536_q4", WeightFormat::Affine, 4, 6144, 1536},
    {"e2b_down_1536x6144_q4", WeightFormat::Affine, 4, 1536, 6144},
    {"e2b_up_wide_12288x1536_q4", WeightFormat::Affine, 4, 12288, 1536},
    {"e2b_down_wide_1536x12288_q4", WeightFormat::Affine, 4, 1536, 12288},
    {"e2b_lm_head_262144x1536_q4", WeightFormat::Affine, 4, 262144, 1536},
    {"e4b_up_10240x2560_q4", WeightFormat::Affine, 4, 10240, 2560},
    {"e4b_down_2560x10240_q4", WeightFormat::Affine, 4, 2560, 10240},
    {"e4b_lm_head_262144x2560_q4", WeightFormat::Affine, 4, 262144, 2560},
    {"a4b_mlp_down_2816x2112_q4", WeightFormat::Affine, 4, 2816, 2112},
    {"e2b_up_6144x1536_q8", WeightFormat::Affine, 8, 6144, 1536},
    {"e2b_plmp_8960x1536_bf16", WeightFormat::BF16, 0, 8960, 1536},
};

const std::vector<Shape> kPrefillShapes = {
    {"e2b_q_2048x1536_q4", WeightFormat::Affine, 4, 2048, 1536},
    {"e2b_up_6144x1536_q4", WeightFormat::Affine, 4, 6144, 1536},
    {"e2b_down_1536x6144_q4", WeightFormat::Affine, 4, 1536, 6144},
    {"e4b_up_10240x2560_q4", WeightFormat::Affine, 4, 10240, 2560},
    {"e4b_down_2560x10240_q4", WeightFormat::Affine, 4, 2560, 10240},
    {"e2b_up_6144x1536_q8", WeightFormat::Affine, 8, 6144, 1536},
    {"e2b_plmp_8960x1536_bf16", WeightFormat::BF16, 0, 8960, 1536},
};

void registerAll() {
  const size_t all = allowedProcessors();
  for (KernelPath path : runtime::availableKernelPaths()) {
    const std::string tag(runtime::kernelPathName(path));
    for (size_t threads : {size_t{1}, all}) {
      const std::string suffix = "/" + tag + "/threads:" + std::to_string(threads);
      for (const Shape& shape : kDecodeShapes) {
        benchmark::RegisterBenchmark(("decode/" + std::string(shape.name) + suffix).c_str(),
                                     [=](benchmark::State& s) { decode(s, shape, threads, path); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        // The integer (int16-activation) product of the default model path.
        if (shape.format != WeightFormat::Affine) continue;
        benchmark::RegisterBenchmark(("decode_int16/" + std::string(shape.name) + suffix).c_str(),
                                     [=](benchmark::State& s) { decode(s, shape, threads, path, true); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
      if (path == KernelPath::Scalar) continue;  // the reference loops are too slow to matter
      // Small batches (a few tokens routed to one expert, short prompts).
      for (int64_t rows : {2, 4, 8, 16, 64}) {
        const Shape shape = kPrefillShapes[1];
        benchmark::RegisterBenchmark(
            ("batch" + std::to_string(rows) + "/" + std::string(shape.name) + suffix).c_str(),
            [=](benchmark::State& s) { prefill(s, shape, threads, path, rows); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
      for (const Shape& shape : kPrefillShapes) {
        benchmark::RegisterBenchmark(("prefill512/" + std::string(shape.name) + suffix).c_str(),
                                     [=](benchmark::State& s) { prefill(s, shape, threads, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        if (path != KernelPath::Avx512 || shape.format != WeightFormat::Affine) continue;
        // The integer (int16-activation) product of the default model path
        // (AVX512_VNNI; float elsewhere).
        benchmark::RegisterBenchmark(("prefill512_int16/" + std::string(shape.name) + suffix).c_str(),
                                     [=](benchmark::State& s) { prefill(s, shape, threads, path, kPrefillRows, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
}

}  // namespace
}  // namespace sorvan::bench

int main(int argc, char** argv) {
  using namespace sorvan::bench;
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--threads=")) {
      threadsOption = std::stoul(arg.substr(10));
    } else if (arg.starts_with("--weight-offset=") && std::stoul(arg.substr(16)) < 64) {
      weightOffset = std::stoul(arg.substr(16));
    } else {
      std::fprintf(stderr, "kernels_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  machine.bandwidthOne = streamBandwidth(pool(1), size_t{1} << 30);
  machine.bandwidthAll = streamBandwidth(pool(0), size_t{1} << 30);
  machine.peakOne = fmaPeak(pool(1));
  machine.peakAll = fmaPeak(pool(0));
  std::printf("machine: %zu threads; stream read %.1f GB/s (1 thread), %.1f GB/s (all);\n"
              "fp32 FMA peak %.1f GFLOP/s (1 thread), %.1f GFLOP/s (all); best kernel path %s\n",
              pool(0).size(), machine.bandwidthOne / 1e9, machine.bandwidthAll / 1e9,
              machine.peakOne / 1e9, machine.peakAll / 1e9,
              std::string(sorvan::runtime::kernelPathName(sorvan::runtime::bestKernelPath())).c_str());
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
