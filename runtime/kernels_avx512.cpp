// AVX-512 kernels (built with -mavx512f -mavx512bw -mavx512dq -mavx512vl).
// Only kernels_isa.h and the intrinsics header are included here, so no
// shared inline code is compiled with these instructions.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "runtime/kernels_isa.h"

namespace sorvan::runtime::isa {
namespace {

inline float scalarBf16(const std::byte* p, int64_t i) {
  uint16_t bits;
  __builtin_memcpy(&bits, p + 2 * i, 2);
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  __builtin_memcpy(&value, &wide, 4);
  return value;
}

inline float scalarScale(int type, const std::byte* p, int64_t i) {
  if (type == kScaleBF16) return scalarBf16(p, i);
  if (type == kScaleF32) {
    float value;
    __builtin_memcpy(&value, p + 4 * i, 4);
    return value;
  }
  uint16_t h;
  __builtin_memcpy(&h, p + 2 * i, 2);
  return _cvtsh_ss(h);
}

// 16 scale-typed values starting at element i, as floats.
inline __m512 loadScales16(int type, const std::byte* p, int64_t i) {
  if (type == kScaleF32) return _mm512_loadu_ps(p + 4 * i);
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i));
  if (type == kScaleF16) return _mm512_cvtph_ps(raw);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

// Up to 16 scale-typed values starting at element i (lanes outside `mask`
// are zero and read nothing).
inline __m512 loadScalesMasked(int type, const std::byte* p, int64_t i, __mmask16 mask) {
  if (type == kScaleF32) return _mm512_maskz_loadu_ps(mask, p + 4 * i);
  const __m256i raw = _mm256_maskz_loadu_epi16(mask, p + 2 * i);
  if (type == kScaleF16) return _mm512_cvtph_ps(raw);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

// 16 dense weights at element i as floats.
inline __m512 loadDense16(int format, const std::byte* p, int64_t i) {
  if (format == kF32) return _mm512_loadu_ps(p + 4 * i);
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * i));
  if (format == kF16) return _mm512_cvtph_ps(raw);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

inline float loadDense1(int format, const std::byte* p, int64_t i) {
  if (format == kF32) {
    float value;
    __builtin_memcpy(&value, p + 4 * i, 4);
    return value;
  }
  return scalarScale(format == kF16 ? kScaleF16 : kScaleBF16, p, i);
}

// Affine rows are read as 16 uint32 words per vector (64 bytes). Step j of
// a block masks code j of every word in place, word & (mask << j*bits),
// which converts exactly to code * 2^(j*bits): lane w then holds element
// w*per + j of the block (per = codes per word). The last code is shifted
// down instead, as its top bit is the sign bit. prepareVector reorders x
// once per product to match and divides it by 2^(j*bits):
// xprep[block + j*16 + w] = x[block + w*per + j] * 2^(-j*bits).
// A masked code costs one AND, one convert and one FMA per 16 weights; no
// byte shuffles.
constexpr int64_t blockElements(int bits) { return 16 * (32 / bits); }

bool handles(const Matrix& w) {
  if (w.format != kAffine) return true;
  return (w.bits == 4 || w.bits == 8) && w.cols % blockElements(w.bits) == 0;
}

void prepareVector(const Matrix& w, const float* x, float* xprep) {
  if (w.format != kAffine) {
    __builtin_memcpy(xprep, x, static_cast<size_t>(w.cols) * sizeof(float));
    return;
  }
  const int64_t per = 32 / w.bits, block = blockElements(w.bits);
  for (int64_t b = 0; b < w.cols; b += block) {
    for (int64_t j = 0; j < per; ++j) {
      const float unscale = j + 1 < per ? 1.0f / static_cast<float>(1u << (j * w.bits)) : 1.0f;
      for (int64_t lane = 0; lane < 16; ++lane) {
        xprep[b + j * 16 + lane] = x[b + lane * per + j] * unscale;
      }
    }
  }
}

float rowDotDense(const Matrix& w, const std::byte* row, const float* x) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 32 <= w.cols; k += 32) {
    acc0 = _mm512_fmadd_ps(loadDense16(w.format, row, k), _mm512_loadu_ps(x + k), acc0);
    acc1 = _mm512_fmadd_ps(loadDense16(w.format, row, k + 16), _mm512_loadu_ps(x + k + 16), acc1);
  }
  float total = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
  for (; k < w.cols; ++k) total += loadDense1(w.format, row, k) * x[k];
  return total;
}

// The packed words, scales and biases of kR consecutive affine rows from r.
template <int kR>
struct RowPointers {
  const std::byte* words[kR];
  const std::byte* scales[kR];
  const std::byte* biases[kR];
  RowPointers(const Matrix& w, int64_t r) {
    for (int i = 0; i < kR; ++i) {
      words[i] = w.data + static_cast<size_t>(r + i) * w.rowBytes;
      scales[i] = w.scales + static_cast<size_t>(r + i) * w.scaleRowBytes;
      biases[i] = w.biases + static_cast<size_t>(r + i) * w.scaleRowBytes;
    }
  }
};

