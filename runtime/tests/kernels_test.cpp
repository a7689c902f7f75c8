// Every kernel path against a double-precision reference built from the
// scalar dequantisation, over awkward sizes, strides and thread counts.
#include "runtime/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "runtime/kernels_isa.h"
#include "runtime/quantize.h"
#include "runtime/thread_pool.h"

namespace sorvan::runtime {
namespace {

// Relative tolerance of a float32 sum against the double reference, scaled
// by the sum of |terms| so cancellation does not make it meaningless.
constexpr double kSumTolerance = 2e-5;

struct Owned {
  std::vector<std::byte> bytes;
  QuantizedMatrix quantized;
  WeightMatrix matrix;
};

// A random matrix in `format` (Affine uses bits/groupSize of `settings`).
Owned makeMatrix(WeightFormat format, int64_t rows, int64_t cols, QuantSettings settings, DType scaleType,
                 std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(static_cast<size_t>(rows * cols));
  for (float& v : values) v = normal(rng);
  Owned out;
  if (format == WeightFormat::Affine) {
    out.quantized = quantizeAffine(values.data(), rows, cols, settings, scaleType);
    out.matrix = out.quantized.matrix();
    return out;
  }
  const size_t size = format == WeightFormat::F32 ? 4 : 2;
  out.bytes.resize(values.size() * size + 1);  // +1: data starts unaligned
  for (size_t i = 0; i < values.size(); ++i) {
    if (format == WeightFormat::F32) {
      std::memcpy(out.bytes.data() + 1 + 4 * i, &values[i], 4);
    } else {
      uint16_t bits = floatToBf16(values[i]);
      if (format == WeightFormat::F16) bits = static_cast<uint16_t>(0x3c00 | (bits & 0x83ff));
      std::memcpy(out.bytes.data() + 1 + 2 * i, &bits, 2);
    }
  }
  out.matrix.format = format;
  out.matrix.rows = rows;
  out.matrix.cols = cols;
  out.matrix.data = out.bytes.data() + 1;
  return out;
}

// y = x Wᵀ in double from gathered rows; also the sum of |terms|.
void reference(const WeightMatrix& w, const std::vector<float>& x, int64_t ldx, int64_t n,
               std::vector<double>& y, std::vector<double>& size) {
  std::vector<float> row(static_cast<size_t>(w.cols));
  y.assign(static_cast<size_t>(n * w.rows), 0.0);
  size.assign(y.size(), 0.0);
  for (int64_t r = 0; r < w.rows; ++r) {
    gatherRow(w, r, row.data());
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = 0; k < w.cols; ++k) {
        const double term = static_cast<double>(row[static_cast<size_t>(k)]) * x[static_cast<size_t>(i * ldx + k)];
        y[static_cast<size_t>(i * w.rows + r)] += term;
        size[static_cast<size_t>(i * w.rows + r)] += std::fabs(term);
      }
    }
  }
}

struct Shape {
  WeightFormat format;
  int bits, groupSize;
  DType scaleType;
  int64_t rows, cols;
};

