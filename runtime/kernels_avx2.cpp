// AVX2 + FMA kernels (built with -mavx2 -mfma -mf16c). The same scheme as
// the AVX-512 file on 8-lane vectors; only kernels_isa.h and the intrinsics
// header are included, so no shared inline code gets these instructions.
#include <immintrin.h>

#include "runtime/kernels_isa.h"

namespace sorvan::runtime::isa {
namespace {

// Reads element i of a scale, bias or dense weight array. The bytes go through memcpy because the
// pointer need not be aligned for its element type. Types other than F32 and F16 are read as BF16.
inline float scalarScale(int type, const std::byte* p, int64_t i) {
  if (type == kScaleF32) {
    float value;
    __builtin_memcpy(&value, p + 4 * i, 4);
    return value;
  }
  uint16_t bits;
  __builtin_memcpy(&bits, p + 2 * i, 2);
  if (type == kScaleF16) return _cvtsh_ss(bits);
  // BF16 is the upper half of a float32, so a shift by 16 restores the value exactly: 0x3F80
  // becomes 0x3F800000, which is 1.0.
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  __builtin_memcpy(&value, &wide, 4);
  return value;
}

// Lets the dense tail loops share scalarScale by mapping the weight format to the matching scale
// type.
inline float loadDense1(int format, const std::byte* p, int64_t i) {
  return scalarScale(format == kF32 ? kScaleF32 : format == kF16 ? kScaleF16 : kScaleBF16, p, i);
}

// 8 scale-typed (or dense) values starting at element i, as floats.
inline __m256 load8(int type, const std::byte* p, int64_t i) {
  // Eight elements are read whatever the type (32 bytes here, 16 bytes below), so callers must
  // have at least eight left from i and handle shorter tails element by element.
  if (type == kScaleF32) return _mm256_loadu_ps(reinterpret_cast<const float*>(p + 4 * i));
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
  if (type == kScaleF16) return _mm256_cvtph_ps(raw);
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

// Resolved once before a loop, so that load8 can read dense weights as well as scales and biases.
inline int denseType(int format) {
  return format == kF32 ? kScaleF32 : format == kF16 ? kScaleF16 : kScaleBF16;
}

// Folds 8 lanes to 4, then 2, then 1. The additions are paired rather than left to right, so the
// last bits can differ from a scalar sum.
inline float reduce(__m256 v) {
  const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 sum2 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
  return _mm_cvtss_f32(_mm_add_ss(sum2, _mm_movehdup_ps(sum2)));
}

// See kernels_avx512.cpp: 8 words per vector, code j masked in place and
// x pre-divided by 2^(j*bits); the last code is shifted down.
constexpr int64_t blockElements(int bits) { return 8 * (32 / bits); }

// The affine loops below have no tail for a partial block, so the column count must be a multiple
// of 64 for 4-bit codes or 32 for 8-bit codes. Dense rows have scalar tails and are accepted at
// any width.
bool handles(const Matrix& w) {
  if (w.format != kAffine) return true;
  return (w.bits == 4 || w.bits == 8) && w.cols % blockElements(w.bits) == 0;
}

// Reorders x to match how affine words are unpacked: slot b + j*8 + lane holds the activation for
// code j of word `lane`. With 4-bit codes, x[17] is code 1 of word 2, so it lands in slot 10
// divided by 16. A code of 5 is then read in place as 80, and 80 * x/16 gives 5x. Matrices with
// other bits need their own preparation.
void prepareVector(const Matrix& w, const float* x, float* xprep) {
  if (w.format != kAffine) {
    __builtin_memcpy(xprep, x, static_cast<size_t>(w.cols) * sizeof(float));
    return;
  }
  const int64_t per = 32 / w.bits, block = blockElements(w.bits);
  for (int64_t b = 0; b < w.cols; b += block) {
    for (int64_t j = 0; j < per; ++j) {
      // The factor is a power of two, so it adds no rounding error short of subnormal values. The
      // last code gets 1.0 because it is shifted down before use.
      const float unscale = j + 1 < per ? 1.0f / static_cast<float>(1u << (j * w.bits)) : 1.0f;
      for (int64_t lane = 0; lane < 8; ++lane) {
        xprep[b + j * 8 + lane] = x[b + lane * per + j] * unscale;
      }
    }
  }
}

// Since a weight is s*q + b, the bias part of a row's product is the sum over groups of b[g] times
// the sum of the activations in g. Those sums arrive in xsum, one per group, so the codes are not
// needed here.
float biasTerm(const Matrix& w, const std::byte* biases, const float* xsum) {
  const int64_t groups = w.cols / w.groupSize;
  __m256 acc = _mm256_setzero_ps();
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    acc = _mm256_fmadd_ps(load8(w.scaleType, biases, g), _mm256_loadu_ps(xsum + g), acc);
  }
  float total = reduce(acc);
  // The remaining groups are read singly, because load8 would run past the row's biases.
  for (; g < groups; ++g) total += scalarScale(w.scaleType, biases, g) * xsum[g];
  return total;
}

// Spreads the scales over the 8 lanes of the block starting at element k. Only 4-bit codes in
// groups of 32 give two groups per block (8 * 8 / 32 = 2), with lanes 0-3 in the first. For wider
// groups the quotient is 1 or 0 and one scale fills the vector. Groups under 32 elements would
// need more than two scales and do not fit here.
inline __m256 blockScales(const Matrix& w, const std::byte* scales, int64_t k, int64_t per) {
  const int64_t first = k / w.groupSize;
  const __m128 s0 = _mm_set1_ps(scalarScale(w.scaleType, scales, first));
  if (8 * per / w.groupSize <= 1) return _mm256_set_m128(s0, s0);
  return _mm256_set_m128(_mm_set1_ps(scalarScale(w.scaleType, scales, first + 1)), s0);
}

// kR affine rows against one prepared vector, as in the AVX-512 file: each
// activation block is loaded once for kR rows, codes are summed unscaled
// per block and scaled once, and the bias term joins the same
// accumulators 8 groups at a time.
template <int kBits, int kR>
void affineRows(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r) {
  constexpr int kPer = 32 / kBits;
  constexpr int64_t kBlock = 8 * kPer;
  const int64_t groups = w.cols / w.groupSize;
  const std::byte* words[kR];
  const std::byte* scales[kR];
  const std::byte* biases[kR];
  __m256 acc[kR];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kR; ++i) {
    words[i] = w.data + static_cast<size_t>(r + i) * w.rowBytes;
    scales[i] = w.scales + static_cast<size_t>(r + i) * w.scaleRowBytes;
    biases[i] = w.biases + static_cast<size_t>(r + i) * w.scaleRowBytes;
    acc[i] = _mm256_setzero_ps();
  }
  // Groups per block: 1 when a group spans the block, else 2 (4 lanes each).
  const bool twoGroups = w.groupSize < kBlock;
  // Holds the scales of up to 8 groups for each row, converted to float once and then picked by
  // group index in the block loop.
  alignas(32) float sc[kR][8];
  alignas(32) float tail[8];
  for (int64_t g0 = 0; g0 < groups; g0 += 8) {
    const int64_t chunkGroups = groups - g0 < 8 ? groups - g0 : 8;
    __m256 xs;
    if (chunkGroups == 8) {
      xs = _mm256_loadu_ps(xsum + g0);
    } else {
      // The last chunk may have fewer than 8 groups. It is padded with zeros, so the same vector
      // code runs without reading past xsum or the row's scales and biases, and the padding adds
      // nothing to the result.
      for (int64_t g = 0; g < 8; ++g) tail[g] = g < chunkGroups ? xsum[g0 + g] : 0.0f;
      xs = _mm256_load_ps(tail);
    }
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kR; ++i) {
      if (chunkGroups == 8) {
        _mm256_store_ps(sc[i], load8(w.scaleType, scales[i], g0));
        // Adds b[g] times the activation sum for 8 groups. The lanes here stand for groups and in
        // the code products for words, which does not matter because reduce adds all lanes in the
        // end.
        acc[i] = _mm256_fmadd_ps(load8(w.scaleType, biases[i], g0), xs, acc[i]);
      } else {
        for (int64_t g = 0; g < 8; ++g) {
          sc[i][g] = g < chunkGroups ? scalarScale(w.scaleType, scales[i], g0 + g) : 0.0f;
          tail[g] = g < chunkGroups ? scalarScale(w.scaleType, biases[i], g0 + g) : 0.0f;
        }
        acc[i] = _mm256_fmadd_ps(_mm256_load_ps(tail), xs, acc[i]);
      }
    }
    // Element range covered by this chunk of groups. It is a whole number of blocks: when a block
    // spans two groups, the column count is a multiple of 64 and the groups of 32 come in pairs.
    const int64_t k0 = g0 * w.groupSize, k1 = (g0 + chunkGroups) * w.groupSize;
    for (int64_t k = k0; k < k1; k += kBlock) {
      __m256i wv[kR];
      __m256 d[kR];
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kR; ++i) {
        wv[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[i] + k * kBits / 8));
        d[i] = _mm256_setzero_ps();
        // Fetches the same columns of the row kR further on, which the next call of this size will
        // read. A prefetch does not fault, so the address may lie beyond the last row.
        _mm_prefetch(reinterpret_cast<const char*>(words[i] + kR * w.rowBytes + k * kBits / 8), _MM_HINT_T0);
      }
      _Pragma("GCC unroll 8")
      for (int j = 0; j < kPer; ++j) {
        const __m256 xj = _mm256_loadu_ps(x + k + j * 8);
        _Pragma("GCC unroll 8")
        for (int i = 0; i < kR; ++i) {
          // The conversion to float is signed. Masking the top code in place could set the sign
          // bit (a 4-bit 15 would read as -268435456), hence the logical shift for that code. The
          // others stay positive and convert exactly.
          const __m256i bits = j + 1 < kPer
              ? _mm256_and_si256(wv[i], _mm256_set1_epi32(((1 << kBits) - 1) << (j * kBits)))
              : _mm256_srli_epi32(wv[i], 32 - kBits);
          d[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(bits), xj, d[i]);
        }
      }
      // Index of the block's first group within the chunk. With groups of 128 and 32-element
      // blocks, four successive blocks get the same index.
      const int64_t gb = (k - k0) / w.groupSize;
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kR; ++i) {
        const __m128 lo = _mm_set1_ps(sc[i][gb]);
        const __m256 sv = twoGroups ? _mm256_set_m128(_mm_set1_ps(sc[i][gb + 1]), lo) : _mm256_set_m128(lo, lo);
        acc[i] = _mm256_fmadd_ps(sv, d[i], acc[i]);
      }
    }
  }
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kR; ++i) y[r + i] = reduce(acc[i]);
}