// kR affine rows against one prepared vector, each block of activations
// loaded once for all kR rows. Per row and block the codes are summed
// unscaled (d), then the block's scales are applied once: acc += s * d. The
// bias term Σ_g b_g * xsum_g is folded into the same accumulators 16 groups
// at a time, so each row ends with a single horizontal sum.
template <int kBits, int kR>
void affineRows(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r) {
  constexpr int kPer = 32 / kBits;
  constexpr int64_t kBlock = 16 * kPer;
  const int64_t groups = w.cols / w.groupSize;
  const RowPointers<kR> rows(w, r);
  const auto& [words, scales, biases] = rows;
  __m512 acc[kR];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kR; ++i) acc[i] = _mm512_setzero_ps();
  // Lanes of one block that share a group: 16 / groups per block.
  const int64_t lanesPerGroup = w.groupSize / kPer < 16 ? w.groupSize / kPer : 16;
  alignas(64) float sc[kR][16];
  for (int64_t g0 = 0; g0 < groups; g0 += 16) {
    const int64_t chunkGroups = groups - g0 < 16 ? groups - g0 : 16;
    const __mmask16 mask = static_cast<__mmask16>((1u << chunkGroups) - 1u);
    const __m512 xs = _mm512_maskz_loadu_ps(mask, xsum + g0);
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kR; ++i) {
      _mm512_store_ps(sc[i], loadScalesMasked(w.scaleType, scales[i], g0, mask));
      acc[i] = _mm512_fmadd_ps(loadScalesMasked(w.scaleType, biases[i], g0, mask), xs, acc[i]);
    }
    const int64_t k0 = g0 * w.groupSize;
    const int64_t k1 = (g0 + chunkGroups) * w.groupSize;
    for (int64_t k = k0; k < k1; k += kBlock) {
      __m512i wv[kR];
      __m512 d[kR];
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kR; ++i) {
        wv[i] = _mm512_loadu_si512(words[i] + k * kBits / 8);
        d[i] = _mm512_setzero_ps();
        // The same line of the rows after these: hardware prefetchers stop
        // at 4 KiB pages, which the mapped weights are made of.
        _mm_prefetch(reinterpret_cast<const char*>(words[i] + kR * w.rowBytes + k * kBits / 8), _MM_HINT_T0);
      }
      _Pragma("GCC unroll 8")
      for (int j = 0; j < kPer; ++j) {
        const __m512 xj = _mm512_loadu_ps(x + k + j * 16);
        _Pragma("GCC unroll 8")
        for (int i = 0; i < kR; ++i) {
          const __m512i bits = j + 1 < kPer
              ? _mm512_and_si512(wv[i], _mm512_set1_epi32(((1 << kBits) - 1) << (j * kBits)))
              : _mm512_srli_epi32(wv[i], 32 - kBits);
          d[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(bits), xj, d[i]);
        }
      }
      // Group index within the chunk of the block's first lane.
      const int64_t gb = (k - k0) / w.groupSize;
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kR; ++i) {
        __m512 s;
        if (lanesPerGroup == 16) {
          s = _mm512_set1_ps(sc[i][gb]);
        } else if (lanesPerGroup == 8) {
          s = _mm512_insertf32x8(_mm512_set1_ps(sc[i][gb]), _mm256_set1_ps(sc[i][gb + 1]), 1);
        } else {
          const __m512i lanes = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
          s = _mm512_permutexvar_ps(lanes, _mm512_castps128_ps512(_mm_loadu_ps(sc[i] + gb)));
        }
        acc[i] = _mm512_fmadd_ps(s, d[i], acc[i]);
      }
    }
  }
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kR; ++i) y[r + i] = _mm512_reduce_add_ps(acc[i]);
}

template <int kBits>
void affineRowRange(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r0, int64_t r1) {
  int64_t r = r0;
  for (; r + 4 <= r1; r += 4) affineRows<kBits, 4>(w, x, xsum, y, r);
  for (; r < r1; ++r) affineRows<kBits, 1>(w, x, xsum, y, r);
}

void matvecRows(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r0,
                int64_t r1) {
  if (w.format == kAffine) {
    // A chunk of 16 groups must hold whole blocks: groups of 32 with 8-bit
    // codes (64-element blocks) and all 4-bit shapes do.
    if (w.bits == 4) {
      affineRowRange<4>(w, x, xsum, y, r0, r1);
    } else {
      affineRowRange<8>(w, x, xsum, y, r0, r1);
    }
    return;
  }
  for (int64_t r = r0; r < r1; ++r) y[r] = rowDotDense(w, w.data + static_cast<size_t>(r) * w.rowBytes, x);
}

// One affine row against kN prepared activation vectors (x_i = x + i*cols,
// their group sums xsum_i = xsum + i*groups): each block of codes is
// decoded once and used kN times; scales and the bias term as in
// affineRows.
template <int kBits, int kN>
void rowDotBatch(const Matrix& w, const std::byte* row, const std::byte* scales, const std::byte* biases,
                 const float* x, const float* xsum, float* out) {
  constexpr int kPer = 32 / kBits;
  constexpr int64_t kBlock = 16 * kPer;
  const int64_t cols = w.cols;
  const int64_t groups = cols / w.groupSize;
  __m512 acc[kN];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kN; ++i) acc[i] = _mm512_setzero_ps();
  const int64_t lanesPerGroup = w.groupSize / kPer < 16 ? w.groupSize / kPer : 16;
  alignas(64) float sc[16];
  for (int64_t g0 = 0; g0 < groups; g0 += 16) {
    const int64_t chunkGroups = groups - g0 < 16 ? groups - g0 : 16;
    const __mmask16 mask = static_cast<__mmask16>((1u << chunkGroups) - 1u);
    _mm512_store_ps(sc, loadScalesMasked(w.scaleType, scales, g0, mask));
    const __m512 b = loadScalesMasked(w.scaleType, biases, g0, mask);
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kN; ++i) acc[i] = _mm512_fmadd_ps(b, _mm512_maskz_loadu_ps(mask, xsum + i * groups + g0), acc[i]);
    const int64_t k0 = g0 * w.groupSize, k1 = (g0 + chunkGroups) * w.groupSize;
    for (int64_t k = k0; k < k1; k += kBlock) {
      const __m512i words = _mm512_loadu_si512(row + k * kBits / 8);
      __m512 d[kN];
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kN; ++i) d[i] = _mm512_setzero_ps();
      _Pragma("GCC unroll 8")
      for (int j = 0; j < kPer; ++j) {
        const __m512i bits = j + 1 < kPer
            ? _mm512_and_si512(words, _mm512_set1_epi32(((1 << kBits) - 1) << (j * kBits)))
            : _mm512_srli_epi32(words, 32 - kBits);
        const __m512 q = _mm512_cvtepi32_ps(bits);
        _Pragma("GCC unroll 8")
        for (int i = 0; i < kN; ++i) d[i] = _mm512_fmadd_ps(q, _mm512_loadu_ps(x + i * cols + k + j * 16), d[i]);
      }
      const int64_t gb = (k - k0) / w.groupSize;
      __m512 sv;
      if (lanesPerGroup == 16) {
        sv = _mm512_set1_ps(sc[gb]);
      } else if (lanesPerGroup == 8) {
        sv = _mm512_insertf32x8(_mm512_set1_ps(sc[gb]), _mm256_set1_ps(sc[gb + 1]), 1);
      } else {
        const __m512i lanes = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
        sv = _mm512_permutexvar_ps(lanes, _mm512_castps128_ps512(_mm_loadu_ps(sc + gb)));
      }
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kN; ++i) acc[i] = _mm512_fmadd_ps(sv, d[i], acc[i]);
    }
  }
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kN; ++i) out[i] = _mm512_reduce_add_ps(acc[i]);
}

