// libFuzzer harness: arbitrary bytes as one XHTML or HTML document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/html_text_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& block : sorvan::HTMLTextExtractor::blocks(bytes)) {
    if (block.text.empty()) __builtin_trap();
  }
  return 0;
}
