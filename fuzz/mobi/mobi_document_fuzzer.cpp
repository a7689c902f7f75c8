// Feeds arbitrary bytes to the whole MOBI reader, from the Palm database to
// the chapters. Only ImportError may leave it; anything else is a finding.
#include <cstddef>
#include <cstdint>

#include "core/import_error.h"
#include "import/mobi_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)sorvan::mobi::documentFromBytes(sorvan::ByteView(data, size));
  } catch (const sorvan::ImportError&) {
  }
  return 0;
}