TEST(Kernels, EveryPathMatchesTheReference) {
  std::mt19937 rng(1234);
  ThreadPool pool(4);
  const std::vector<Shape> shapes = {
      {WeightFormat::Affine, 4, 64, DType::BF16, 1, 64},
      {WeightFormat::Affine, 4, 64, DType::BF16, 37, 192},
      {WeightFormat::Affine, 4, 64, DType::BF16, 300, 640},
      {WeightFormat::Affine, 8, 64, DType::BF16, 33, 256},
      {WeightFormat::Affine, 4, 32, DType::F32, 17, 96},
      {WeightFormat::Affine, 8, 32, DType::BF16, 9, 32},
      {WeightFormat::Affine, 4, 128, DType::BF16, 65, 384},
      {WeightFormat::Affine, 8, 128, DType::F32, 40, 256},
      {WeightFormat::BF16, 0, 0, DType::BF16, 35, 77},
      {WeightFormat::BF16, 0, 0, DType::BF16, 129, 512},
      {WeightFormat::F32, 0, 0, DType::F32, 19, 45},
      {WeightFormat::F16, 0, 0, DType::F16, 23, 70},
  };
  for (const Shape& s : shapes) {
    const Owned owned = makeMatrix(s.format, s.rows, s.cols, {s.bits, s.groupSize}, s.scaleType, rng);
    const WeightMatrix& w = owned.matrix;
    for (int64_t n : {1, 2, 7, 8, 13, 24, 29}) {
      const int64_t ldx = s.cols + 3, ldy = s.rows + 5;
      std::vector<float> x(static_cast<size_t>(n * ldx));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      for (float& v : x) v = normal(rng);
      std::vector<double> expected, size;
      reference(w, x, ldx, n, expected, size);
      for (KernelPath path : availableKernelPaths()) {
        for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
          std::vector<float> y(static_cast<size_t>(n * ldy), NAN);
          matmul({p, path}, w, x.data(), ldx, y.data(), ldy, n);
          for (int64_t i = 0; i < n; ++i) {
            for (int64_t r = 0; r < s.rows; ++r) {
              const size_t at = static_cast<size_t>(i * s.rows + r);
              ASSERT_NEAR(y[static_cast<size_t>(i * ldy + r)], expected[at], kSumTolerance * size[at] + 1e-6)
                  << "path " << kernelPathName(path) << " format " << static_cast<int>(s.format)
                  << " bits " << s.bits << " rows " << s.rows << " cols " << s.cols << " n " << n
                  << " at " << i << "," << r;
            }
            // Padding between output rows stays untouched.
            if (i + 1 < n) {
              ASSERT_TRUE(std::isnan(y[static_cast<size_t>(i * ldy + s.rows)]));
            }
          }
        }
      }
    }
  }
}

// Long prompts through a narrow matrix: the activation rows are split over
// the threads as well as the weight panels.
// Long prompts: a narrow matrix splits the activation rows over the threads
// as well as the weight panels; a wider one makes more tasks than threads,
// and the last of those run in halves of their rows.
TEST(Kernels, LongBatchesSplitRowsAcrossTasks) {
  std::mt19937 rng(5);
  ThreadPool pool(4);
  for (int64_t rows : {40, 300}) {
    const Owned owned = makeMatrix(WeightFormat::Affine, rows, 256, {4, 64}, DType::BF16, rng);
    const int64_t n = 150;
    std::vector<float> x(static_cast<size_t>(n * 256));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : x) v = normal(rng);
    std::vector<double> expected, size;
    reference(owned.matrix, x, 256, n, expected, size);
    for (KernelPath path : availableKernelPaths()) {
      std::vector<float> y(static_cast<size_t>(n * rows), NAN);
      matmul({&pool, path}, owned.matrix, x.data(), y.data(), n);
      for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_NEAR(y[i], expected[i], kSumTolerance * size[i] + 1e-6)
            << kernelPathName(path) << " rows " << rows << " at " << i;
      }
    }
  }
}