// Dot product of one dense row with x. Two accumulators let consecutive multiply-adds overlap
// instead of each waiting for the one before.
float rowDotDense(const Matrix& w, const std::byte* row, const float* x) {
  const int type = denseType(w.format);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= w.cols; k += 16) {
    acc0 = _mm256_fmadd_ps(load8(type, row, k), _mm256_loadu_ps(x + k), acc0);
    acc1 = _mm256_fmadd_ps(load8(type, row, k + 8), _mm256_loadu_ps(x + k + 8), acc1);
  }
  float total = reduce(_mm256_add_ps(acc0, acc1));
  // Up to 15 trailing elements are added one by one, which is why dense matrices need no width
  // rule.
  for (; k < w.cols; ++k) total += loadDense1(w.format, row, k) * x[k];
  return total;
}

// Takes rows four at a time so that one load of each activation vector serves four rows, then
// finishes the remainder singly. For r0 = 0 and r1 = 10 that is rows 0-3, 4-7, 8 and 9.
template <int kBits>
void affineRowRange(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r0, int64_t r1) {
  int64_t r = r0;
  for (; r + 4 <= r1; r += 4) affineRows<kBits, 4>(w, x, xsum, y, r);
  for (; r < r1; ++r) affineRows<kBits, 1>(w, x, xsum, y, r);
}

