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

// kRows query rows against 32 positions per step: the rows' elements are
// broadcast and multiplied with rows of the transposed keys, so no
// horizontal sums are needed. Tails are handled with masks; when fewer than
// kRows rows are left, the last one is repeated and only the real ones are
// stored.
template <int kRows>
__attribute__((target("avx512f,fma"))) void scoreRows(const float* const* rows, int64_t nr, const float* keysT,
                                                       int64_t ldKeys, int64_t T, int64_t d, float* scores,
                                                       int64_t ldScores) {
  const float* q[kRows];
  for (int64_t i = 0; i < kRows; ++i) q[i] = rows[i < nr ? i : nr - 1];
  for (int64_t t = 0; t < T; t += 32) {
    const int64_t left = T - t;
    const __mmask16 m0 = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1u);
    const __mmask16 m1 = left >= 32 ? 0xFFFF : left <= 16 ? 0 : static_cast<__mmask16>((1u << (left - 16)) - 1u);
    __m512 a[kRows][2];
    for (auto& row : a) row[0] = row[1] = _mm512_setzero_ps();
    for (int64_t k = 0; k < d; ++k) {
      const float* kt = keysT + k * ldKeys + t;
      const __m512 k0 = _mm512_maskz_loadu_ps(m0, kt);
      const __m512 k1 = _mm512_maskz_loadu_ps(m1, kt + 16);
      for (int i = 0; i < kRows; ++i) {
        const __m512 b = _mm512_set1_ps(q[i][k]);
        a[i][0] = _mm512_fmadd_ps(b, k0, a[i][0]);
        a[i][1] = _mm512_fmadd_ps(b, k1, a[i][1]);
      }
    }
    for (int64_t i = 0; i < nr; ++i) {
      _mm512_mask_storeu_ps(scores + i * ldScores + t, m0, a[i][0]);
      _mm512_mask_storeu_ps(scores + i * ldScores + t + 16, m1, a[i][1]);
    }
  }
}

// Blocks of twelve rows (24 accumulators), the rest in a block of four or
// eight.
void scoreAvx512(const float* const* rows, int64_t R, const float* keysT, int64_t ldKeys, int64_t T, int64_t d,
                 float* scores, int64_t ldScores) {
  int64_t r = 0;
  for (; r + 12 <= R; r += 12) scoreRows<12>(rows + r, 12, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  const int64_t left = R - r;
  if (left > 8) {
    scoreRows<12>(rows + r, left, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  } else if (left > 4) {
    scoreRows<8>(rows + r, left, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  } else if (left > 0) {
    scoreRows<4>(rows + r, left, keysT, ldKeys, T, d, scores + r * ldScores, ldScores);
  }
}

// Six rows by 64 output columns (24 accumulators) held in registers while
// the positions stream past; d is a multiple of 64. A short last row block
// repeats its last row and stores only the real ones.
__attribute__((target("avx512f,fma"))) void accumulateAvx512(const float* p, int64_t ldP, int64_t R,
                                                              const float* values, int64_t T, int64_t d,
                                                              float* acc) {
  constexpr int kRows = 6;
  for (int64_t r = 0; r < R; r += kRows) {
    const int64_t nr = R - r < kRows ? R - r : kRows;
    const float* pr[kRows];
    float* ar[kRows];
    for (int64_t i = 0; i < kRows; ++i) {
      const int64_t row = r + (i < nr ? i : nr - 1);
      pr[i] = p + row * ldP;
      ar[i] = acc + row * d;
    }
    for (int64_t c = 0; c < d; c += 64) {
      __m512 a[kRows][4];
      for (int i = 0; i < kRows; ++i)
        for (int j = 0; j < 4; ++j) a[i][j] = _mm512_loadu_ps(ar[i] + c + 16 * j);
      for (int64_t t = 0; t < T; ++t) {
        const float* v = values + t * d + c;
        const __m512 v0 = _mm512_loadu_ps(v), v1 = _mm512_loadu_ps(v + 16);
        const __m512 v2 = _mm512_loadu_ps(v + 32), v3 = _mm512_loadu_ps(v + 48);
        for (int i = 0; i < kRows; ++i) {
          const __m512 b = _mm512_set1_ps(pr[i][t]);
          a[i][0] = _mm512_fmadd_ps(b, v0, a[i][0]);
          a[i][1] = _mm512_fmadd_ps(b, v1, a[i][1]);
          a[i][2] = _mm512_fmadd_ps(b, v2, a[i][2]);
          a[i][3] = _mm512_fmadd_ps(b, v3, a[i][3]);
        }
      }
      for (int64_t i = 0; i < nr; ++i)
        for (int j = 0; j < 4; ++j) _mm512_storeu_ps(ar[i] + c + 16 * j, a[i][j]);
    }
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