// Products of one input through several matrices (q/k/v, gate/up) in one
// dispatch give each matrix's own product exactly, for short and long
// inputs, on every path, with and without threads, with float and with
// integer activations (one rounding and one dispatch for all the integer
// products; the dense matrix stays float). Widths 320 and 384: the
// AVX-512 integer product takes only the second.
TEST(Kernels, SharedInputProductsEqualSeparateProducts) {
  std::mt19937 rng(77);
  ThreadPool pool(3);
  for (const int64_t cols : {320, 384}) {
    std::vector<Owned> owned;
    for (int64_t rows : {70, 33, 128}) owned.push_back(makeMatrix(WeightFormat::Affine, rows, cols, {4, 64}, DType::BF16, rng));
    owned.push_back(makeMatrix(WeightFormat::BF16, 45, cols, {}, DType::BF16, rng));
    owned.push_back(makeMatrix(WeightFormat::Affine, 40, cols, {8, 64}, DType::BF16, rng));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int64_t n : {1, 5, 24, 100}) {
      const int64_t ldx = cols + 7;
      std::vector<float> x(static_cast<size_t>(n * ldx));
      for (float& v : x) v = normal(rng);
      for (KernelPath path : availableKernelPaths()) {
        for (auto [p, activations] : {std::pair{static_cast<ThreadPool*>(nullptr), Activations::Float32},
                                      std::pair{&pool, Activations::Float32}, std::pair{&pool, Activations::Integer}}) {
          ComputeContext context{p, path};
          context.activations = activations;
          std::vector<std::vector<float>> shared(owned.size()), separate(owned.size());
          std::vector<SharedInputProduct> products;
          for (size_t j = 0; j < owned.size(); ++j) {
            const WeightMatrix& w = owned[j].matrix;
            const int64_t ldy = w.rows + 2;
            shared[j].assign(static_cast<size_t>(n * ldy), NAN);
            separate[j].assign(static_cast<size_t>(n * ldy), NAN);
            products.push_back({&w, shared[j].data(), ldy});
            matmul(context, w, x.data(), ldx, separate[j].data(), ldy, n);
          }
          matmulShared(context, products, x.data(), ldx, n);
          for (size_t j = 0; j < owned.size(); ++j) {
            for (size_t i = 0; i < shared[j].size(); ++i) {
              const float a = shared[j][i], b = separate[j][i];
              ASSERT_TRUE((std::isnan(a) && std::isnan(b)) || a == b)
                  << kernelPathName(path) << " n " << n << " matrix " << j << " at " << i << ": " << a << " vs " << b;
            }
          }
        }
      }
    }
  }
}

// Prefill products with int16 activations (AVX512_VNNI; elsewhere the setting
// leaves the float path in place) stay within the error the quantisation
// allows: each activation moves by at most max|x| of its group / 65534.
TEST(Kernels, Int16ActivationsStayWithinTheirQuantisationError) {
  std::mt19937 rng(99);
  ThreadPool pool(3);
  const std::vector<Shape> shapes = {
      {WeightFormat::Affine, 4, 64, DType::BF16, 37, 640},
      {WeightFormat::Affine, 4, 64, DType::BF16, 64, 1536},
      {WeightFormat::Affine, 8, 32, DType::BF16, 45, 288},
      {WeightFormat::Affine, 4, 128, DType::F32, 33, 384},
  };
  for (const Shape& s : shapes) {
    const Owned owned = makeMatrix(s.format, s.rows, s.cols, {s.bits, s.groupSize}, s.scaleType, rng);
    const WeightMatrix& w = owned.matrix;
    for (int64_t n : {24, 31, 100}) {
      const int64_t ldx = s.cols + 1, ldy = s.rows + 2;
      std::vector<float> x(static_cast<size_t>(n * ldx));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      for (float& v : x) v = normal(rng);
      x[5] = 40.0f;  // an outlier coarsens its group
      std::vector<double> expected, size;
      reference(w, x, ldx, n, expected, size);
      // Bound: Σ_g Σ_{k in g} |w_k| * max_g|x| / 65534, per output.
      std::vector<double> bound(expected.size(), 0.0);
      std::vector<float> row(static_cast<size_t>(s.cols));
      for (int64_t r = 0; r < s.rows; ++r) {
        gatherRow(w, r, row.data());
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t g = 0; g < s.cols / s.groupSize; ++g) {
            double weights = 0.0, largest = 0.0;
            for (int64_t k = g * s.groupSize; k < (g + 1) * s.groupSize; ++k) {
              weights += std::fabs(row[static_cast<size_t>(k)]);
              largest = std::max(largest, static_cast<double>(std::fabs(x[static_cast<size_t>(i * ldx + k)])));
            }
            bound[static_cast<size_t>(i * s.rows + r)] += weights * largest / 65534.0;
          }
        }
      }
      for (KernelPath path : availableKernelPaths()) {
        std::vector<float> y(static_cast<size_t>(n * ldy), NAN);
        ComputeContext context{&pool, path};
        context.activations = Activations::Integer;
        matmul(context, w, x.data(), ldx, y.data(), ldy, n);
        for (int64_t i = 0; i < n; ++i) {
          for (int64_t r = 0; r < s.rows; ++r) {
            const size_t at = static_cast<size_t>(i * s.rows + r);
            ASSERT_NEAR(y[static_cast<size_t>(i * ldy + r)], expected[at],
                        1.01 * bound[at] + kSumTolerance * size[at] + 1e-6)
                << kernelPathName(path) << " bits " << s.bits << " rows " << s.rows << " n " << n << " at " << i
                << "," << r;
          }
          if (i + 1 < n) {
            ASSERT_TRUE(std::isnan(y[static_cast<size_t>(i * ldy + s.rows)]));
          }
        }
      }
    }
  }
}