template <int kN>
void rowDotDenseBatch(const Matrix& w, const std::byte* row, const float* x, float* out) {
  const int64_t cols = w.cols;
  __m512 acc[kN];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kN; ++i) acc[i] = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= cols; k += 16) {
    const __m512 v = loadDense16(w.format, row, k);
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kN; ++i) acc[i] = _mm512_fmadd_ps(v, _mm512_loadu_ps(x + i * cols + k), acc[i]);
  }
  for (int i = 0; i < kN; ++i) {
    out[i] = _mm512_reduce_add_ps(acc[i]);
    for (int64_t t = k; t < cols; ++t) out[i] += loadDense1(w.format, row, t) * x[i * cols + t];
  }
}

template <int kN>
void batchRows(const Matrix& w, const float* x, const float* xsum, float* y, int64_t ldy,
               int64_t r0, int64_t r1) {
  float out[kN];
  for (int64_t r = r0; r < r1; ++r) {
    const std::byte* row = w.data + static_cast<size_t>(r) * w.rowBytes;
    if (w.format != kAffine) {
      rowDotDenseBatch<kN>(w, row, x, out);
    } else {
      const std::byte* scales = w.scales + static_cast<size_t>(r) * w.scaleRowBytes;
      const std::byte* biases = w.biases + static_cast<size_t>(r) * w.scaleRowBytes;
      if (w.bits == 4) {
        rowDotBatch<4, kN>(w, row, scales, biases, x, xsum, out);
      } else {
        rowDotBatch<8, kN>(w, row, scales, biases, x, xsum, out);
      }
    }
    for (int i = 0; i < kN; ++i) y[i * ldy + r] = out[i];
  }
}

void matvecRowsBatch(const Matrix& w, const float* x, const float* xsum, int64_t n, float* y,
                     int64_t ldy, int64_t r0, int64_t r1) {
  switch (n) {
    case 1: batchRows<1>(w, x, xsum, y, ldy, r0, r1); break;
    case 2: batchRows<2>(w, x, xsum, y, ldy, r0, r1); break;
    case 3: batchRows<3>(w, x, xsum, y, ldy, r0, r1); break;
    case 4: batchRows<4>(w, x, xsum, y, ldy, r0, r1); break;
    case 5: batchRows<5>(w, x, xsum, y, ldy, r0, r1); break;
    case 6: batchRows<6>(w, x, xsum, y, ldy, r0, r1); break;
    case 7: batchRows<7>(w, x, xsum, y, ldy, r0, r1); break;
    default: batchRows<8>(w, x, xsum, y, ldy, r0, r1); break;
  }
}

// Register block of the panel product: kRows activation rows x 32 panel
// columns (two vectors) = 2*kRows accumulators. x is a packed block:
// kPackRows consecutive floats per column, so the broadcasts read one
// sequential stream.
template <int kRows>
void panelBlock(const float* panel, int64_t kc, const float* x, float* y, int64_t ldy, bool accumulate) {
  __m512 acc[kRows][2];
  _Pragma("GCC unroll 16")
  for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_load_ps(panel + k * kPanelRows);
    const __m512 b1 = _mm512_load_ps(panel + k * kPanelRows + 16);
    _Pragma("GCC unroll 16")
    for (int i = 0; i < kRows; ++i) {
      const __m512 a = _mm512_set1_ps(x[k * kPackRows + i]);
      acc[i][0] = _mm512_fmadd_ps(a, b0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(a, b1, acc[i][1]);
    }
  }
  _Pragma("GCC unroll 16")
  for (int i = 0; i < kRows; ++i) {
    float* yi = y + i * ldy;
    if (accumulate) {
      acc[i][0] = _mm512_add_ps(acc[i][0], _mm512_loadu_ps(yi));
      acc[i][1] = _mm512_add_ps(acc[i][1], _mm512_loadu_ps(yi + 16));
    }
    _mm512_storeu_ps(yi, acc[i][0]);
    _mm512_storeu_ps(yi + 16, acc[i][1]);
  }
}

void panelProduct(const float* panel, int64_t count, int64_t kc, const float* xp, int64_t n, float* y,
                  int64_t ldy, bool accumulate) {
  if (count != kPanelRows) {
    scalarTable().panelProduct(panel, count, kc, xp, n, y, ldy, accumulate);
    return;
  }
  static_assert(kPackRows == 12, "one register block per packed block");
  int64_t i = 0;
  for (; i + kPackRows <= n; i += kPackRows) {
    panelBlock<12>(panel, kc, xp + (i / kPackRows) * kc * kPackRows, y + i * ldy, ldy, accumulate);
  }
  const float* xi = xp + (i / kPackRows) * kc * kPackRows;
  float* yi = y + i * ldy;
  switch (n - i) {
    case 11: panelBlock<11>(panel, kc, xi, yi, ldy, accumulate); break;
    case 10: panelBlock<10>(panel, kc, xi, yi, ldy, accumulate); break;
    case 9: panelBlock<9>(panel, kc, xi, yi, ldy, accumulate); break;
    case 8: panelBlock<8>(panel, kc, xi, yi, ldy, accumulate); break;
    case 7: panelBlock<7>(panel, kc, xi, yi, ldy, accumulate); break;
    case 6: panelBlock<6>(panel, kc, xi, yi, ldy, accumulate); break;
    case 5: panelBlock<5>(panel, kc, xi, yi, ldy, accumulate); break;
    case 4: panelBlock<4>(panel, kc, xi, yi, ldy, accumulate); break;
    case 3: panelBlock<3>(panel, kc, xi, yi, ldy, accumulate); break;
    case 2: panelBlock<2>(panel, kc, xi, yi, ldy, accumulate); break;
    case 1: panelBlock<1>(panel, kc, xi, yi, ldy, accumulate); break;
    default: break;
  }
}

