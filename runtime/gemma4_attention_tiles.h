// Inner products of the attention: scores of a tile of keys against many
// query rows, and the probability-weighted sum of a tile of values. An
// AVX-512 version runs when the kernels chose the AVX-512 path.
#pragma once

#include <cstdint>

namespace sorvan::runtime::tiles {

// scores[r * ldScores + t] = Σ_d rows[r][d] · keysT[d * ldKeys + t] for r < R,
// t < T (keys transposed: one row of T positions per dimension).
void scoreTile(const float* const* rows, int64_t R, const float* keysT, int64_t ldKeys, int64_t T, int64_t d,
               float* scores, int64_t ldScores);

// acc[r * d + j] += Σ_t p[r * ldP + t] · values[t * d + j] for r < R, j < d.
void accumulateTile(const float* p, int64_t ldP, int64_t R, const float* values, int64_t T, int64_t d,
                    float* acc);

}  // namespace sorvan::runtime::tiles