// x with each group of `groupSize` columns rounded as the integer products
// round it: step = max|x| / limit of the group (limit 32767 for int16, 127
// for int8), x = round(x / step) * step.
std::vector<float> integerRounded(const std::vector<float>& x, int64_t ldx, int64_t n, int64_t cols, int groupSize,
                                  float limit) {
  std::vector<float> out = x;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t g0 = 0; g0 < cols; g0 += groupSize) {
      float largest = 0.0f;
      for (int64_t k = g0; k < g0 + groupSize; ++k)
        largest = std::max(largest, std::fabs(x[static_cast<size_t>(i * ldx + k)]));
      const float step = largest / limit;
      const float inverse = largest > 0.0f ? limit / largest : 0.0f;
      for (int64_t k = g0; k < g0 + groupSize; ++k) {
        float& v = out[static_cast<size_t>(i * ldx + k)];
        v = std::clamp(std::nearbyint(v * inverse), -limit, limit) * step;
      }
    }
  }
  return out;
}

std::vector<float> int16Rounded(const std::vector<float>& x, int64_t ldx, int64_t n, int64_t cols, int groupSize) {
  return integerRounded(x, ldx, n, cols, groupSize, 32767.0f);
}

// Products with integer activations: the result is the float product of
// the weights with the int16-rounded activations, to float summation error
// (the integer sums are exact and the bias term uses the rounded
// activations' sum). Matrix-vector products (fewer than 24 activation rows)
// on every path; panel products (24 rows and more) where they run, AVX-512
// with VNNI (elsewhere prefill stays float). Shapes cover every bit width
// and group size, rows that are not a multiple of the 4-row blocks, and
// widths the wide paths hand on (704: AVX-512 takes 128-column blocks, AVX2
// 64; 96: only the scalar path's matrix-vector product).
TEST(Kernels, Int16ProductsEqualTheProductOfTheRoundedActivations) {
  const bool vnni = __builtin_cpu_supports("avx512vnni");
  std::mt19937 rng(2468);
  ThreadPool pool(3);
  const std::vector<Shape> shapes = {
      {WeightFormat::Affine, 4, 64, DType::BF16, 37, 640},  {WeightFormat::Affine, 4, 64, DType::BF16, 70, 704},
      {WeightFormat::Affine, 4, 32, DType::F32, 33, 256},   {WeightFormat::Affine, 4, 128, DType::BF16, 20, 384},
      {WeightFormat::Affine, 8, 64, DType::BF16, 45, 256},  {WeightFormat::Affine, 8, 32, DType::BF16, 19, 96},
      {WeightFormat::Affine, 8, 128, DType::BF16, 16, 512}, {WeightFormat::Affine, 4, 32, DType::BF16, 5, 96},
      {WeightFormat::Affine, 8, 64, DType::BF16, 70, 256},  {WeightFormat::Affine, 4, 32, DType::F32, 33, 96},
      {WeightFormat::Affine, 8, 128, DType::BF16, 20, 384},
  };
  for (const Shape& s : shapes) {
    const Owned owned = makeMatrix(s.format, s.rows, s.cols, {s.bits, s.groupSize}, s.scaleType, rng);
    for (int64_t n : {1, 3, 8, 23, 24, 29, 37}) {
      const int64_t ldx = s.cols + 3, ldy = s.rows + 1;
      std::vector<float> x(static_cast<size_t>(n * ldx));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      for (float& v : x) v = normal(rng);
      x[7] = -25.0f;  // an outlier coarsens its group
      for (int64_t k = 0; k < s.groupSize; ++k) x[static_cast<size_t>(ldx - 3 - s.groupSize + k)] = 0.0f;  // a zero group
      std::vector<double> expected, size;
      reference(owned.matrix, int16Rounded(x, ldx, n, s.cols, s.groupSize), ldx, n, expected, size);
      for (KernelPath path : availableKernelPaths()) {
        if (n >= 24 && !(path == KernelPath::Avx512 && vnni)) continue;
        for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
          ComputeContext context{p, path};
          context.activations = Activations::Integer;
          std::vector<float> y(static_cast<size_t>(n * ldy), NAN);
          matmul(context, owned.matrix, x.data(), ldx, y.data(), ldy, n);
          for (int64_t i = 0; i < n; ++i) {
            for (int64_t r = 0; r < s.rows; ++r) {
              const size_t at = static_cast<size_t>(i * s.rows + r);
              ASSERT_NEAR(y[static_cast<size_t>(i * ldy + r)], expected[at], kSumTolerance * size[at] + 1e-6)
                  << kernelPathName(path) << " bits " << s.bits << " group " << s.groupSize << " cols " << s.cols
                  << " n " << n << " at " << i << "," << r;
            }
            if (i + 1 < n) {
              ASSERT_TRUE(std::isnan(y[static_cast<size_t>(i * ldy + s.rows)]));
            }
          }
        }
      }
    }
  }
}

