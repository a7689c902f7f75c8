// Builds safetensors images in memory for the runtime's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sorvan::runtime::testing {

struct FakeTensor {
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  std::string bytes;
};

// A well-formed file holding `tensors` in order, with `metadata` as the
// raw JSON text of "__metadata__" (empty: none).
inline std::string buildSafetensors(const std::vector<FakeTensor>& tensors,
                                    const std::string& metadata = "") {
  std::string header = "{";
  std::string data;
  for (const auto& t : tensors) {
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) {
      header += (i ? "," : "") + std::to_string(t.shape[i]);
    }
    header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
              std::to_string(data.size() + t.bytes.size()) + "]}";
    data += t.bytes;
  }
  if (!metadata.empty()) header += std::string(header.size() > 1 ? "," : "") + "\"__metadata__\":" + metadata;
  header += "}";
  std::string file(8, '\0');
  uint64_t size = header.size();
  for (int i = 0; i < 8; ++i) file[static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
  return file + header + data;
}

// Raw little-endian bytes of a vector of trivially copyable values.
template <typename T>
std::string bytesOf(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace sorvan::runtime::testing