// 16 consecutive elements of an affine row starting at k (k % 16 == 0), as
// codes in element order.
inline __m512 codes16(const std::byte* row, int bits, int64_t k) {
  if (bits == 8) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k))));
  }
  const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k / 2));
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i lo = _mm_and_si128(packed, mask);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(packed, 4), mask);
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi)));
}

// Transposes a 16 x 16 block in registers: r[j] lane c becomes r[c] lane j.
__attribute__((always_inline)) inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // u[4g + c], 128-bit lane L: column 4L + c of rows 4g .. 4g + 3.
  __m512 u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512 v0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
    const __m512 v1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
    const __m512 w0 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
    const __m512 w1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    r[c] = _mm512_shuffle_f32x4(v0, w0, 0x88);
    r[4 + c] = _mm512_shuffle_f32x4(v1, w1, 0x88);
    r[8 + c] = _mm512_shuffle_f32x4(v0, w0, 0xDD);
    r[12 + c] = _mm512_shuffle_f32x4(v1, w1, 0xDD);
  }
}

// 16 dequantised elements of row r from column k (k % 16 == 0).
inline __m512 dequant16(const Matrix& w, int64_t r, int64_t k) {
  const std::byte* row = w.data + static_cast<size_t>(r) * w.rowBytes;
  if (w.format != kAffine) return loadDense16(w.format, row, k);
  const int64_t g = k / w.groupSize;
  const size_t at = static_cast<size_t>(r) * w.scaleRowBytes;
  return _mm512_fmadd_ps(_mm512_set1_ps(scalarScale(w.scaleType, w.scales + at, g)), codes16(row, w.bits, k),
                         _mm512_set1_ps(scalarScale(w.scaleType, w.biases + at, g)));
}

// Scale and bias of group g of the 16 rows from `row`.
inline void groupScales(const Matrix& w, int64_t row, int64_t g, float* sc, float* bi) {
  for (int j = 0; j < 16; ++j) {
    const size_t at = static_cast<size_t>(row + j) * w.scaleRowBytes;
    sc[j] = scalarScale(w.scaleType, w.scales + at, g);
    bi[j] = scalarScale(w.scaleType, w.biases + at, g);
  }
}

bool cpuHasVbmi() {
  static const bool vbmi = __builtin_cpu_supports("avx512vbmi");
  return vbmi;
}

// The 8 bytes at p of 8 rows `stride` bytes apart, row j in 64-bit lane j.
inline __m512i eightRows(const std::byte* p, size_t stride) {
  const auto row = [&](int j) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j * stride)); };
  const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(row(0), row(1))),
                                             _mm_unpacklo_epi64(row(2), row(3)), 1);
  const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(row(4), row(5))),
                                             _mm_unpacklo_epi64(row(6), row(7)), 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// 4-bit affine rows into a full panel without a float transpose: for 16 rows
// at a time, the 8 bytes holding 16 columns of each row are loaded into
// two vectors, and one byte permutation per column pair puts byte c of
// every row into the low byte of that row's 32-bit lane. The low nibbles are
// column 2c, the high nibbles column 2c + 1 (the packing's order), already
// one float lane per row.
__attribute__((target("avx512vbmi"))) void dequantPanel4Vbmi(const Matrix& w, int64_t r0, int64_t k0,
                                                              int64_t kc, float* panel) {
  __m512i pick[8];
  for (int c = 0; c < 8; ++c) {
    alignas(64) uint8_t index[64] = {};
    for (int r = 0; r < 16; ++r) index[4 * r] = static_cast<uint8_t>((r < 8 ? 0 : 64) + (r % 8) * 8 + c);
    pick[c] = _mm512_load_si512(index);
  }
  constexpr __mmask64 kLowBytes = 0x1111111111111111ULL;
  const __m512i nibble = _mm512_set1_epi32(0x0f);
  alignas(64) float sc[16], bi[16];
  for (int64_t j0 = 0; j0 < kPanelRows; j0 += 16) {
    const std::byte* first = w.data + static_cast<size_t>(r0 + j0) * w.rowBytes;
    const std::byte* middle = first + 8 * w.rowBytes;
    __m512 scale = _mm512_setzero_ps(), bias = _mm512_setzero_ps();
    for (int64_t k = 0; k < kc; k += 16) {
      if (k == 0 || (k0 + k) % w.groupSize == 0) {
        groupScales(w, r0 + j0, (k0 + k) / w.groupSize, sc, bi);
        scale = _mm512_load_ps(sc);
        bias = _mm512_load_ps(bi);
      }
      const int64_t at = (k0 + k) / 2;
      const __m512i low = eightRows(first + at, w.rowBytes);
      const __m512i high = eightRows(middle + at, w.rowBytes);
      float* out = panel + k * kPanelRows + j0;
      _Pragma("GCC unroll 8")
      for (int c = 0; c < 8; ++c) {
        const __m512i bytes = _mm512_maskz_permutex2var_epi8(kLowBytes, low, pick[c], high);
        const __m512 even = _mm512_cvtepi32_ps(_mm512_and_si512(bytes, nibble));
        const __m512 odd = _mm512_cvtepi32_ps(_mm512_srli_epi32(bytes, 4));
        _mm512_store_ps(out + (2 * c) * kPanelRows, _mm512_fmadd_ps(scale, even, bias));
        _mm512_store_ps(out + (2 * c + 1) * kPanelRows, _mm512_fmadd_ps(scale, odd, bias));
      }
    }
  }
}