// Model files place tensors at any byte offset, and the AVX-512 product
// reads such rows as whole aligned lines: the results must equal those of
// the same rows 64-byte aligned, for every offset and row range (an
// expert's rows included), and no read may pass the matrix's end (the copy
// ends where the allocation does, for the address sanitizer).
TEST(Kernels, Int16ProductsOfRowsAtAnyByteOffsetEqualTheAlignedOnes) {
  std::mt19937 rng(97);
  ThreadPool pool(3);
  const std::vector<Shape> shapes = {
      {WeightFormat::Affine, 4, 64, DType::BF16, 37, 640},
      {WeightFormat::Affine, 8, 32, DType::BF16, 19, 256},
      {WeightFormat::Affine, 4, 128, DType::BF16, 2, 128},
  };
  for (const Shape& s : shapes) {
    const Owned owned = makeMatrix(s.format, s.rows, s.cols, {s.bits, s.groupSize}, s.scaleType, rng);
    const size_t bytes = owned.matrix.rowBytes() * static_cast<size_t>(s.rows);
    std::vector<float> x(static_cast<size_t>(s.cols));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : x) v = normal(rng);
    for (size_t offset : {1, 8, 27, 63}) {
      void* block = nullptr;
      ASSERT_EQ(posix_memalign(&block, 64, offset + bytes), 0);
      const std::unique_ptr<std::byte, decltype(&std::free)> copy(static_cast<std::byte*>(block), &std::free);
      std::memcpy(copy.get() + offset, owned.matrix.data, bytes);
      WeightMatrix skewed = owned.matrix;
      skewed.data = copy.get() + offset;
      const std::vector<std::pair<int64_t, int64_t>> ranges = {{0, s.rows}, {1, s.rows - 2}, {0, 1}};
      for (auto [begin, count] : ranges) {
        if (count <= 0) continue;
        for (KernelPath path : availableKernelPaths()) {
          for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
            ComputeContext context{p, path};
            context.activations = Activations::Integer;
            std::vector<float> aligned(static_cast<size_t>(count)), y(aligned.size());
            matvec(context, owned.matrix.rowRange(begin, count), x.data(), aligned.data());
            matvec(context, skewed.rowRange(begin, count), x.data(), y.data());
            EXPECT_EQ(y, aligned) << kernelPathName(path) << " bits " << s.bits << " offset " << offset << " rows "
                                  << begin << "+" << count;
          }
        }
      }
    }
  }
}

