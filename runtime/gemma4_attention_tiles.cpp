#include "runtime/gemma4_attention_tiles.h"

#include <immintrin.h>

#include "runtime/kernels.h"

namespace sorvan::runtime::tiles {

namespace {

bool hasAvx512() {
  static const bool avx512 = bestKernelPath() == KernelPath::Avx512;
  return avx512;
}

void scorePlain(const float* const* rows, int64_t R, const float* keysT, int64_t ldKeys, int64_t T, int64_t d,
                float* scores, int64_t ldScores) {
  for (int64_t r = 0; r < R; ++r) {
    float* s = scores + r * ldScores;
    for (int64_t t = 0; t < T; ++t) s[t] = 0.0f;
    for (int64_t k = 0; k < d; ++k) {
      const float q = rows[r][k];
      const float* kt = keysT + k * ldKeys;
      for (int64_t t = 0; t < T; ++t) s[t] += q * kt[t];
    }
  }
}

void accumulatePlain(const float* p, int64_t ldP, int64_t R, const float* values, int64_t T, int64_t d,
                     float* acc) {
  for (int64_t r = 0; r < R; ++r)
    for (int64_t t = 0; t < T; ++t) {
      const float w = p[r * ldP + t];
      if (w != 0.0f) axpy(w, values + t * d, acc + r * d, d);
    }
}

// Lanes of the 16 positions from `left` positions that remain.
inline __mmask16 tailMask(int64_t left) {
  return left >= 16 ? 0xFFFF : left <= 0 ? 0 : static_cast<__mmask16>((1u << left) - 1u);
}

// kRows query rows against 16 * kVecs positions per step: the rows'
// elements are broadcast and multiplied with rows of the transposed keys, so
// no horizontal sums are needed. Tails are handled with masks; when fewer
// than kRows rows are left, the last one is repeated and only the real ones
// are stored.
template <int kRows, int kVecs>
__attribute__((target("avx512f,fma"))) void scoreRows(const float* const* rows, int64_t nr, const float* keysT,
                                                       int64_t ldKeys, int64_t T, int64_t d, float* scores,
                                                       int64_t ldScores) {
  const float* q[kRows];
  for (int64_t i = 0; i < kRows; ++i) q[i] = rows[i < nr ? i : nr - 1];
  for (int64_t t = 0; t < T; t += 16 * kVecs) {
    __mmask16 mask[kVecs];
    _Pragma("GCC unroll 4")
    for (int v = 0; v < kVecs; ++v) mask[v] = tailMask(T - t - 16 * v);
    __m512 a[kRows][kVecs];
    _Pragma("GCC unroll 16")
    for (int i = 0; i < kRows; ++i) {
      _Pragma("GCC unroll 4")
      for (int v = 0; v < kVecs; ++v) a[i][v] = _mm512_setzero_ps();
    }
    for (int64_t k = 0; k < d; ++k) {
      const float* kt = keysT + k * ldKeys + t;
      __m512 key[kVecs];
      _Pragma("GCC unroll 4")
      for (int v = 0; v < kVecs; ++v) key[v] = _mm512_maskz_loadu_ps(mask[v], kt + 16 * v);
      _Pragma("GCC unroll 16")
      for (int i = 0; i < kRows; ++i) {
        const __m512 b = _mm512_set1_ps(q[i][k]);
        _Pragma("GCC unroll 4")
        for (int v = 0; v < kVecs; ++v) a[i][v] = _mm512_fmadd_ps(b, key[v], a[i][v]);
      }
    }
    // Indexed by constants only, so the accumulators stay in registers.
    _Pragma("GCC unroll 16")
    for (int i = 0; i < kRows; ++i) {
      if (i >= nr) break;
      _Pragma("GCC unroll 4")
      for (int v = 0; v < kVecs; ++v) _mm512_mask_storeu_ps(scores + i * ldScores + t + 16 * v, mask[v], a[i][v]);
    }
  }
}

// Blocks of twelve rows by 32 positions (24 accumulators); the rest (one
// decoding step's query heads, typically) in a block of eight rows by 48
// positions or four by 64, which reads more of each row of keys at once.
void scoreAvx512(const float* const* rows, int64_t R, const float* keysT, int64_t ldKeys, int64_t T, int64_t d,
                 float* scores, int64_t ldScores) {
  int64_t r = 0;
  for (; r + 12 <= R; r += 12)
    scoreRows<12, 2>(rows + r, 12, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  const int64_t left = R - r;
  if (left > 8) {
    scoreRows<12, 2>(rows + r, left, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  } else if (left > 4) {
    scoreRows<8, 3>(rows + r, left, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  } else if (left > 0) {
    scoreRows<4, 4>(rows + r, left, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  }
}

// kRows rows by 16 * kVecs output columns held in registers while the
// positions stream past; d is a multiple of 16 * kVecs. A short block
// repeats its last row and stores only the real ones.
template <int kRows, int kVecs>
__attribute__((target("avx512f,fma"))) void accumulateRows(const float* p, int64_t ldP, int64_t nr,
                                                            const float* values, int64_t T, int64_t d, float* acc) {
  const float* pr[kRows];
  float* ar[kRows];
  for (int64_t i = 0; i < kRows; ++i) {
    const int64_t row = i < nr ? i : nr - 1;
    pr[i] = p + row * ldP;
    ar[i] = acc + row * d;
  }
  for (int64_t c = 0; c < d; c += 16 * kVecs) {
    __m512 a[kRows][kVecs];
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kRows; ++i) {
      _Pragma("GCC unroll 4")
      for (int j = 0; j < kVecs; ++j) a[i][j] = _mm512_loadu_ps(ar[i] + c + 16 * j);
    }
    for (int64_t t = 0; t < T; ++t) {
      const float* v = values + t * d + c;
      __m512 vv[kVecs];
      _Pragma("GCC unroll 4")
      for (int j = 0; j < kVecs; ++j) vv[j] = _mm512_loadu_ps(v + 16 * j);
      _Pragma("GCC unroll 8")
      for (int i = 0; i < kRows; ++i) {
        const __m512 b = _mm512_set1_ps(pr[i][t]);
        _Pragma("GCC unroll 4")
        for (int j = 0; j < kVecs; ++j) a[i][j] = _mm512_fmadd_ps(b, vv[j], a[i][j]);
      }
    }
    _Pragma("GCC unroll 8")
    for (int i = 0; i < kRows; ++i) {
      if (i >= nr) break;
      _Pragma("GCC unroll 4")
      for (int j = 0; j < kVecs; ++j) _mm512_storeu_ps(ar[i] + c + 16 * j, a[i][j]);
    }
  }
}

// Blocks of six rows by 64 columns (24 accumulators). One decoding step's
// query heads of a KV head (four or eight rows, typically) take one block
// of their own, so the values are read once and no row is computed twice.
void accumulateAvx512(const float* p, int64_t ldP, int64_t R, const float* values, int64_t T, int64_t d,
                      float* acc) {
  if (R <= 4) {
    accumulateRows<4, 4>(p, ldP, R, values, T, d, acc);
  } else if (R <= 8) {
    accumulateRows<8, 2>(p, ldP, R, values, T, d, acc);
  } else {
    for (int64_t r = 0; r < R; r += 6)
      accumulateRows<6, 4>(p + r * ldP, ldP, R - r < 6 ? R - r : 6, values, T, d, acc + r * d);
  }
}

}  // namespace

void scoreTile(const float* const* rows, int64_t R, const float* keysT, int64_t ldKeys, int64_t T, int64_t d,
               float* scores, int64_t ldScores) {
  if (hasAvx512()) {
    scoreAvx512(rows, R, keysT, ldKeys, T, d, scores, ldScores);
  } else {
    scorePlain(rows, R, keysT, ldKeys, T, d, scores, ldScores);
  }
}

void accumulateTile(const float* p, int64_t ldP, int64_t R, const float* values, int64_t T, int64_t d,
                    float* acc) {
  if (hasAvx512() && d % 64 == 0) {
    accumulateAvx512(p, ldP, R, values, T, d, acc);
  } else {
    accumulatePlain(p, ldP, R, values, T, d, acc);
  }
}

}  // namespace sorvan::runtime::tiles