// Writes y[r0] to y[r1 - 1] and no other outputs, so disjoint row ranges can be computed
// independently. x must come from prepareVector for this same matrix. xsum is read for affine
// weights only.
void matvecRows(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r0,
                int64_t r1) {
  if (w.format == kAffine) {
    if (w.bits == 4) {
      affineRowRange<4>(w, x, xsum, y, r0, r1);
    } else {
      affineRowRange<8>(w, x, xsum, y, r0, r1);
    }
    return;
  }
  for (int64_t r = r0; r < r1; ++r) y[r] = rowDotDense(w, w.data + static_cast<size_t>(r) * w.rowBytes, x);
}

// kRows activation rows x 16 panel columns (two vectors) per register
// block; x is a packed block (kPackRows floats per column).
template <int kRows>
void panelBlock(const float* panel, int64_t kc, const float* x, float* y, int64_t ldy, bool accumulate) {
  // With 6 rows this is 12 accumulators, which together with b0, b1 and the broadcast value use 15
  // of the 16 vector registers. A seventh row would force spills.
  __m256 acc[kRows][2];
  _Pragma("GCC unroll 16")
  for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanelRows);
    const __m256 b1 = _mm256_loadu_ps(panel + k * kPanelRows + 8);
    _Pragma("GCC unroll 16")
    for (int i = 0; i < kRows; ++i) {
      // The stride is kPackRows whatever kRows is, because a packed column always has room for a
      // full block of rows. Starting x at row 6 therefore selects the second half of a block.
      const __m256 a = _mm256_broadcast_ss(x + k * kPackRows + i);
      acc[i][0] = _mm256_fmadd_ps(a, b0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(a, b1, acc[i][1]);
    }
  }
  _Pragma("GCC unroll 16")
  for (int i = 0; i < kRows; ++i) {
    float* yi = y + i * ldy;
    // y is read only when accumulating. The first slice of columns can therefore write into
    // uninitialised output, and later slices add to it.
    if (accumulate) {
      acc[i][0] = _mm256_add_ps(acc[i][0], _mm256_loadu_ps(yi));
      acc[i][1] = _mm256_add_ps(acc[i][1], _mm256_loadu_ps(yi + 8));
    }
    _mm256_storeu_ps(yi, acc[i][0]);
    _mm256_storeu_ps(yi + 8, acc[i][1]);
  }
}