void dequantPanel(const Matrix& w, int64_t r0, int64_t count, int64_t k0, int64_t kc,
                  float* panel, int64_t ldp) {
  if (kc % 16 != 0 || (w.format == kAffine && w.groupSize % 16 != 0) || count != kPanelRows ||
      ldp != kPanelRows) {
    scalarTable().dequantPanel(w, r0, count, k0, kc, panel, ldp);
    return;
  }
  // 16 columns of 16 rows at a time, transposed in registers.
  if (w.format != kAffine) {
    for (int64_t k = 0; k < kc; k += 16) {
      for (int64_t j0 = 0; j0 < kPanelRows; j0 += 16) {
        __m512 r[16];
        for (int j = 0; j < 16; ++j) r[j] = dequant16(w, r0 + j0 + j, k0 + k);
        transpose16(r);
        for (int c = 0; c < 16; ++c) _mm512_store_ps(panel + (k + c) * kPanelRows + j0, r[c]);
      }
    }
    return;
  }
  if (w.bits == 4 && cpuHasVbmi()) {
    dequantPanel4Vbmi(w, r0, k0, kc, panel);
    return;
  }
  // Affine: the 16 rows' scales and biases are read once per group.
  alignas(64) float sc[16], bi[16];
  for (int64_t j0 = 0; j0 < kPanelRows; j0 += 16) {
    const std::byte* rows[16];
    for (int j = 0; j < 16; ++j) rows[j] = w.data + static_cast<size_t>(r0 + j0 + j) * w.rowBytes;
    for (int64_t k = 0; k < kc; k += 16) {
      if (k == 0 || (k0 + k) % w.groupSize == 0) {
        groupScales(w, r0 + j0, (k0 + k) / w.groupSize, sc, bi);
      }
      __m512 r[16];
      for (int j = 0; j < 16; ++j)
        r[j] = _mm512_fmadd_ps(_mm512_set1_ps(sc[j]), codes16(rows[j], w.bits, k0 + k), _mm512_set1_ps(bi[j]));
      transpose16(r);
      for (int c = 0; c < 16; ++c) _mm512_store_ps(panel + (k + c) * kPanelRows + j0, r[c]);
    }
  }
}

// ---- 16-bit integer products (AVX512_VNNI vpdpwssd) ----------------------
// Activations become int16 per weight group (scale = max|x| / 32767), the
// codes int16 pairs, and vpdpwssd multiplies and adds two pairs per 32-bit
// lane: twice the multiply-adds of a float FMA per instruction, and sums of
// one group stay exact in int32 (64 x 255 x 32767 < 2^31). Each group's sum
// is then scaled by its weight scale times its activation scale, and the
// bias term uses the float group sums of x.

void quantizeRows(const float* x, int64_t ldx, int64_t n, int64_t cols, int groupSize, int16_t* q,
                  float* scale, float* sum) {
  const int64_t groups = cols / groupSize;
  const __m512 absMask = _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff));
  const __m512 limit = _mm512_set1_ps(32767.0f);
  for (int64_t i = 0; i < n; ++i) {
    const float* xi = x + i * ldx;
    int16_t* qi = q + i * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = xi + g * groupSize;
      __m512 top = _mm512_setzero_ps();
      for (int k = 0; k < groupSize; k += 16) top = _mm512_max_ps(top, _mm512_and_ps(_mm512_loadu_ps(xg + k), absMask));
      const float largest = _mm512_reduce_max_ps(top);
      const float step = largest / 32767.0f;
      const __m512 inverse = _mm512_set1_ps(largest > 0.0f ? 32767.0f / largest : 0.0f);
      __m512i codes = _mm512_setzero_si512();
      for (int k = 0; k < groupSize; k += 16) {
        // Rounded to nearest; the clamp only guards float rounding at max|x|.
        const __m512 v = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(_mm512_loadu_ps(xg + k), inverse),
                                                     _mm512_sub_ps(_mm512_setzero_ps(), limit)),
                                       limit);
        const __m512i c = _mm512_cvtps_epi32(v);
        codes = _mm512_add_epi32(codes, c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(qi + g * groupSize + k), _mm512_cvtsepi32_epi16(c));
      }
      // The bias term takes the sum of the quantised values, so the product
      // is exactly that of the weights with the quantised activations: with
      // the exact sum instead, the error of the codes' part (codes are all
      // non-negative) would not cancel against the bias and grows several
      // times larger.
      scale[i * groups + g] = step;
      sum[i * groups + g] = static_cast<float>(_mm512_reduce_add_epi32(codes)) * step;
    }
  }
}

void unpackPanelQ(const Matrix& w, int64_t r0, int64_t count, int64_t k0, int64_t kc, int32_t* panel,
                  float* scales, float* biases) {
  const int64_t pairs = kc / 2;
  const int64_t groups = kc / w.groupSize;
  alignas(64) int32_t rows[kPanelRows][128];  // pairs of up to 256 columns
  for (int64_t kb = 0; kb < pairs; kb += 128) {
    const int64_t len = pairs - kb < 128 ? pairs - kb : 128;
    for (int64_t j = 0; j < kPanelRows; ++j) {
      if (j >= count) {
        for (int64_t p = 0; p < len; ++p) rows[j][p] = 0;
        continue;
      }
      const std::byte* row = w.data + static_cast<size_t>(r0 + j) * w.rowBytes;
      for (int64_t p = 0; p < len; p += 16) {
        const int64_t k = k0 + 2 * (kb + p);  // first column of these 16 pairs
        __m512i v;
        if (w.bits == 4) {
          // One byte per pair: low nibble column k, high nibble column k+1.
          const __m512i b = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2)));
          v = _mm512_or_si512(_mm512_and_si512(b, _mm512_set1_epi32(0x0f)),
                              _mm512_slli_epi32(_mm512_and_si512(b, _mm512_set1_epi32(0xf0)), 12));
        } else {
          v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k)));
        }
        _mm512_store_si512(rows[j] + p, v);
      }
    }
    for (int64_t p = 0; p < len; ++p) {
      int32_t* dst = panel + (kb + p) * kPanelRows;
      for (int64_t j = 0; j < kPanelRows; ++j) dst[j] = rows[j][p];
    }
  }
  for (int64_t g = 0; g < groups; ++g) {
    const int64_t group = k0 / w.groupSize + g;
    for (int64_t j = 0; j < kPanelRows; ++j) {
      const bool real = j < count;
      const std::byte* sr = w.scales + static_cast<size_t>(r0 + j) * w.scaleRowBytes;
      const std::byte* br = w.biases + static_cast<size_t>(r0 + j) * w.scaleRowBytes;
      scales[g * kPanelRows + j] = real ? scalarScale(w.scaleType, sr, group) : 0.0f;
      biases[g * kPanelRows + j] = real ? scalarScale(w.scaleType, br, group) : 0.0f;
    }
  }
}

