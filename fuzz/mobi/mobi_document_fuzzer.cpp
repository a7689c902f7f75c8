// Feeds arbitrary bytes to the whole MOBI reader, from the Palm database to
// the chapters. Only SorvanionError may leave it; anything else is a finding.
#include <cstddef>
#include <cstdint>

#include "core/sorvanion_error.h"
#include "import/mobi_sorvanor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)sorvan::mobi::documentFromBytes(sorvan::ByteView(data, size));
  } catch (const sorvan::SorvanionError&) {
  }
  return 0;
}
