// The MLX quantisation goldens: packing, dequantisation and quantised
// products, on the scalar path and every vector path this processor has.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "runtime/kernels.h"
#include "runtime/quantize.h"
#include "runtime/thread_pool.h"
#include "tests/support/temp_dir.h"

namespace sorvan::runtime {
namespace {

using nlohmann::json;

// Appends the rows one after another, so with C columns the value at row r, column k lands at r *
// C + k, the index the tests below compute.
std::vector<float> flat(const json& rows) {
  std::vector<float> out;
  for (const auto& row : rows) {
    for (const auto& v : row) out.push_back(v.get<float>());
  }
  return out;
}

// Parsed on the first call and kept until the process ends, so the references the tests take into
// it stay valid. The value is const, so operator[] cannot add a key: a key that is asked for must
// exist.
const json& goldens() {
  static const json data = json::parse(
      testing::readFile(testing::testDataDir() / "fixtures/gemma4/quant/golden.json"));
  return data;
}

// The golden's packed words, scales and biases as an owning matrix.
QuantizedMatrix goldenMatrix(const json& c) {
  QuantizedMatrix q;
  q.rows = c["shape"][0];
  q.cols = c["shape"][1];
  q.settings = {c["bits"].get<int>(), c["group_size"].get<int>()};
  q.scaleType = c["scales_dtype"] == "mlx.core.bfloat16" ? DType::BF16 : DType::F32;
  for (const auto& row : c["packed_uint32"]) {
    for (const auto& v : row) q.packed.push_back(v.get<uint32_t>());
  }
  // Appends each value in the byte form of scaleType, which must therefore be set first. An F32
  // value takes 4 bytes and a BF16 value 2, with 1.0 stored as 0x3f80.
  auto store = [&](const json& rows, std::vector<std::byte>& out) {
    for (float v : flat(rows)) {
      const size_t at = out.size();
      if (q.scaleType == DType::F32) {
        out.resize(at + 4);
        std::memcpy(out.data() + at, &v, 4);
      } else {
        const uint16_t bits = floatToBf16(v);
        out.resize(at + 2);
        std::memcpy(out.data() + at, &bits, 2);
      }
    }
  };
  store(c["scales"], q.scales);
  store(c["biases"], q.biases);
  return q;
}

class QuantGolden : public ::testing::TestWithParam<size_t> {};

TEST_P(QuantGolden, QuantiserReproducesPackedWordsScalesAndBiases) {
  const json& c = goldens()["cases"][GetParam()];
  const QuantizedMatrix expected = goldenMatrix(c);
  const std::vector<float> w = flat(c["w"]);
  const QuantizedMatrix q =
      quantizeAffine(w.data(), expected.rows, expected.cols, expected.settings, expected.scaleType);
  // These vectors hold raw words and bytes, so a difference in the last bit of one scale fails the
  // test.
  EXPECT_EQ(q.packed, expected.packed) << c["name"];
  EXPECT_EQ(q.scales, expected.scales) << c["name"];
  EXPECT_EQ(q.biases, expected.biases) << c["name"];
}

TEST_P(QuantGolden, GatherRowDequantisesExactly) {
  const json& c = goldens()["cases"][GetParam()];
  const QuantizedMatrix q = goldenMatrix(c);
  const std::vector<float> exact = flat(c["dequantized_exact_f32"]);
  const std::vector<float> mlx = flat(c["dequantized_mlx"]);
  const bool bf16 = q.scaleType == DType::BF16;
  std::vector<float> row(static_cast<size_t>(q.cols));
  for (int64_t r = 0; r < q.rows; ++r) {
    gatherRow(q.matrix(), r, row.data());
    for (int64_t k = 0; k < q.cols; ++k) {
      const size_t at = static_cast<size_t>(r * q.cols + k);
      // EXPECT_FLOAT_EQ lets the two differ by up to 4 units in the last place; the comparisons
      // with MLX below are exact.
      EXPECT_FLOAT_EQ(row[static_cast<size_t>(k)], exact[at]) << c["name"] << " " << r << "," << k;
      // For BF16 scales MLX computes s*q and then + b in BF16 arithmetic.
      if (bf16) {
        // Each row has cols / groupSize scales. With 128 columns in groups of 64, row 1, column 70
        // is in group 1 and uses scale 1 * 2 + 1 = 3.
        const int64_t g = k / q.settings.groupSize;
        const float s = flat(c["scales"])[static_cast<size_t>(r * (q.cols / q.settings.groupSize) + g)];
        const float b = flat(c["biases"])[static_cast<size_t>(r * (q.cols / q.settings.groupSize) + g)];
        const float code = c["q_unpacked"][r][k].get<float>();
        // Rounding after the product and again after the sum can give another result than rounding
        // once at the end. This branch checks the golden's own numbers against MLX; gatherRow's
        // output is held only to the exact values above.
        const float product = bf16ToFloat(floatToBf16(s * code));
        EXPECT_EQ(bf16ToFloat(floatToBf16(product + b)), mlx[at]);
      } else {
        EXPECT_EQ(row[static_cast<size_t>(k)], mlx[at]);
      }
    }
  }
}

// The golden matrix with each row repeated `times` along its columns, so
// that the vector paths' wide blocks (128 columns) apply too.
QuantizedMatrix widened(const QuantizedMatrix& q, int times) {
  QuantizedMatrix out = q;
  out.cols = q.cols * times;
  out.packed.clear();
  out.scales.clear();
  out.biases.clear();
  // Words and scale bytes per row. Repeating them whole is valid only if a row fills its last word
  // and its last group; 64 columns of 4 bits, for instance, fill 8 words. Counting bytes lets BF16
  // and F32 scales share the copy, and biases use the same offset because they are as long as the
  // scales.
  const size_t words = q.packed.size() / static_cast<size_t>(q.rows);
  const size_t scaleBytes = q.scales.size() / static_cast<size_t>(q.rows);
  for (int64_t r = 0; r < q.rows; ++r) {
    for (int t = 0; t < times; ++t) {
      const auto rowWords = q.packed.begin() + static_cast<std::ptrdiff_t>(r * words);
      out.packed.insert(out.packed.end(), rowWords, rowWords + static_cast<std::ptrdiff_t>(words));
      const auto offset = static_cast<std::ptrdiff_t>(static_cast<size_t>(r) * scaleBytes);
      out.scales.insert(out.scales.end(), q.scales.begin() + offset,
                        q.scales.begin() + offset + static_cast<std::ptrdiff_t>(scaleBytes));
      out.biases.insert(out.biases.end(), q.biases.begin() + offset,
                        q.biases.begin() + offset + static_cast<std::ptrdiff_t>(scaleBytes));
    }
  }
  return out;
}

TEST_P(QuantGolden, ProductMatchesOnEveryPath) {
  const json& c = goldens()["cases"][GetParam()];
  const QuantizedMatrix golden = goldenMatrix(c);
  const std::vector<float> goldenX = flat(c["x"]);
  const std::vector<float> expected = flat(c["quantized_matmul_x_wT_mlx"]);
  const auto goldenRows = static_cast<int64_t>(c["x"].size());
  // Size of each sum's terms, for tolerances relative to cancellation.
  const std::vector<float> deq = flat(c["dequantized_exact_f32"]);
  // For activation row i and matrix row r, the sum of |x * w| over the columns. A sum near zero
  // can come from large terms that cancel, so its error has to be judged by their size and not by
  // the result.
  std::vector<float> magnitude(static_cast<size_t>(goldenRows * golden.rows), 0.0f);
  for (int64_t i = 0; i < goldenRows; ++i) {
    for (int64_t r = 0; r < golden.rows; ++r) {
      for (int64_t k = 0; k < golden.cols; ++k) {
        magnitude[static_cast<size_t>(i * golden.rows + r)] += std::fabs(
            goldenX[static_cast<size_t>(i * golden.cols + k)] * deq[static_cast<size_t>(r * golden.cols + k)]);
      }
    }
  }
  const bool bf16 = golden.scaleType == DType::BF16;  // MLX accumulates BF16 inputs in BF16
  ThreadPool pool(3);
  // (times, copies): the golden as it is (two activation rows); then rows
  // widened to 2x, which the wide-block vector kernels take, with the
  // activations repeated to 8 rows (batched kernel) and 24 rows (panels).
  for (const auto& [times, copies] : {std::pair{1, 1}, std::pair{2, 4}, std::pair{2, 12}}) {
    const QuantizedMatrix q = widened(golden, times);
    std::vector<float> x;
    for (int copy = 0; copy < copies; ++copy) {
      for (int64_t i = 0; i < goldenRows; ++i) {
        // Repeating the activations along the columns as well makes each product `times` the
        // golden one.
        for (int t = 0; t < times; ++t) {
          const auto row = goldenX.begin() + static_cast<std::ptrdiff_t>(i * golden.cols);
          x.insert(x.end(), row, row + static_cast<std::ptrdiff_t>(golden.cols));
        }
      }
    }
    const int64_t n = goldenRows * copies;
    for (KernelPath path : availableKernelPaths()) {
      // The cast gives both list elements one type, without which the loop's type could not be
      // deduced. Each path runs without a pool and with one.
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        // An element matmul leaves unwritten stays NaN, and EXPECT_NEAR fails on NaN.
        std::vector<float> y(static_cast<size_t>(n * q.rows), NAN);
        matmul({p, path}, q.matrix(), x.data(), y.data(), n);
        for (size_t i = 0; i < y.size(); ++i) {
          // The copies repeat the golden's outputs in order: with 6 expected values, y[8] is
          // compared with expected[2].
          const size_t at = i % expected.size();
          // The last 1e-5 keeps the tolerance above zero when all terms are zero. For F32 with
          // times 2 and magnitude 10 it is 2 * (1e-4 + 1e-5) = 2.2e-4.
          const float tolerance = times * ((bf16 ? 2e-2f : 1e-5f) * magnitude[at] + 1e-5f);
          EXPECT_NEAR(y[i], times * expected[at], tolerance)
              << c["name"] << " path " << kernelPathName(path) << " times " << times;
        }
      }
    }
  }
}

// The end is exclusive, so the indexes are 0 to 11. The range does not follow the JSON: a case
// added there runs only once the end is raised.
INSTANTIATE_TEST_SUITE_P(Cases, QuantGolden, ::testing::Range<size_t>(0, 12));

}  // namespace
}  // namespace sorvan::runtime
