// Internal interface between the kernel dispatcher and the per-instruction-set
// kernel files. The files compiled with AVX flags include only this header
// and <immintrin.h>, so no inline function of a shared header is ever
// instantiated with instructions older processors lack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan::runtime::isa {

enum Format : int { kF32 = 0, kBF16 = 1, kF16 = 2, kAffine = 3 };
enum ScaleType : int { kScaleBF16 = 0, kScaleF16 = 1, kScaleF32 = 2 };

// A weight matrix as the kernels see it (see WeightMatrix in kernels.h).
struct Matrix {
  int format;
  int bits;
  int groupSize;
  int scaleType;
  int64_t rows;
  int64_t cols;
  const std::byte* data;
  const std::byte* scales;
  const std::byte* biases;
  size_t rowBytes;       // bytes of one stored row
  size_t scaleRowBytes;  // bytes of one row of scales (and of biases)
};

// Largest batch of matvecRowsBatch.
inline constexpr int64_t kMaxBatch = 8;

// Panel width (weight rows per panel) used by dequantPanel/panelProduct.
inline constexpr int64_t kPanelRows = 32;
// Activation rows per packed block of panelProduct.
inline constexpr int64_t kPackRows = 12;

struct Table {
  // Whether this table's matvecRows handles `w`; when not, the dispatcher
  // uses the scalar table for it.
  bool (*handles)(const Matrix& w);
  // Optional: rewrites one activation vector into the order matvecRows
  // wants (xprep has cols floats). nullptr: matvecRows reads x as given.
  void (*prepareVector)(const Matrix& w, const float* x, float* xprep);
  // y[r] = W[r,:] · x for r in [r0, r1). `xsum` holds the sum of x over each
  // quantisation group (affine only). x is the prepared vector when
  // prepareVector is set.
  void (*matvecRows)(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r0,
                     int64_t r1);
  // Optional: as matvecRows for n <= kMaxBatch activation vectors at once
  // (weights decoded once for all of them): y[i*ldy + r] for i < n. x holds
  // the n prepared vectors back to back (cols floats each), xsum their
  // group sums back to back (cols/groupSize each).
  void (*matvecRowsBatch)(const Matrix& w, const float* x, const float* xsum, int64_t n,
                          float* y, int64_t ldy, int64_t r0, int64_t r1);
  // Writes rows [r0, r0 + count) x columns [k0, k0 + kc) of W, dequantised,
  // as panel[k * ldp + j] (column-major panel; rows j in [count, ldp) are
  // zero); count <= ldp <= kPanelRows and k0, kc are multiples of the group
  // size (or of 32 for dense).
  void (*dequantPanel)(const Matrix& w, int64_t r0, int64_t count, int64_t k0, int64_t kc,
                       float* panel, int64_t ldp);
  // y[i*ldy + j] (+)= sum_k x(i, k) * panel[k*kPanelRows + j] for i < n,
  // j < count, k < kc; adds when `accumulate`, else overwrites. The
  // activations are packed (see packActivations): x(i, k) is
  // xp[(i / kPackRows) * kc * kPackRows + k * kPackRows + i % kPackRows].
  void (*panelProduct)(const float* panel, int64_t count, int64_t kc, const float* xp, int64_t n,
                       float* y, int64_t ldy, bool accumulate);
  // Quantises rows of x [n, cols] per group of `groupSize` columns:
  // q = round(x / scale) (to nearest, ties to even) with scale = max|x| /
  // 32767 of the group, and sum = Σ q * scale of the group. q [n, cols],
  // scale and sum [n, cols/groupSize]. Every path rounds alike.
  // Optional, the 16-bit integer panel product of affine weights (nullptr
  // when the path has none; the dispatcher also checks the processor's
  // features, see useQuantizedProduct):
  void (*quantizeRows)(const float* x, int64_t ldx, int64_t n, int64_t cols, int groupSize, int16_t* q,
                       float* scale, float* sum);
  // Affine rows [r0, r0 + count) x columns [k0, k0 + kc) as codes, for
  // panelProductQ: panel[(k/2) * kPanelRows + j] holds the codes of
  // columns k, k+1 of row j as two int16 (k even); scales and biases
  // [kc/groupSize][kPanelRows] as floats. Rows j >= count are zero.
  // k0 and kc are multiples of the group size.
  void (*unpackPanelQ)(const Matrix& w, int64_t r0, int64_t count, int64_t k0, int64_t kc, int32_t* panel,
                       float* scales, float* biases);
  // y[i*ldy + j] (+)= Σ_g scales[g][j] * xscale[i][g] * Σ_{k in g} code(j,k) q[i][k]
  //                  + biases[g][j] * xsum[i][g]
  // for i < n, j < count over the panel's kc columns; q, xscale and xsum
  // are already offset to the panel's first column (row strides ldq, ldg).
  void (*panelProductQ)(const int32_t* panel, const float* scales, const float* biases, int64_t count,
                        int64_t kc, int groupSize, const int16_t* q, int64_t ldq, const float* xscale,
                        const float* xsum, int64_t ldg, int64_t n, float* y, int64_t ldy, bool accumulate);
  // Optional, matrix-vector products of affine weights with int16
  // activations (nullptr when the path has none): the activations are
  // quantised per weight group, q = round(x / step) in [-32767, 32767] with
  // step = max|x| / 32767 of the group, and xsum is Σ q * step of the group
  // (so the result is exactly the product with the rounded activations).
  // Whether matvecRowsQ16 takes `w`.
  bool (*handlesQ16)(const Matrix& w);
  // Rewrites one vector of codes q [cols] into the order matvecRowsQ16
  // reads (qprep has cols elements).
  void (*prepareQ16)(const Matrix& w, const int16_t* q, int16_t* qprep);
  // y[r] = Σ_g scale(r,g) * step[g] * Σ_{k in g} code(r,k) q[k] + bias(r,g) * xsum[g]
  // for r in [r0, r1); q is the prepared vector.
  void (*matvecRowsQ16)(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y,
                        int64_t r0, int64_t r1);
  // x[i] = geluTanh(x[i]) * (up ? up[i] : 1) for i < n.
  void (*gelu)(float* x, const float* up, int64_t n);
  // x[i] = cap * tanh(x[i] / cap) for i < n.
  void (*softcap)(float* x, int64_t n, float cap);
  // x[i] = exp(x[i] - shift) for i < n; returns the sum of the results.
  double (*expShifted)(float* x, int64_t n, float shift);
};

const Table& scalarTable();
// nullptr when the file was built without support for the instruction set.
const Table* avx2Table();
const Table* avx512Table();

}  // namespace sorvan::runtime::isa