// Rows [i, i + rows) of a packed block, rows <= 6.
void panelRows(const float* panel, int64_t kc, const float* x, int64_t rows, float* y, int64_t ldy,
               bool accumulate) {
  // The row count is a template argument so that the accumulators stay in registers, and this
  // switch turns the run-time count into one. A count outside 1 to 6 writes nothing.
  switch (rows) {
    case 6: panelBlock<6>(panel, kc, x, y, ldy, accumulate); break;
    case 5: panelBlock<5>(panel, kc, x, y, ldy, accumulate); break;
    case 4: panelBlock<4>(panel, kc, x, y, ldy, accumulate); break;
    case 3: panelBlock<3>(panel, kc, x, y, ldy, accumulate); break;
    case 2: panelBlock<2>(panel, kc, x, y, ldy, accumulate); break;
    case 1: panelBlock<1>(panel, kc, x, y, ldy, accumulate); break;
    default: break;
  }
}

void panelProduct(const float* panel, int64_t count, int64_t kc, const float* xp, int64_t n, float* y,
                  int64_t ldy, bool accumulate) {
  // The register blocks store all kPanelRows outputs for each activation row. A narrower panel
  // would overwrite y beyond its own columns, so it goes to the scalar table.
  if (count != kPanelRows) {
    scalarTable().panelProduct(panel, count, kc, xp, n, y, ldy, accumulate);
    return;
  }
  // Two halves of 16 columns each, and each packed block of 12 rows as two
  // register blocks of 6.
  for (int half = 0; half < 2; ++half) {
    for (int64_t i = 0; i < n; i += kPackRows) {
      // Packed blocks lie one after another, each kc columns of kPackRows floats, so block number
      // i / kPackRows starts at that multiple.
      const float* block = xp + (i / kPackRows) * kc * kPackRows;
      float* yi = y + i * ldy + half * 16;
      // For n = 20 the blocks hold 12 and 8 rows, processed as 6 + 6 and 6 + 2.
      const int64_t rows = n - i < kPackRows ? n - i : kPackRows;
      panelRows(panel + half * 16, kc, block, rows < 6 ? rows : 6, yi, ldy, accumulate);
      if (rows > 6) panelRows(panel + half * 16, kc, block + 6, rows - 6, yi + 6 * ldy, ldy, accumulate);
    }
  }
}

// 8 consecutive elements of an affine row starting at k (k % 8 == 0), as
// codes in element order.
inline __m256 codes8(const std::byte* row, int bits, int64_t k) {
  if (bits == 8) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k))));
  }
  // Eight 4-bit codes fill four bytes, so element k starts at byte k / 2.
  uint32_t word;
  __builtin_memcpy(&word, row + k / 2, 4);
  const __m128i packed = _mm_cvtsi32_si128(static_cast<int>(word));
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i lo = _mm_and_si128(packed, mask);
  // The shift works on 16-bit units and drags bits in from the neighbouring byte; the mask removes
  // them.
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), mask);
  // The low nibble is the earlier element, so interleaving low and high nibbles restores element
  // order: byte 0x21 gives 1, then 2.
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi)));
}

// Expands columns [k0, k0 + kc) of row r to float32 in out[0, kc). Dense rows may have any length.
// Affine rows are written eight at a time with no tail, so kc must be a multiple of 8;
// dequantPanel diverts other lengths before calling.
void dequantRow(const Matrix& w, int64_t r, int64_t k0, int64_t kc, float* out) {
  const std::byte* row = w.data + static_cast<size_t>(r) * w.rowBytes;
  int64_t k = 0;
  if (w.format != kAffine) {
    const int type = denseType(w.format);
    for (; k + 8 <= kc; k += 8) _mm256_storeu_ps(out + k, load8(type, row, k0 + k));
    for (; k < kc; ++k) out[k] = loadDense1(w.format, row, k0 + k);
    return;
  }
  const std::byte* scales = w.scales + static_cast<size_t>(r) * w.scaleRowBytes;
  const std::byte* biases = w.biases + static_cast<size_t>(r) * w.scaleRowBytes;
  for (; k < kc; k += 8) {  // kc and k0 are multiples of the group size (>= 32)
    // The group is looked up by absolute column. k0 + k and the group size are both multiples of
    // 8, so the eight elements share one scale and bias.
    const int64_t g = (k0 + k) / w.groupSize;
    const __m256 s = _mm256_set1_ps(scalarScale(w.scaleType, scales, g));
    const __m256 b = _mm256_set1_ps(scalarScale(w.scaleType, biases, g));
    _mm256_storeu_ps(out + k, _mm256_fmadd_ps(s, codes8(row, w.bits, k0 + k), b));
  }
}

