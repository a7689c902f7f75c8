// CPU kernels of the model runtime: products of float32 activations with
// MLX affine-quantised (4/8-bit) and BF16/F16/F32 weights, embedding-row
// gathers, RMSNorm, RoPE, softmax and tanh-GELU.
//
// Every product runs on one of several code paths chosen at run time from
// the processor's features (a portable scalar path, AVX2+FMA, AVX-512); all
// paths compute the same sums up to float rounding order. Matrix products
// are split over the ComputeContext's thread pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/checkpoint_config.h"
#include "runtime/tensor.h"

namespace sorvan::runtime {

class ThreadPool;

enum class KernelPath { Scalar, Avx2, Avx512 };

// The fastest path the processor supports (AVX-512 needs F, BW, DQ and VL;
// AVX2 needs FMA and F16C). SORVAN_KERNEL_PATH=scalar|avx2|avx512 in the
// environment can lower (never raise) the choice.
KernelPath bestKernelPath();
// Every path the processor can run, scalar first.
std::vector<KernelPath> availableKernelPaths();
std::string_view kernelPathName(KernelPath path);

// How products of affine (quantised) weights treat their activations.
enum class Activations {
  // float32 throughout: the reference's float32 run to about 1e-4 in the
  // test models' logits.
  Float32,
  // Rounded to int16 per weight group (step = max|x| / 32767 of the group)
  // and multiplied with integer dot products: in matrix-vector products
  // (decode) on every path (AVX512_VNNI, AVX2, scalar), in the panel
  // products of prefill where the processor has AVX512_VNNI (float32
  // panels elsewhere). Faster where the products are compute-bound; moves
  // the test models' logits by a few 1e-3 (the model tests bound it by a
  // tenth of the reference's own native-precision error).
  Integer,
};

// Where and how a kernel runs. Cheap to copy.
struct ComputeContext {
  ThreadPool* pool = nullptr;  // nullptr: on the calling thread only
  KernelPath path = bestKernelPath();
  Activations activations = Activations::Float32;
};

// How a weight matrix stores its elements.
enum class WeightFormat { F32, BF16, F16, Affine };

// A weight matrix W [rows = output features, cols = input features],
// row-major, used as y = x · Wᵀ. A non-owning view (usually into the memory
// map); plain value, thread-safe to read.
//
// Affine layout (MLX): row r holds cols*bits/32 little-endian uint32 words;
// element j of a row sits in word j*bits/32 at bit (j % (32/bits))*bits,
// least significant first. Groups of `groupSize` consecutive elements of a
// row share scale s and bias b (arrays [rows, cols/groupSize] of scaleType):
// value = s*q + b.
struct WeightMatrix {
  WeightFormat format = WeightFormat::F32;
  int64_t rows = 0;  // output features
  int64_t cols = 0;  // input features
  const std::byte* data = nullptr;  // elements, or the packed words
  // Affine only:
  int bits = 0;  // 4 or 8
  int groupSize = 0;  // 32, 64 or 128
  DType scaleType = DType::BF16;  // BF16, F16 or F32
  const std::byte* scales = nullptr;
  const std::byte* biases = nullptr;