TEST(Kernels, NormsOfManyRowsSplitOverThreadsAsOnOne) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int64_t rows = 97, n = 1000;
  std::vector<float> x(static_cast<size_t>(rows * n)), w(static_cast<size_t>(n));
  for (float& v : x) v = normal(rng);
  for (float& v : w) v = normal(rng);
  std::vector<float> one(x.size()), many(x.size());
  rmsNormRows(x.data(), w.data(), rows, n, 1e-6f, one.data());
  ThreadPool pool(4);
  rmsNormRows(ComputeContext{&pool}, x.data(), w.data(), rows, n, 1e-6f, many.data());
  EXPECT_EQ(one, many);
  rmsNormRows(ComputeContext{&pool}, x.data(), w.data(), rows, n, 1e-6f, x.data());  // in place
  EXPECT_EQ(x, one);
}

TEST(Kernels, EveryPathTheProcessorHasIsAvailable) {
  const auto paths = availableKernelPaths();
  EXPECT_EQ(paths.front(), KernelPath::Scalar);
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  EXPECT_EQ(paths.size(), 1u + (avx2 ? 1u : 0u) + (avx512 ? 1u : 0u));
  if (std::getenv("SORVAN_KERNEL_PATH") == nullptr) {
    EXPECT_EQ(bestKernelPath(), paths.back());
  }
}

TEST(Kernels, RowRangeSelectsExpertRows) {
  std::mt19937 rng(7);
  const Owned owned = makeMatrix(WeightFormat::Affine, 12, 128, {4, 64}, DType::BF16, rng);
  const WeightMatrix expert = owned.matrix.rowRange(4, 4);
  std::vector<float> a(128), b(128);
  gatherRow(expert, 2, a.data());
  gatherRow(owned.matrix, 6, b.data());
  EXPECT_EQ(a, b);
  const int64_t ids[] = {6, 0};
  std::vector<float> rows(256);
  gatherRows(ComputeContext{}, owned.matrix, ids, 2, rows.data());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), rows.begin()));
  const int64_t bad[] = {12};
  EXPECT_THROW(gatherRows(ComputeContext{}, owned.matrix, bad, 1, rows.data()), std::exception);
}

TEST(Kernels, NormsActivationsAndSoftmax) {
  std::vector<float> x = {1.0f, -2.0f, 3.0f, 0.5f};
  const std::vector<float> w = {1.0f, 0.5f, 2.0f, 1.0f};
  std::vector<float> y(4);
  rmsNorm(x.data(), w.data(), 4, 1e-6f, y.data());
  const double rms = std::sqrt((1 + 4 + 9 + 0.25) / 4.0 + 1e-6);
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(y[i], x[i] / rms * w[i], 1e-6);
  rmsNorm(x.data(), nullptr, 4, 1e-6f, x.data());
  EXPECT_NEAR(x[2], 3.0 / rms, 1e-6);

  std::vector<float> s = {1.0f, 2.0f, 3.0f, 1000.0f};
  softmax(s.data(), 4);
  EXPECT_NEAR(s[3], 1.0f, 1e-6);
  EXPECT_NEAR(s[0] + s[1] + s[2] + s[3], 1.0f, 1e-6);

  std::vector<float> g = {-3.0f, -0.5f, 0.0f, 0.5f, 3.0f};
  const std::vector<float> up = {1, 2, 3, 4, 5};
  std::vector<float> gm = g;
  geluTanh(g.data(), 5);
  geluTanhMul(gm.data(), up.data(), 5);
  const double expected[] = {-0.0036373, -0.1542860, 0.0, 0.3457140, 2.9963627};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(g[i], expected[i], 1e-6);
    EXPECT_NEAR(gm[i], expected[i] * up[i], 1e-5);
  }
  std::vector<float> c = {0.0f, 30.0f, -300.0f};
  softcap(c.data(), 3, 30.0f);
  EXPECT_NEAR(c[1], 30.0 * std::tanh(1.0), 1e-5);
  EXPECT_NEAR(c[2], -30.0, 1e-4);
}