void dequantPanel(const Matrix& w, int64_t r0, int64_t count, int64_t k0, int64_t kc,
                  float* panel, int64_t ldp) {
  if (w.format == kAffine && (kc % 8 != 0 || w.groupSize % 8 != 0)) {
    scalarTable().dequantPanel(w, r0, count, k0, kc, panel, ldp);
    return;
  }
  // Rows are expanded into this buffer 256 columns at a time, which bounds the stack space however
  // large kc is. It has room for kPanelRows rows, so count must not exceed that.
  alignas(32) float rows[kPanelRows][256];
  for (int64_t kb = 0; kb < kc; kb += 256) {
    const int64_t len = kc - kb < 256 ? kc - kb : 256;
    for (int64_t j = 0; j < count; ++j) dequantRow(w, r0 + j, k0 + kb, len, rows[j]);
    // Transposes the buffer: weight row j becomes entry j of each panel column. panelBlock can
    // then multiply one broadcast activation by a whole vector of output rows.
    for (int64_t k = 0; k < len; ++k) {
      float* dst = panel + (kb + k) * ldp;
      for (int64_t j = 0; j < count; ++j) dst[j] = rows[j][k];
      // Pads a panel of fewer than ldp rows with zeros, so no entry is left uninitialised.
      for (int64_t j = count; j < ldp; ++j) dst[j] = 0.0f;
    }
  }
}

// rowDot for kN activation vectors at once (x_i = x + i*cols).
template <int kBits, int kN>
void rowDotBatch(const Matrix& w, const std::byte* row, const std::byte* scales, const float* x,
                 float* out) {
  constexpr int kPer = 32 / kBits;
  constexpr int64_t kBlock = 8 * kPer;
  const int64_t cols = w.cols;
  __m256 acc[kN];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kN; ++i) acc[i] = _mm256_setzero_ps();
  // When a group covers at least one block, the scale vector stays valid for several blocks and is
  // rebuilt only at a group boundary. With 8-bit codes in groups of 64 that is every second block.
  // The test holds at k = 0, so s is set before its first use.
  const bool wideGroups = w.groupSize >= kBlock;
  __m256 s = _mm256_setzero_ps();
  for (int64_t k = 0; k < cols; k += kBlock) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k * kBits / 8));
    __m256 d[kN];
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kN; ++i) d[i] = _mm256_setzero_ps();
    _Pragma("GCC unroll 8")
    for (int j = 0; j < kPer; ++j) {
      const __m256i bits = j + 1 < kPer
          ? _mm256_and_si256(words, _mm256_set1_epi32(((1 << kBits) - 1) << (j * kBits)))
          : _mm256_srli_epi32(words, 32 - kBits);
      // Unpacking happens once per code position and is shared by all kN activation vectors, which
      // is the gain over separate row products. The vectors must be in prepareVector order, w.cols
      // floats apart.
      const __m256 q = _mm256_cvtepi32_ps(bits);
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kN; ++i) d[i] = _mm256_fmadd_ps(q, _mm256_loadu_ps(x + i * cols + k + j * 8), d[i]);
    }
    if (!wideGroups || k % w.groupSize == 0) s = blockScales(w, scales, k, kPer);
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kN; ++i) acc[i] = _mm256_fmadd_ps(s, d[i], acc[i]);
  }
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kN; ++i) out[i] = reduce(acc[i]);
}

// Each weight vector is loaded and converted once, then multiplied with all kN inputs. The scalar
// tail starts at the k where the vector loop stopped.
template <int kN>
void rowDotDenseBatch(const Matrix& w, const std::byte* row, const float* x, float* out) {
  const int64_t cols = w.cols;
  const int type = denseType(w.format);
  __m256 acc[kN];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kN; ++i) acc[i] = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= cols; k += 8) {
    const __m256 v = load8(type, row, k);
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kN; ++i) acc[i] = _mm256_fmadd_ps(v, _mm256_loadu_ps(x + i * cols + k), acc[i]);
  }
  for (int i = 0; i < kN; ++i) {
    out[i] = reduce(acc[i]);
    for (int64_t t = k; t < cols; ++t) out[i] += loadDense1(w.format, row, t) * x[i * cols + t];
  }
}

