// Building WeightMatrix views from tensors, with every shape checked.
#include "runtime/kernels.h"
#include "runtime/runtime_error.h"

namespace sorvan::runtime {
namespace {

// Does not return, so the checks below need no exit of their own after calling it. `detail` is a
// clause without its full stop, which is added here.
[[noreturn]] void badWeight(const std::string& detail) {
  throw ModelFileError("The model weights are inconsistent: " + detail + ".");
}

// Rows of a [.., rows, cols] tensor with the leading axes folded in.
int64_t foldedRows(const TensorView& tensor) {
  int64_t rows = 1;
  // Comparing axis + 1 with the rank, rather than axis with rank - 1, avoids unsigned wrap-around
  // at rank 0. A [2, 3, 8] tensor gives 2 * 3 = 6 rows.
  for (size_t axis = 0; axis + 1 < tensor.rank; ++axis) rows *= tensor.dim(axis);
  return rows;
}

}  // namespace

WeightMatrix denseMatrix(const TensorView& weight) {
  WeightMatrix w;
  switch (weight.dtype) {
    case DType::F32: w.format = WeightFormat::F32; break;
    case DType::BF16: w.format = WeightFormat::BF16; break;
    case DType::F16: w.format = WeightFormat::F16; break;
    default: badWeight("a matrix has a non-floating element type");
  }
  // Must come before the column lookup, since rank - 1 would wrap for a tensor without axes.
  if (weight.rank < 2) badWeight("a matrix has fewer than two dimensions");
  w.rows = foldedRows(weight);
  w.cols = weight.dim(weight.rank - 1);
  w.data = weight.data;
  return w;
}

WeightMatrix affineMatrix(const TensorView& packed, const TensorView& scales,
                          const TensorView& biases, QuantSettings settings) {
  // Also keeps the later division by `bits` exact: a 32-bit word holds 8 or 4 whole elements.
  if (settings.bits != 4 && settings.bits != 8) badWeight("a matrix has an unsupported bit width");
  if (settings.groupSize != 32 && settings.groupSize != 64 && settings.groupSize != 128) {
    badWeight("a matrix has an unsupported group size");
  }
  if (packed.dtype != DType::U32) badWeight("a quantised matrix is not stored as U32");
  if (scales.dtype != biases.dtype ||
      (scales.dtype != DType::BF16 && scales.dtype != DType::F16 && scales.dtype != DType::F32)) {
    badWeight("quantisation scales have an unsupported type");
  }
  // Equal ranks let the loop below index both tensors with one axis number.
  if (packed.rank < 2 || scales.shape() != biases.shape() || scales.rank != packed.rank) {
    badWeight("a quantised matrix and its scales differ in shape");
  }
  // The last axis is left out because it counts packed words in one tensor and groups in the
  // other; it is checked once the column count is known.
  for (size_t axis = 0; axis + 1 < packed.rank; ++axis) {
    if (packed.dim(axis) != scales.dim(axis)) badWeight("a quantised matrix and its scales differ");
  }
  WeightMatrix w;
  w.format = WeightFormat::Affine;
  w.bits = settings.bits;
  w.groupSize = settings.groupSize;
  w.scaleType = scales.dtype;
  w.rows = foldedRows(packed);
  const int64_t words = packed.dim(packed.rank - 1);
  w.cols = words * 32 / settings.bits;
  // Each row needs one scale per group. With 4 bits, 128 words unpack to 128 * 32 / 4 = 1024
  // columns, so groups of 64 require 16 scales.
  if (scales.dim(scales.rank - 1) * settings.groupSize != w.cols) {
    badWeight("a quantised matrix does not match its quantisation settings");
  }
  w.data = packed.data;
  w.scales = scales.data;
  w.biases = biases.data;
  return w;
}

}  // namespace sorvan::runtime
