// MLX-compatible affine quantisation of float32 matrices, for tests,
// benchmarks and tools that build quantised weights in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/checkpoint_config.h"
#include "runtime/kernels.h"

namespace sorvan::runtime {

// An owning quantised matrix in MLX layout. matrix() views its buffers,
// which stay put when the object is moved; plain value.
struct QuantizedMatrix {
  int64_t rows = 0, cols = 0;
  QuantSettings settings;
  DType scaleType = DType::BF16;
  std::vector<uint32_t> packed;      // [rows, cols*bits/32]
  std::vector<std::byte> scales;     // [rows, cols/groupSize] of scaleType
  std::vector<std::byte> biases;     // same
  WeightMatrix matrix() const;
};

// Quantises w [rows, cols] as MLX's affine_quantize does: per group, the
// extreme of larger magnitude is represented exactly (code 0 or 2^bits-1),
// scale = range/(2^bits-1) adjusted so that edge = q0*scale; codes are
// round-half-even of (w - bias)/scale, clamped. Scales and biases are stored
// as `scaleType` (BF16, F16 or F32). Requires cols % groupSize == 0 and bits
// 4 or 8; throws std::invalid_argument otherwise.
QuantizedMatrix quantizeAffine(const float* w, int64_t rows, int64_t cols, QuantSettings settings,
                               DType scaleType);

}  // namespace sorvan::runtime