template <int kN>
void batchRows(const Matrix& w, const float* x, const float* xsum, float* y, int64_t ldy,
               int64_t r0, int64_t r1) {
  // The group size has meaning only for affine weights, so dense ones must not reach the division.
  const int64_t groups = w.format == kAffine ? w.cols / w.groupSize : 0;
  float out[kN];
  for (int64_t r = r0; r < r1; ++r) {
    const std::byte* row = w.data + static_cast<size_t>(r) * w.rowBytes;
    if (w.format != kAffine) {
      rowDotDenseBatch<kN>(w, row, x, out);
    } else {
      const std::byte* scales = w.scales + static_cast<size_t>(r) * w.scaleRowBytes;
      const std::byte* biases = w.biases + static_cast<size_t>(r) * w.scaleRowBytes;
      if (w.bits == 4) {
        rowDotBatch<4, kN>(w, row, scales, x, out);
      } else {
        rowDotBatch<8, kN>(w, row, scales, x, out);
      }
      // rowDotBatch returns only the scaled code sums. The bias part is added here from each
      // input's own group sums, `groups` entries apart.
      for (int i = 0; i < kN; ++i) out[i] += biasTerm(w, biases, xsum + i * groups);
    }
    for (int i = 0; i < kN; ++i) y[i * ldy + r] = out[i];
  }
}

// Batches of up to 4 on AVX2: 4 accumulators + 4 partial sums fit the 16
// registers; the dispatcher's batches of 8 are split in two.
void matvecRowsBatch(const Matrix& w, const float* x, const float* xsum, int64_t n, float* y,
                     int64_t ldy, int64_t r0, int64_t r1) {
  const int64_t groups = w.format == kAffine ? w.cols / w.groupSize : 0;
  for (int64_t i = 0; i < n; i += 4) {
    const float* xi = x + i * w.cols;
    const float* si = xsum + i * groups;
    float* yi = y + i * ldy;
    // The default case covers four or more remaining inputs; n = 7 runs as 4 + 3. Inputs and group
    // sums are packed without gaps, while outputs are ldy apart.
    switch (n - i) {
      case 1: batchRows<1>(w, xi, si, yi, ldy, r0, r1); break;
      case 2: batchRows<2>(w, xi, si, yi, ldy, r0, r1); break;
      case 3: batchRows<3>(w, xi, si, yi, ldy, r0, r1); break;
      default: batchRows<4>(w, xi, si, yi, ldy, r0, r1); break;
    }
  }
}

// exp(x) as in kernels_avx512.cpp; 2^n is built in the exponent bits, so
// inputs are clamped to [-87.3, 88.4] (results below 1.2e-38 become that).
inline __m256 expVec(__m256 x) {
  // The order of the two limits decides what a NaN becomes: the minimum returns its second
  // operand, so NaN is replaced by the upper limit.
  x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f)),
                    _mm256_set1_ps(-87.3365447504f));
  // Splits x into n*ln2 + r with n the nearest integer, so |r| is at most about 0.35, where a
  // short polynomial for exp(r) is accurate.
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln2 is subtracted in two parts, 0.693359375 and -2.12194440e-4. The first has so few
  // significant bits that n times it is exact, which keeps r accurate for large n.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500E-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507E-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073E-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894E-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459E-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201E-1f));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  // 2^n: n + 127 in the exponent field. n lies in [-126, 128]; split it in
  // two halves so neither factor leaves the normal range.
  const __m256i ni = _mm256_cvtps_epi32(n);
  // The arithmetic shift rounds down, and the other factor takes the rest: 127 becomes 63 + 64,
  // and -3 becomes -2 + -1. A single factor for 128 would need exponent field 255, which encodes
  // infinity.
  const __m256i half = _mm256_srai_epi32(ni, 1);
  const __m256 a = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, _mm256_set1_epi32(127)), 23));
  const __m256 b = _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, half), _mm256_set1_epi32(127)), 23));
  return _mm256_mul_ps(_mm256_mul_ps(y, a), b);
}

