// Feeds arbitrary bytes to the safetensors reader: every input must either
// parse into views that lie inside the buffer or fail with ModelFileError.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/runtime_error.h"
#include "runtime/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private copy, so that reads past the input are caught by the sanitizer.
  std::vector<std::byte> bytes(size);
  if (size) std::memcpy(bytes.data(), data, size);
  try {
    auto file = sorvan::runtime::SafetensorsFile::fromBuffer(bytes.data(), bytes.size(), "fuzz.safetensors");
    volatile std::uint8_t sink = 0;
    for (const auto& [name, view] : file->tensors()) {
      const auto* first = reinterpret_cast<const std::uint8_t*>(view.data);
      const std::size_t length = view.byteSize;
      if (length) sink ^= first[0] ^ first[length - 1];
    }
    (void)sink;
  } catch (const sorvan::runtime::ModelFileError&) {
  }
  return 0;
}
