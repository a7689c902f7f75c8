// libFuzzer harness: arbitrary bytes as a PDF file, read through the text
// layer (outline, size headings, paragraphs); text recognition is not run.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/import_error.h"
#include "import/pdf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pdf_reader_fuzz_" + std::to_string(getpid()) + ".pdf");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    sorvan::PdfReader reader(false, {});
    for (const auto& chapter : reader.extractDocument(file).chapters) {
      for (const auto& paragraph : chapter.paragraphs) {
        if (paragraph.empty()) __builtin_trap();
      }
    }
  } catch (const sorvan::ImportError&) {
  }
  return 0;
}