// Uses 0.5 (1 + tanh(u)) = 1 / (1 + exp(-2u)), so GELU needs one exponential and one division. It
// also avoids the cancellation in 1 + tanh(u) for very negative u.
inline __m256 geluVec(__m256 v) {
  const __m256 v3 = _mm256_mul_ps(_mm256_mul_ps(v, v), v);
  const __m256 u = _mm256_mul_ps(_mm256_set1_ps(0.7978845608028654f),
                                 _mm256_fmadd_ps(v3, _mm256_set1_ps(0.044715f), v));
  const __m256 e = expVec(_mm256_mul_ps(u, _mm256_set1_ps(-2.0f)));
  return _mm256_div_ps(v, _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

void gelu(float* x, const float* up, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 g = geluVec(_mm256_loadu_ps(x + i));
    if (up != nullptr) g = _mm256_mul_ps(g, _mm256_loadu_ps(up + i));
    _mm256_storeu_ps(x + i, g);
  }
  // The last 1 to 7 elements go to the scalar table. A null `up` is passed on as null, without an
  // offset, so that it still means no multiplication.
  if (i < n) scalarTable().gelu(x + i, up != nullptr ? up + i : nullptr, n - i);
}

// Uses cap * tanh(x / cap) = cap - 2 cap / (exp(2x / cap) + 1). For cap = 30 and x = 30 this is 30
// - 60 / 8.389, about 22.85. cap must not be zero, since it is a divisor.
void softcap(float* x, int64_t n, float cap) {
  const __m256 c = _mm256_set1_ps(cap), twoOverCap = _mm256_set1_ps(2.0f / cap);
  const __m256 twoCap = _mm256_set1_ps(2.0f * cap), one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = expVec(_mm256_mul_ps(_mm256_loadu_ps(x + i), twoOverCap));
    _mm256_storeu_ps(x + i, _mm256_sub_ps(c, _mm256_div_ps(twoCap, _mm256_add_ps(e, one))));
  }
  if (i < n) scalarTable().softcap(x + i, n - i, cap);
}

double expShifted(float* x, int64_t n, float shift) {
  const __m256 s = _mm256_set1_ps(shift);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = expVec(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  // The lanes are summed in float32 and widened only here; the scalar tail is then added in
  // double. An empty input returns 0.
  double total = static_cast<double>(reduce(acc));
  if (i < n) total += scalarTable().expShifted(x + i, n - i, shift);
  return total;
}

// ---- 16-bit integer matrix-vector products -----------------------------
// The scheme of the AVX-512 file (see there) on 8-lane vectors, with
// vpmaddwd and an add in place of vpdpwssd: a block is 8 words (64 4-bit or
// 32 8-bit codes), and its lanes fall in one group, or in two for 4-bit
// codes in groups of 32 (lanes 0-3 and 4-7).

bool handlesQ16(const Matrix& w) {
  return w.format == kAffine && (w.bits == 4 || w.bits == 8) &&
         (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128) && w.cols % blockElements(w.bits) == 0;
}

// Places codes j and j + perLane/2 of each word side by side, because vpmaddwd multiplies adjacent
// int16 pairs and adds them. With 4-bit codes q[1] and q[5] go to slots 16 and 17, matching the
// nibbles that q16Rows exposes after a shift by 4.
void prepareQ16(const Matrix& w, const int16_t* q, int16_t* qprep) {
  const int64_t perLane = 32 / w.bits, block = blockElements(w.bits);
  for (int64_t b = 0; b < w.cols; b += block) {
    for (int64_t j = 0; j < perLane / 2; ++j) {
      for (int64_t lane = 0; lane < 8; ++lane) {
        qprep[b + 16 * j + 2 * lane] = q[b + perLane * lane + j];
        qprep[b + 16 * j + 2 * lane + 1] = q[b + perLane * lane + j + perLane / 2];
      }
    }
  }
}

// The int16 rounding of the AVX-512 file's quantizeRows (see kernels_isa.h),
// 8 lanes at a time: the same products and rounding, so the same codes.
void quantizeRows(const float* x, int64_t ldx, int64_t n, int64_t cols, int groupSize, int16_t* q, float* scale,
                  float* sum) {
  const int64_t groups = cols / groupSize;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 limit = _mm256_set1_ps(32767.0f), negLimit = _mm256_set1_ps(-32767.0f);
  for (int64_t i = 0; i < n; ++i) {
    const float* xi = x + i * ldx;
    int16_t* qi = q + i * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = xi + g * groupSize;
      __m256 top = _mm256_setzero_ps();
      for (int k = 0; k < groupSize; k += 8) top = _mm256_max_ps(top, _mm256_and_ps(_mm256_loadu_ps(xg + k), absMask));
      __m128 m = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
      m = _mm_max_ps(m, _mm_movehl_ps(m, m));
      m = _mm_max_ss(m, _mm_movehdup_ps(m));
      const float largest = _mm_cvtss_f32(m);
      // An all-zero group gets a factor of 0 instead of a division by zero; its codes, step and
      // sum are then all 0.
      const __m256 inverse = _mm256_set1_ps(largest > 0.0f ? 32767.0f / largest : 0.0f);
      __m256i codes = _mm256_setzero_si256();
      for (int k = 0; k < groupSize; k += 8) {
        // Scaling the largest element can round to slightly above 32767, so both ends are clamped.
        // For a largest magnitude of 2, x = 0.5 scales to 8191.75, becomes code 8192 and stands
        // for about 0.500015.
        const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(xg + k), inverse), negLimit), limit);
        const __m256i c = _mm256_cvtps_epi32(v);
        codes = _mm256_add_epi32(codes, c);
        const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(qi + g * groupSize + k), packed);
      }
      __m128i t = _mm_add_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
      t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
      t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
      scale[i * groups + g] = largest / 32767.0f;
      // The sum is taken over the rounded codes, not the original floats, so the bias term sees
      // the same activations as the integer products. For 128 elements it is at most 4194176,
      // which fits int32 and converts to float exactly.
      sum[i * groups + g] = static_cast<float>(_mm_cvtsi128_si32(t)) * (largest / 32767.0f);
    }
  }
}