// acc += pairwise products of a and b (vpdpwssd). GCC 12 copies the
// accumulator of the intrinsic into a fresh register on every call inside
// loops, about one extra move per product; the accumulator is updated in
// place here.
__attribute__((target("avx512vnni"), always_inline)) inline __m512i dotPairs(__m512i acc, __m512i a, __m512i b) {
  asm("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  return acc;
}

// kRows activation rows x 32 panel rows: per group, 2*kRows int32
// accumulators of vpdpwssd, folded into 2*kRows float ones.
template <int kRows>
__attribute__((target("avx512vnni"))) void panelBlockQ(const int32_t* panel, const float* scales,
                                                       const float* biases, int64_t kc, int groupSize,
                                                       const int16_t* q, int64_t ldq, const float* xscale,
                                                       const float* xsum, int64_t ldg, float* y, int64_t ldy,
                                                       bool accumulate, __mmask16 m0, __mmask16 m1) {
  __m512 acc[kRows][2];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kRows; ++i) {
    acc[i][0] = accumulate ? _mm512_maskz_loadu_ps(m0, y + i * ldy) : _mm512_setzero_ps();
    acc[i][1] = accumulate ? _mm512_maskz_loadu_ps(m1, y + i * ldy + 16) : _mm512_setzero_ps();
  }
  const int64_t pairsPerGroup = groupSize / 2;
  for (int64_t g = 0; g < kc / groupSize; ++g) {
    __m512i dots[kRows][2];
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kRows; ++i) dots[i][0] = dots[i][1] = _mm512_setzero_si512();
    const int32_t* pg = panel + g * pairsPerGroup * kPanelRows;
    const int16_t* qg = q + g * groupSize;
    for (int64_t p = 0; p < pairsPerGroup; ++p) {
      const __m512i w0 = _mm512_load_si512(pg + p * kPanelRows);
      const __m512i w1 = _mm512_load_si512(pg + p * kPanelRows + 16);
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kRows; ++i) {
        int32_t pair;
        __builtin_memcpy(&pair, qg + i * ldq + 2 * p, 4);
        const __m512i xb = _mm512_set1_epi32(pair);
        dots[i][0] = dotPairs(dots[i][0], xb, w0);
        dots[i][1] = dotPairs(dots[i][1], xb, w1);
      }
    }
    const __m512 s0 = _mm512_load_ps(scales + g * kPanelRows), s1 = _mm512_load_ps(scales + g * kPanelRows + 16);
    const __m512 b0 = _mm512_load_ps(biases + g * kPanelRows), b1 = _mm512_load_ps(biases + g * kPanelRows + 16);
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kRows; ++i) {
      const __m512 xs = _mm512_set1_ps(xscale[i * ldg + g]);
      const __m512 xt = _mm512_set1_ps(xsum[i * ldg + g]);
      acc[i][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[i][0]), _mm512_mul_ps(s0, xs), acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[i][1]), _mm512_mul_ps(s1, xs), acc[i][1]);
      acc[i][0] = _mm512_fmadd_ps(b0, xt, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(b1, xt, acc[i][1]);
    }
  }
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kRows; ++i) {
    _mm512_mask_storeu_ps(y + i * ldy, m0, acc[i][0]);
    _mm512_mask_storeu_ps(y + i * ldy + 16, m1, acc[i][1]);
  }
}

// The last n < kRows activation rows of a panel product.
template <int kRows>
void panelTailQ(int64_t n, const int32_t* panel, const float* scales, const float* biases, int64_t kc,
                int groupSize, const int16_t* q, int64_t ldq, const float* xscale, const float* xsum, int64_t ldg,
                float* y, int64_t ldy, bool accumulate, __mmask16 m0, __mmask16 m1) {
  if constexpr (kRows > 1) {
    if (n == kRows - 1) {
      panelBlockQ<kRows - 1>(panel, scales, biases, kc, groupSize, q, ldq, xscale, xsum, ldg, y, ldy, accumulate,
                             m0, m1);
    } else {
      panelTailQ<kRows - 1>(n, panel, scales, biases, kc, groupSize, q, ldq, xscale, xsum, ldg, y, ldy, accumulate,
                            m0, m1);
    }
  }
}

void panelProductQ(const int32_t* panel, const float* scales, const float* biases, int64_t count, int64_t kc,
                   int groupSize, const int16_t* q, int64_t ldq, const float* xscale, const float* xsum,
                   int64_t ldg, int64_t n, float* y, int64_t ldy, bool accumulate) {
  const __mmask16 m0 = count >= 16 ? 0xffff : static_cast<__mmask16>((1u << count) - 1u);
  const __mmask16 m1 = count >= 32 ? 0xffff : count <= 16 ? 0 : static_cast<__mmask16>((1u << (count - 16)) - 1u);
  constexpr int kBlock = 6;  // 12 int32 + 12 float accumulators, 2 panel vectors, 1 broadcast
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    panelBlockQ<kBlock>(panel, scales, biases, kc, groupSize, q + i * ldq, ldq, xscale + i * ldg, xsum + i * ldg,
                        ldg, y + i * ldy, ldy, accumulate, m0, m1);
  }
  if (i < n) {
    panelTailQ<kBlock>(n - i, panel, scales, biases, kc, groupSize, q + i * ldq, ldq, xscale + i * ldg,
                       xsum + i * ldg, ldg, y + i * ldy, ldy, accumulate, m0, m1);
  }
}

// ---- 16-bit integer matrix-vector products (AVX512_VNNI vpdpwssd) -------
// Each 32-bit lane of a row's words holds kE = 32/bits codes, e_0 (lowest
// bits) to e_{kE-1}. Each 16-bit half shifted down by j*bits and masked
// (the top code needs no mask), the lane holds the int16 pair
// (e_j, e_{j + kE/2}), which vpdpwssd
// multiplies with a pair of int16 activations and adds into the lane:
// kE/2 shift-and-mask steps cover the lane, twice the multiply-adds of a
// float FMA per step and no conversions. prepareQ16 orders each block's
// activations to match: step j, lane L, half h takes element
// kE*L + j + h*kE/2 of the block. Lane L then sums elements kE*L to
// kE*L + kE - 1, all of one group; the lane's sum is converted to float
// once per block and scaled by its weight scale times its activation step.

