#include "runtime/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sorvan::runtime {
namespace {

// Stores `value` as element i of a scale array, rounding like a dtype cast.
void storeScale(std::vector<std::byte>& out, DType type, size_t i, float value) {
  if (type == DType::F32) {
    std::memcpy(out.data() + 4 * i, &value, 4);
    return;
  }
  uint16_t bits = floatToBf16(value);
  if (type == DType::F16) {
    throw std::invalid_argument("F16 scales are not produced by the quantiser");
  }
  std::memcpy(out.data() + 2 * i, &bits, 2);
}

}  // namespace

WeightMatrix QuantizedMatrix::matrix() const {
  WeightMatrix w;
  w.format = WeightFormat::Affine;
  w.rows = rows;
  w.cols = cols;
  w.bits = settings.bits;
  w.groupSize = settings.groupSize;
  w.scaleType = scaleType;
  w.data = reinterpret_cast<const std::byte*>(packed.data());
  w.scales = scales.data();
  w.biases = biases.data();
  return w;
}

QuantizedMatrix quantizeAffine(const float* w, int64_t rows, int64_t cols, QuantSettings settings,
                               DType scaleType) {
  if ((settings.bits != 4 && settings.bits != 8) || settings.groupSize <= 0 || cols % settings.groupSize != 0 ||
      (scaleType != DType::BF16 && scaleType != DType::F32)) {
    throw std::invalid_argument("unsupported quantisation settings");
  }
  QuantizedMatrix q;
  q.rows = rows;
  q.cols = cols;
  q.settings = settings;
  q.scaleType = scaleType;
  const int64_t groups = cols / settings.groupSize;
  const int64_t perWord = 32 / settings.bits;
  const float levels = static_cast<float>((1 << settings.bits) - 1);
  q.packed.assign(static_cast<size_t>(rows * cols / perWord), 0u);
  q.scales.resize(static_cast<size_t>(rows * groups) * dtypeSize(scaleType));
  q.biases.resize(q.scales.size());
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t g = 0; g < groups; ++g) {
      const float* group = w + r * cols + g * settings.groupSize;
      const auto [lo, hi] = std::minmax_element(group, group + settings.groupSize);
      const float wmin = *lo, wmax = *hi;
      float s = std::max((wmax - wmin) / levels, 1e-7f);
      const bool minEdge = std::fabs(wmin) > std::fabs(wmax);
      const float edge = minEdge ? wmin : wmax;
      if (!minEdge) s = -s;
      const float q0 = std::rint(edge / s);
      float bias = 0.0f;
      if (q0 != 0.0f) {
        s = edge / q0;
        bias = edge;
      }
      const size_t slot = static_cast<size_t>(r * groups + g);
      storeScale(q.scales, scaleType, slot, s);
      storeScale(q.biases, scaleType, slot, bias);
      for (int64_t k = 0; k < settings.groupSize; ++k) {
        const float code = std::clamp(std::rint((group[k] - bias) / s), 0.0f, levels);
        const int64_t j = g * settings.groupSize + k;
        q.packed[static_cast<size_t>((r * cols + j) / perWord)] |=
            static_cast<uint32_t>(code) << ((j % perWord) * settings.bits);
      }
    }
  }
  return q;
}

}  // namespace sorvan::runtime
