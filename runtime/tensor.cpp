/*
 * Answers questions about element types from one table and turns F32, BF16 and F16 tensor bytes
 * into float32. Size and name lookups go from enum value to table row, parsing goes from spelling
 * to row, and the conversion takes its length from the shape and its decoder from the dtype. No
 * state is kept between calls.
 */
#include "runtime/tensor.h"

#include "runtime/runtime_error.h"

namespace sorvan::runtime {
namespace {

struct DTypeInfo {
  DType type;
  std::string_view name;
  size_t size;
};

// A new DType needs a row here: info() answers with the first row for a value it can't find, so
// the type would read as a one-byte BOOL.
constexpr DTypeInfo kDTypes[] = {
    {DType::Bool, "BOOL", 1},     {DType::U8, "U8", 1},         {DType::I8, "I8", 1},
    {DType::I16, "I16", 2},       {DType::U16, "U16", 2},       {DType::F16, "F16", 2},
    {DType::BF16, "BF16", 2},     {DType::I32, "I32", 4},       {DType::U32, "U32", 4},
    {DType::F32, "F32", 4},       {DType::F64, "F64", 8},       {DType::I64, "I64", 8},
    {DType::U64, "U64", 8},       {DType::F8E4M3, "F8_E4M3", 1}, {DType::F8E5M2, "F8_E5M2", 1},
    {DType::F8E8M0, "F8_E8M0", 1},
};

const DTypeInfo& info(DType type) {
  for (const auto& entry : kDTypes) {
    if (entry.type == type) return entry;
  }
  return kDTypes[0];
}

}  // namespace

size_t dtypeSize(DType type) { return info(type).size; }

std::string_view dtypeName(DType type) { return info(type).name; }

// The match is exact and case-sensitive, and `out` is left untouched when the name is unknown.
bool parseDType(std::string_view name, DType& out) {
  for (const auto& entry : kDTypes) {
    if (entry.name == name) {
      out = entry.type;
      return true;
    }
  }
  return false;
}

int64_t TensorView::elementCount() const {
  // Starting at 1 gives a scalar its one element; a zero in any dimension makes the count 0.
  int64_t count = 1;
  for (size_t axis = 0; axis < rank; ++axis) count *= dims[axis];
  return count;
}

std::vector<int64_t> TensorView::shape() const {
  return std::vector<int64_t>(dims.begin(), dims.begin() + rank);
}

std::string TensorView::shapeText() const {
  std::string text = "[";
  for (size_t axis = 0; axis < rank; ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(dims[axis]);
  }
  return text + "]";
}

float f16ToFloat(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 0x1fu;
  uint32_t mantissa = bits & 0x3ffu;
  uint32_t out;
  if (exponent == 0) {
    if (mantissa == 0) {
      out = sign;
    } else {  // subnormal: normalise
      // Starts at the float exponent for 2^-14 and drops by one for each shift that brings the
      // leading bit up to 0x400. For bits 0x0001 that takes ten shifts, 113 becomes 103, and the
      // result is 2^-24.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3ffu;
      out = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1f) {
    // A zero mantissa gives infinity; otherwise the NaN payload moves up with its bits kept.
    out = sign | 0x7f800000u | (mantissa << 13);
  } else {
    // Moves the exponent from bias 15 to bias 127: 0x3c00 has exponent 15, which becomes 127, so
    // the value is 1.0.
    out = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &out, sizeof value);
  return value;
}

std::vector<float> toFloatVector(const TensorView& tensor) {
  // The length comes from the shape alone, so `data` must hold that many elements of the dtype.
  const auto count = static_cast<size_t>(tensor.elementCount());
  std::vector<float> out(count);
  const std::byte* p = tensor.data;
  switch (tensor.dtype) {
    case DType::F32:
      // An empty tensor may have null pointers on either side, which memcpy does not allow even
      // for zero bytes.
      if (count > 0) std::memcpy(out.data(), p, count * sizeof(float));
      break;
    case DType::BF16:
    case DType::F16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t bits;
        std::memcpy(&bits, p + 2 * i, sizeof bits);
        out[i] = tensor.dtype == DType::BF16 ? bf16ToFloat(bits) : f16ToFloat(bits);
      }
      break;
    default:
      throw ModelFileError("The model file stores a " + std::string(dtypeName(tensor.dtype)) +
                           " tensor where floating-point values are needed.");
  }
  return out;
}

}  // namespace sorvan::runtime