bool handlesQ16(const Matrix& w) {
  return w.format == kAffine && (w.bits == 4 || w.bits == 8) &&
         (w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128) && w.cols % blockElements(w.bits) == 0;
}

// Word permutations across pairs of vectors (AVX512BW): 12 instructions per
// 128 activations instead of 128 scalar moves.
void prepareQ16(const Matrix& w, const int16_t* q, int16_t* qprep) {
  const int perLane = 32 / w.bits;
  // Output step j, position p = 2L + h takes element perLane*L + j + h*perLane/2
  // of the block; for 4-bit blocks (four input vectors) lanes 8-15 read the
  // second pair of vectors with the same indices.
  alignas(64) int16_t index[4][32];
  for (int j = 0; j < perLane / 2; ++j) {
    for (int p = 0; p < 32; ++p) {
      const int lane = w.bits == 4 ? (p / 2) % 8 : p / 2;
      index[j][p] = static_cast<int16_t>(perLane * lane + j + (p % 2) * perLane / 2);
    }
  }
  const int64_t block = blockElements(w.bits);
  for (int64_t b = 0; b < w.cols; b += block) {
    const __m512i a0 = _mm512_loadu_si512(q + b), a1 = _mm512_loadu_si512(q + b + 32);
    if (w.bits == 8) {
      for (int j = 0; j < 2; ++j)
        _mm512_storeu_si512(qprep + b + 32 * j, _mm512_permutex2var_epi16(a0, _mm512_load_si512(index[j]), a1));
      continue;
    }
    const __m512i a2 = _mm512_loadu_si512(q + b + 64), a3 = _mm512_loadu_si512(q + b + 96);
    for (int j = 0; j < 4; ++j) {
      const __m512i i = _mm512_load_si512(index[j]);
      const __m512i low = _mm512_permutex2var_epi16(a0, i, a1), high = _mm512_permutex2var_epi16(a2, i, a3);
      _mm512_storeu_si512(qprep + b + 32 * j, _mm512_mask_blend_epi16(0xffff0000u, low, high));
    }
  }
}

// Model files place tensors at any byte offset (MLX's writer does not pad
// its header), so each 64-byte block of a row usually straddles two cache
// lines. Streamed that way the product ran at about 70 % of its rate on
// aligned rows. A skewed row is instead read as aligned lines, each loaded
// once, and each block assembled from the two lines it spans with one byte
// permute (vpermt2b, AVX512_VBMI), in asm as vpdpwssd is, so the kernels
// need not be compiled for VBMI.
__attribute__((target("avx512f"), always_inline)) inline __m512i joinLines(__m512i low, __m512i index,
                                                                           __m512i high) {
  asm("vpermt2b %2, %1, %0" : "+v"(low) : "v"(index), "v"(high));
  return low;
}

// kR rows against one prepared vector; each block of activations is loaded
// once for all kR rows. kSkewed rows are read as aligned lines (above): the
// caller keeps them off the matrix's first and last row, whose outer lines
// lie partly outside it.
template <int kBits, int kR, bool kSkewed = false>
__attribute__((target("avx512vnni"))) void q16Rows(const Matrix& w, const int16_t* q, const float* step,
                                                   const float* xsum, float* y, int64_t r) {
  constexpr int kPerLane = 32 / kBits;
  constexpr int64_t kBlock = blockElements(kBits);
  const int64_t groups = w.cols / w.groupSize;
  const RowPointers<kR> rows(w, r);
  const auto& [words, scales, biases] = rows;
  // Byte i of a block is byte skew + i of its two lines.
  const auto skew = static_cast<size_t>(reinterpret_cast<uintptr_t>(w.data) % 64);
  const __m512i joinIndex =
      _mm512_add_epi8(_mm512_set1_epi8(static_cast<char>(skew)),
                      _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44,
                                      43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24,
                                      23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                      1, 0));
  __m512 acc[kR];
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kR; ++i) acc[i] = _mm512_setzero_ps();
  // Group of each lane relative to the block's first group: lane L starts
  // at element kPerLane * L.
  const int shift = __builtin_ctz(static_cast<unsigned>(w.groupSize)) - __builtin_ctz(kPerLane);
  const __m512i laneGroup = _mm512_srl_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                             _mm_cvtsi32_si128(shift));
  const __m512i mask = _mm512_set1_epi32(kBits == 4 ? 0x000f000f : 0x00ff00ff);
  const int groupShift = __builtin_ctz(static_cast<unsigned>(w.groupSize));
  __m512 sc[kR];
  // Skewed rows: the aligned line holding each row's next block.
  __m512i line[kR];
  if constexpr (kSkewed) {
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kR; ++i) line[i] = _mm512_load_si512(words[i] - skew);
  }
  for (int64_t g0 = 0; g0 < groups; g0 += 16) {
    const int64_t chunkGroups = groups - g0 < 16 ? groups - g0 : 16;
    const __mmask16 chunk = static_cast<__mmask16>((1u << chunkGroups) - 1u);
    const __m512 xs = _mm512_maskz_loadu_ps(chunk, xsum + g0);
    const __m512 st = _mm512_maskz_loadu_ps(chunk, step + g0);
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kR; ++i) {
      sc[i] = _mm512_mul_ps(loadScalesMasked(w.scaleType, scales[i], g0, chunk), st);
      acc[i] = _mm512_fmadd_ps(loadScalesMasked(w.scaleType, biases[i], g0, chunk), xs, acc[i]);
    }
    const int64_t k0 = g0 * w.groupSize, k1 = (g0 + chunkGroups) * w.groupSize;
    for (int64_t k = k0; k < k1; k += kBlock) {
      const __m512i index = _mm512_add_epi32(laneGroup, _mm512_set1_epi32(static_cast<int>((k - k0) >> groupShift)));
      const size_t at = static_cast<size_t>(k) * kBits / 8;
      __m512i xv[kPerLane / 2];
      _Pragma("GCC unroll 4")
      for (int j = 0; j < kPerLane / 2; ++j) xv[j] = _mm512_loadu_si512(q + k + 32 * j);
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kR; ++i) {
        __m512i wv;
        if constexpr (kSkewed) {
          const __m512i next = _mm512_load_si512(words[i] + at - skew + 64);
          wv = joinLines(line[i], joinIndex, next);
          line[i] = next;
        } else {
          wv = _mm512_loadu_si512(words[i] + at);
        }
        _mm_prefetch(reinterpret_cast<const char*>(words[i] + kR * w.rowBytes + at), _MM_HINT_T0);
        // One chain per row, started by vpmaddwd: the rows and the blocks
        // after this one overlap its latency.
        __m512i d = _mm512_madd_epi16(_mm512_and_si512(wv, mask), xv[0]);
        _Pragma("GCC unroll 4")
        for (int j = 1; j < kPerLane / 2 - 1; ++j) {
          d = dotPairs(d, _mm512_and_si512(_mm512_srli_epi16(wv, j * kBits), mask), xv[j]);
        }
        // The top code of each 16-bit half needs no mask once shifted down.
        d = dotPairs(d, _mm512_srli_epi16(wv, 16 - kBits), xv[kPerLane / 2 - 1]);
        acc[i] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), _mm512_permutexvar_ps(index, sc[i]), acc[i]);
      }
    }
  }
  _Pragma("GCC unroll 8")
  for (int i = 0; i < kR; ++i) y[r + i] = _mm512_reduce_add_ps(acc[i]);
}