template <int kBits, int kR>
void q16Rows(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y, int64_t r) {
  constexpr int kPerLane = 32 / kBits;
  constexpr int64_t kBlock = blockElements(kBits);
  const std::byte* words[kR];
  const std::byte* scales[kR];
  __m256 acc[kR];
  _Pragma("GCC unroll 4")
  for (int i = 0; i < kR; ++i) {
    words[i] = w.data + static_cast<size_t>(r + i) * w.rowBytes;
    scales[i] = w.scales + static_cast<size_t>(r + i) * w.scaleRowBytes;
    acc[i] = _mm256_setzero_ps();
  }
  // Leaves one code in each 16-bit half of a word: nibbles 0 and 4, or bytes 0 and 2. Shifting the
  // word by j codes first brings the next pair into place.
  const __m256i mask = _mm256_set1_epi32(kBits == 4 ? 0x000f000f : 0x00ff00ff);
  const bool split = kBlock > w.groupSize;  // lanes 0-3 in group g, 4-7 in g + 1
  for (int64_t k = 0; k < w.cols; k += kBlock) {
    __m256i xv[kPerLane / 2];
    _Pragma("GCC unroll 4")
    for (int j = 0; j < kPerLane / 2; ++j) xv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k + 16 * j));
    const int64_t g = k / w.groupSize;
    _Pragma("GCC unroll 4")
    for (int i = 0; i < kR; ++i) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[i] + k * kBits / 8));
      // The integer sums cannot overflow a lane. A lane adds at most 8 products of 15 * 32767 or 4
      // products of 255 * 32767, the latter about 33.4 million.
      __m256i d = _mm256_madd_epi16(_mm256_and_si256(wv, mask), xv[0]);
      _Pragma("GCC unroll 4")
      for (int j = 1; j < kPerLane / 2; ++j)
        d = _mm256_add_epi32(d, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(wv, j * kBits), mask), xv[j]));
      // The weight scale times the activation step of the same group turns the integer sum back
      // into float units. Both factors change from group to group, so this is done per block.
      const __m128 s0 = _mm_set1_ps(scalarScale(w.scaleType, scales[i], g) * step[g]);
      const __m128 s1 = split ? _mm_set1_ps(scalarScale(w.scaleType, scales[i], g + 1) * step[g + 1]) : s0;
      acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), _mm256_set_m128(s1, s0), acc[i]);
    }
  }
  _Pragma("GCC unroll 4")
  for (int i = 0; i < kR; ++i) {
    const std::byte* biases = w.biases + static_cast<size_t>(r + i) * w.scaleRowBytes;
    // The scaled codes omit the biases. biasTerm adds them per row from the sums that quantizeRows
    // produced.
    y[r + i] = reduce(acc[i]) + biasTerm(w, biases, xsum);
  }
}

template <int kBits>
void q16RowRange(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y, int64_t r0,
                 int64_t r1) {
  int64_t r = r0;
  for (; r + 4 <= r1; r += 4) q16Rows<kBits, 4>(w, q, step, xsum, y, r);
  for (; r < r1; ++r) q16Rows<kBits, 1>(w, q, step, xsum, y, r);
}

// Expects a matrix accepted by handlesQ16, q in prepareQ16 order, and the step and group sums from
// quantizeRows for the same activations. Bits other than 4 are treated as 8.
void matvecRowsQ16(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y, int64_t r0,
                   int64_t r1) {
  if (w.bits == 4) {
    q16RowRange<4>(w, q, step, xsum, y, r0, r1);
  } else {
    q16RowRange<8>(w, q, step, xsum, y, r0, r1);
  }
}

// The entries are positional and must follow the field order of Table. The two null entries are
// slots this path does not fill.
constexpr Table kTable{handles, prepareVector, matvecRows, matvecRowsBatch, dequantPanel, panelProduct,
                       quantizeRows, nullptr, nullptr, handlesQ16, prepareQ16, matvecRowsQ16,
                       gelu, softcap, expShifted};

}  // namespace

// The table is constant and lives as long as the program. Nothing here checks the processor, so
// the caller must confirm AVX2, FMA and F16C before using an entry.
const Table* avx2Table() { return &kTable; }

}  // namespace sorvan::runtime::isa