const isa::Table& tableOf(KernelPath path) {
  if (path == KernelPath::Avx512) return *isa::avx512Table();
  if (path == KernelPath::Avx2) return *isa::avx2Table();
  return isa::scalarTable();
}

// The element-wise kernels of every path against double-precision formulas,
// over lengths that leave vector tails and values from tiny to saturating.
TEST(Kernels, ElementwiseKernelsMatchOnEveryPath) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> wide(-40.0f, 40.0f);
  for (KernelPath path : availableKernelPaths()) {
    const isa::Table& table = tableOf(path);
    for (int64_t n : {0, 1, 7, 16, 17, 100}) {
      std::vector<float> x(static_cast<size_t>(n)), up(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        x[i] = i % 3 == 0 ? wide(rng) : wide(rng) / 10.0f;
        up[i] = wide(rng) / 40.0f;
      }
      if (n > 3) x[3] = 1e-8f;
      auto g = x;
      table.gelu(g.data(), up.data(), n);
      auto c = x;
      table.softcap(c.data(), n, 30.0f);
      auto e = x;
      const double sum = table.expShifted(e.data(), n, 40.0f);
      double expectedSum = 0.0;
      for (size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        const double gelu = 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
        EXPECT_NEAR(g[i], gelu * up[i], 2e-6 * std::fabs(gelu * up[i]) + 1e-7)
            << kernelPathName(path) << " gelu(" << v << ")";
        EXPECT_NEAR(c[i], 30.0 * std::tanh(v / 30.0), 1e-5) << kernelPathName(path) << " softcap(" << v << ")";
        const double ex = std::exp(static_cast<double>(x[i] - 40.0f));  // the kernel subtracts in float
        EXPECT_NEAR(e[i], ex, 3e-7 * ex + 1e-37) << kernelPathName(path) << " exp(" << v << ")";
        expectedSum += ex;
      }
      EXPECT_NEAR(sum, expectedSum, 1e-6 * expectedSum + 1e-37);
    }
  }
  // Saturation: no NaN or infinity from huge inputs.
  std::vector<float> big = {1e30f, -1e30f, 500.0f, -500.0f};
  for (KernelPath path : availableKernelPaths()) {
    auto g = big;
    tableOf(path).gelu(g.data(), nullptr, 4);
    EXPECT_TRUE(std::isfinite(g[0]) && std::isfinite(g[2]) && std::isfinite(g[3]));
    auto c = big;
    tableOf(path).softcap(c.data(), 4, 30.0f);
    EXPECT_NEAR(c[0], 30.0f, 1e-5);
    EXPECT_NEAR(c[1], -30.0f, 1e-5);
  }
  ThreadPool pool(3);
  std::vector<float> many(100000, 0.5f), ups(100000, 2.0f);
  geluTanhMul({&pool, bestKernelPath()}, many.data(), ups.data(), 100000);
  EXPECT_NEAR(many[99999], 2.0 * 0.5 * 0.5 * (1.0 + std::tanh(0.7978845608028654 * (0.5 + 0.044715 * 0.125))), 1e-6);
}