// Rows [r, end) in blocks of eight, then four, then one; returns where it
// stopped (end, or r where r is already past it).
template <int kBits, bool kSkewed>
int64_t q16Blocks(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y, int64_t r,
                  int64_t end) {
  for (; r + 8 <= end; r += 8) q16Rows<kBits, 8, kSkewed>(w, q, step, xsum, y, r);
  for (; r + 4 <= end; r += 4) q16Rows<kBits, 4, kSkewed>(w, q, step, xsum, y, r);
  for (; r < end; ++r) q16Rows<kBits, 1, kSkewed>(w, q, step, xsum, y, r);
  return r;
}

template <int kBits>
void q16RowRange(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y, int64_t r0,
                 int64_t r1) {
  int64_t r = r0;
  if (reinterpret_cast<uintptr_t>(w.data) % 64 != 0 && w.rowBytes % 64 == 0 && cpuHasVbmi()) {
    if (r == 0 && r < r1) q16Rows<kBits, 1>(w, q, step, xsum, y, r++);
    r = q16Blocks<kBits, true>(w, q, step, xsum, y, r, std::min(r1, w.rows - 1));
  }
  q16Blocks<kBits, false>(w, q, step, xsum, y, r, r1);
}

void matvecRowsQ16(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y, int64_t r0,
                   int64_t r1) {
  if (w.bits == 4) {
    q16RowRange<4>(w, q, step, xsum, y, r0, r1);
  } else {
    q16RowRange<8>(w, q, step, xsum, y, r0, r1);
  }
}

// exp(x) to about 2 ulp: x = n ln2 + r, |r| <= ln2/2, a degree-6 polynomial
// for e^r (Cephes' expf coefficients) and scalef for the 2^n; inputs are
// clamped to the float range.
inline __m512 expVec(__m512 x) {
  x = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(88.3762626647949f)),
                    _mm512_set1_ps(-103.9720840454f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500E-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507E-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073E-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894E-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459E-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201E-1f));
  const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(y, n);
}

// 0.5 v (1 + tanh(u)) = v / (1 + exp(-2u)), u = sqrt(2/pi)(v + 0.044715 v³).
inline __m512 geluVec(__m512 v) {
  const __m512 v3 = _mm512_mul_ps(_mm512_mul_ps(v, v), v);
  const __m512 u = _mm512_mul_ps(_mm512_set1_ps(0.7978845608028654f),
                                 _mm512_fmadd_ps(v3, _mm512_set1_ps(0.044715f), v));
  const __m512 e = expVec(_mm512_mul_ps(u, _mm512_set1_ps(-2.0f)));
  return _mm512_div_ps(v, _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
}

void gelu(float* x, const float* up, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 g = geluVec(_mm512_loadu_ps(x + i));
    if (up != nullptr) g = _mm512_mul_ps(g, _mm512_loadu_ps(up + i));
    _mm512_storeu_ps(x + i, g);
  }
  if (i < n) scalarTable().gelu(x + i, up != nullptr ? up + i : nullptr, n - i);
}

// cap * tanh(v / cap) = cap - 2 cap / (exp(2 v / cap) + 1).
void softcap(float* x, int64_t n, float cap) {
  const __m512 c = _mm512_set1_ps(cap), twoOverCap = _mm512_set1_ps(2.0f / cap);
  const __m512 twoCap = _mm512_set1_ps(2.0f * cap), one = _mm512_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 e = expVec(_mm512_mul_ps(_mm512_loadu_ps(x + i), twoOverCap));
    _mm512_storeu_ps(x + i, _mm512_sub_ps(c, _mm512_div_ps(twoCap, _mm512_add_ps(e, one))));
  }
  if (i < n) scalarTable().softcap(x + i, n - i, cap);
}

double expShifted(float* x, int64_t n, float shift) {
  const __m512 s = _mm512_set1_ps(shift);
  __m512 acc = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 e = expVec(_mm512_sub_ps(_mm512_loadu_ps(x + i), s));
    _mm512_storeu_ps(x + i, e);
    acc = _mm512_add_ps(acc, e);
  }
  double total = static_cast<double>(_mm512_reduce_add_ps(acc));
  if (i < n) total += scalarTable().expShifted(x + i, n - i, shift);
  return total;
}

constexpr Table kTable{handles, prepareVector, matvecRows, matvecRowsBatch, dequantPanel, panelProduct,
                       quantizeRows, unpackPanelQ, panelProductQ, handlesQ16, prepareQ16, matvecRowsQ16,
                       gelu, softcap, expShifted};

}  // namespace

const Table* avx512Table() { return &kTable; }

}  // namespace sorvan::runtime::isa
