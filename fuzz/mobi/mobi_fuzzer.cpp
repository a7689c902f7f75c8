// Feeds arbitrary bytes to the Palm database parser, the MOBI header parser and
// the text-record pipeline. Only ImportError may leave them; anything else
// (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>

#include "core/import_error.h"
#include "import/mobi_header.h"
#include "import/mobi_text.h"
#include "import/palm_database.h"

namespace {

using namespace sorvan;

void exerciseText(const PalmDatabase& db, const MOBIHeader& header) {
  using Kind = MOBIHeader::Compression::Kind;
  if (header.compression.kind != Kind::none && header.compression.kind != Kind::palmDOC) return;
  if (header.textRecordCount <= 0 ||
      static_cast<std::uint64_t>(header.textRecordCount) >= db.records.size()) {
    return;
  }
  const Bytes text = mobi::joinTextRecords(db, header);
  (void)mobi::decodeBookText(text, header.textEncoding);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  (void)decompressPalmDOC(bytes);
  (void)trailingEntrySize(bytes, static_cast<std::int64_t>(size));
  try {
    const MOBIHeader header{bytes};  // Any bytes as a record 0 on their own.
    (void)header.exthString(100);
  } catch (const ImportError&) {
  }
  try {
    const PalmDatabase db{bytes};
    const MOBIHeader header{ByteView(db.records[0])};
    (void)header.exthString(100);
    (void)header.exthString(503);
    exerciseText(db, header);
  } catch (const ImportError&) {
  }
  return 0;
}