TEST(Kernels, ProportionalRopeRotatesOnlyTheLeadingPairs) {
  // Gemma 4 full layers: head 512, factor 0.25 -> 64 rotating pairs with the
  // exponent over the full head width.
  const auto inv = ropeInverseFrequencies(512, 1e6, 0.25);
  ASSERT_EQ(inv.size(), 256u);
  EXPECT_FLOAT_EQ(inv[0], 1.0f);
  EXPECT_FLOAT_EQ(inv[63], static_cast<float>(std::pow(1e6, -126.0 / 512.0)));
  EXPECT_EQ(inv[64], 0.0f);
  std::vector<float> head(512);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<float>(i) * 0.01f;
  const std::vector<float> before = head;
  applyRope(head.data(), 1, 512, inv.data(), 7);
  const float angle = 7.0f * inv[1];
  EXPECT_NEAR(head[1], before[1] * std::cos(angle) - before[257] * std::sin(angle), 1e-5);
  EXPECT_NEAR(head[257], before[1] * std::sin(angle) + before[257] * std::cos(angle), 1e-5);
  EXPECT_EQ(head[64], before[64]);
  EXPECT_EQ(head[320], before[320]);
  const auto sliding = ropeInverseFrequencies(256, 1e4);
  EXPECT_NEAR(sliding[127], std::pow(1e4, -254.0 / 256.0), 1e-9);
}

TEST(Kernels, DotAxpyScale) {
  std::vector<float> a = {1, 2, 3}, b = {4, 5, 6};
  EXPECT_FLOAT_EQ(dot(a.data(), b.data(), 3), 32.0f);
  axpy(2.0f, a.data(), b.data(), 3);
  EXPECT_EQ(b, (std::vector<float>{6, 9, 12}));
  scale(b.data(), 3, 0.5f);
  EXPECT_EQ(b, (std::vector<float>{3, 4.5f, 6}));
}

TEST(ThreadPool, RunsEveryTaskOnceAndRethrows) {
  for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
    ThreadPool pool(threads);
    std::vector<int> hits(1000, 0);
    for (int round = 0; round < 20; ++round) {
      pool.parallelFor(1000, [&](int64_t t) { hits[static_cast<size_t>(t)]++; });
    }
    for (int h : hits) ASSERT_EQ(h, 20);
    // Ranges cover every item once; none but the one ending the count is
    // shorter than the grain, and there are only a few per thread.
    for (auto [count, grain] : {std::pair<int64_t, int64_t>{777, 10}, {5, 10}, {100000, 1}, {33, 1}}) {
      std::vector<int> covered(static_cast<size_t>(count), 0);
      std::mutex mutex;
      int64_t ranges = 0;
      pool.parallelRanges(count, grain, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) covered[static_cast<size_t>(i)]++;
        std::lock_guard lock(mutex);
        ++ranges;
        if (e != count) {
          EXPECT_GE(e - b, grain);
        }
      });
      for (int c : covered) ASSERT_EQ(c, 1);
      EXPECT_LE(ranges, 8 * static_cast<int64_t>(threads));
    }
    // Many short loops back to back (the decoding pattern), and a loop with
    // more tasks than one ticket holds.
    std::atomic<int64_t> total{0};
    for (int round = 0; round < 3000; ++round) {
      pool.parallelFor(7, [&](int64_t t) { total += t; });
    }
    ASSERT_EQ(total.load(), 3000 * 21);
    std::vector<uint8_t> seen(70000, 0);
    pool.parallelFor(70000, [&](int64_t t) { seen[static_cast<size_t>(t)]++; });
    ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint8_t v) { return v == 1; }));
    EXPECT_THROW(pool.parallelFor(10, [](int64_t t) {
      if (t == 5) throw std::runtime_error("boom");
    }),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace sorvan::runtime
