// Non-owning tensor views over model weights (usually inside a memory map),
// element types as safetensors names them, and BF16/F16 conversions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan::runtime {

// Element types of safetensors files. Sub-byte and FP8 types are recognised
// so that a header naming them parses, but no kernel reads them.
enum class DType : uint8_t {
  Bool, U8, I8, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64,
  F8E4M3, F8E5M2, F8E8M0,
};

// Bytes per element of `type`.
size_t dtypeSize(DType type);
// The safetensors spelling ("BF16", "U32", ...).
std::string_view dtypeName(DType type);
// Parses a safetensors spelling; returns false for unknown names.
bool parseDType(std::string_view name, DType& out);

// Largest rank a tensor may have; deeper headers are rejected as damaged.
inline constexpr size_t kMaxTensorRank = 8;

// A read-only view of one tensor: row-major (C order), little-endian, with
// no alignment guarantee (MLX writes headers without padding, so read
// elements with memcpy or unaligned loads). Does not own `data`; valid while
// the file or buffer it points into is alive. Plain value, thread-safe to read.
struct TensorView {
  DType dtype = DType::F32;
  uint8_t rank = 0;
  std::array<int64_t, kMaxTensorRank> dims{};  // dims[0..rank)
  const std::byte* data = nullptr;
  size_t byteSize = 0;

  int64_t dim(size_t axis) const { return dims[axis]; }
  // Number of elements (1 for rank 0).
  int64_t elementCount() const;
  // The shape as a vector, for messages and comparisons.
  std::vector<int64_t> shape() const;
  // "[2048, 192]".
  std::string shapeText() const;
};

inline float bf16ToFloat(uint16_t bits) {
  uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, sizeof value);
  return value;
}

// Round-to-nearest-even conversion, NaN kept as a quiet NaN.
inline uint16_t floatToBf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

// IEEE half to float (handles subnormals, infinities and NaN).
float f16ToFloat(uint16_t bits);

// Copies a floating tensor (F32, BF16 or F16) into float32, element by
// element in storage order. Throws ModelFileError for other element types.
std::vector<float> toFloatVector(const TensorView& tensor);

}  // namespace sorvan::runtime
