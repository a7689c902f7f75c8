// libFuzzer harness: arbitrary bytes through the four EPUB package readers
// (container, OPF, NCX, navigation document) and path resolution.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/epub_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorvan::epub;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ContainerParser::opfPath(bytes);
  auto package = OPFParser::parse(bytes);
  (void)ncxPath(package, "OEBPS");
  (void)navDocumentPath(package, "OEBPS");
  for (const auto& [href, title] : NCXParser::entries(bytes)) (void)resolve(href, "a/b");
  for (const auto& [href, title] : NavDocumentParser::entries(bytes)) (void)resolve(href, "");
  return 0;
}