  bool quantized() const { return format == WeightFormat::Affine; }
  // Bytes of one stored row (elements or packed words).
  size_t rowBytes() const;
  // Bytes of the scales (and of the biases) of one row.
  size_t scaleRowBytes() const;
  // Bytes a full product reads: weights plus scales and biases.
  size_t streamedBytes() const;
  // Rows [begin, begin + count) as a matrix of their own; expert e of a
  // [E, out, in] weight is rowRange(e*out, out). Requires a valid range.
  WeightMatrix rowRange(int64_t begin, int64_t count) const;
};

// A dense matrix from a floating tensor of rank 2 or more; leading axes are
// folded into rows. Throws ModelFileError for other element types or rank < 2.
WeightMatrix denseMatrix(const TensorView& weight);
// An affine matrix from its packed U32 words [.., rows, cols*bits/32] and its
// scales and biases [.., rows, cols/groupSize]. Throws ModelFileError when
// the shapes, types or bits do not fit together.
WeightMatrix affineMatrix(const TensorView& packed, const TensorView& scales,
                          const TensorView& biases, QuantSettings settings);

// y[i, :] = W · x[i, :] for i in [0, n): x is [n, cols] with row stride ldx,
// y is [n, rows] with row stride ldy (in elements). n == 1 is the decode
// (matrix-vector) case, larger n the prefill case. y must not overlap x.
void matmul(const ComputeContext& context, const WeightMatrix& w, const float* x, int64_t ldx,
            float* y, int64_t ldy, int64_t n);
// Contiguous rows: ldx = cols, ldy = rows.
inline void matmul(const ComputeContext& context, const WeightMatrix& w, const float* x, float* y,
                   int64_t n) {
  matmul(context, w, x, w.cols, y, w.rows, n);
}
inline void matvec(const ComputeContext& context, const WeightMatrix& w, const float* x,
                   float* y) {
  matmul(context, w, x, w.cols, y, w.rows, 1);
}

// One product of matmulShared: y (row stride ldy) = x · Wᵀ.
struct SharedInputProduct {
  const WeightMatrix* w;
  float* y;
  int64_t ldy;
};
// Several products of the same input x [n, cols] (q/k/v projections, MLP
// gate and up): for few rows they run as one parallel dispatch, which saves
// the threads a round trip per matrix when decoding. Every w has x's column
// count; no y overlaps x or another y.
void matmulShared(const ComputeContext& context, std::span<const SharedInputProduct> products, const float* x,
                  int64_t ldx, int64_t n);

// Writes row `row` of W as float32 into out[cols] (embedding lookup; for
// affine weights the dequantised value s*q + b). Requires 0 <= row < rows.
void gatherRow(const WeightMatrix& w, int64_t row, float* out);
// out[i, :] = row ids[i] of W, for i in [0, n); out is [n, cols]. Throws
// ModelFileError when an id is outside [0, rows).
void gatherRows(const ComputeContext& context, const WeightMatrix& w, const int64_t* ids, int64_t n, float* out);

// y = x / sqrt(mean(x²) + eps) * weight (weight may be nullptr: no scaling;
// Gemma 4 uses the weight as stored, without "1 +"). y may equal x.
void rmsNorm(const float* x, const float* weight, int64_t n, float eps, float* y);
// rmsNorm on each of `rows` consecutive vectors of length n.
void rmsNormRows(const float* x, const float* weight, int64_t rows, int64_t n, float eps,
                 float* y);
// As above, with many rows split over the context's threads (prefill).
void rmsNormRows(const ComputeContext& context, const float* x, const float* weight, int64_t rows, int64_t n,
                 float eps, float* y);

// In place: x = exp(x - shift); returns the sum of the results (on the best
// path, on the calling thread).
double expShifted(float* x, int64_t n, float shift);
// In place: x = exp(x - max) / sum. The element-wise functions without a
// context run on the best path on the calling thread; vector paths use
// polynomial exp/tanh accurate to a few float ulps.
void softmax(float* x, int64_t n);
// In place: x = 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x³))).
void geluTanh(float* x, int64_t n);
// In place: gate = geluTanh(gate) * up.
void geluTanhMul(float* gate, const float* up, int64_t n);
// In place: x = cap * tanh(x / cap).
void softcap(float* x, int64_t n, float cap);
// As above on the context's path and threads (for long vectors: logits,
// prefill activations). `up` may be nullptr (plain geluTanh).
void geluTanhMul(const ComputeContext& context, float* gate, const float* up, int64_t n);
void softcap(const ComputeContext& context, float* x, int64_t n, float cap);

// Calls body(begin, end) on ranges covering [0, rows), split over the
// context's threads when rows * rowCost (elements touched) is enough work
// to share, else once on the calling thread.
void forRows(const ComputeContext& context, int64_t rows, int64_t rowCost,
             const std::function<void(int64_t begin, int64_t end)>& body);
// a += b, element-wise, on the context's threads.
void addInto(const ComputeContext& context, float* a, const float* b, int64_t n);
// x *= a on the context's threads.
void scale(const ComputeContext& context, float* x, int64_t n, float a);

// Sum of a[i]*b[i].
float dot(const float* a, const float* b, int64_t n);
// y += a * x.
void axpy(float a, const float* x, float* y, int64_t n);
// x *= a.
void scale(float* x, int64_t n, float a);

// Inverse frequencies of RoPE for a head of `headDim` (even): headDim/2
// entries, inv[i] = theta^(-2i/headDim) for the first
// floor(partialRotaryFactor*headDim/2) pairs and 0 (no rotation) after, which
// covers both the default and Gemma 4's "proportional" RoPE.
std::vector<float> ropeInverseFrequencies(int64_t headDim, double theta,
                                          double partialRotaryFactor = 1.0);
// Rotates `heads` consecutive heads of `headDim` at `position` in place,
// non-interleaved ("rotate half"): element i pairs with i + headDim/2,
// angle = position * inv[i]; out_i = x_i cos - x_{i+h} sin,
// out_{i+h} = x_i sin + x_{i+h} cos.
void applyRope(float* x, int64_t heads, int64_t headDim, const float* invFreq, int64_t position);
// applyRope on `rows` rows of `heads` heads each (row stride ldx), row i at
// position firstPosition + i, on the context's threads.
void applyRopeRows(const ComputeContext& context, float* x, int64_t rows, int64_t ldx, int64_t heads,
                   int64_t headDim, const float* invFreq, int64_t firstPosition);

}  // namespace sorvan::runtime
