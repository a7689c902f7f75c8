// The text stream of a MOBI book: joining its text records (without their
// trailing entries, decompressed) and decoding the joined bytes. Pure
// functions; safe on any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "import/mobi_header.h"
#include "import/palm_database.h"

namespace sorvan::mobi {

// Records 1 to `header.textRecordCount` without their trailing entries,
// decompressed as the header says, joined and cut to the declared text length.
// The caller has checked 0 < textRecordCount < db.records.size() and that the
// compression is none or PalmDOC. Throws ImportError::malformedDocument as
// soon as the joined bytes pass `maxBytes`, and Cancelled when `stop` is
// requested (checked before each record); never fails on input otherwise.
Bytes joinTextRecords(const PalmDatabase& db, const MOBIHeader& header,
                      std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max(), std::stop_token stop = {});

// The length of `bytes` without a UTF-8 sequence cut short at its very end
// (a lead byte followed by fewer continuation bytes than it announces).
std::size_t lengthWithoutCutUTF8Tail(std::string_view bytes);

// Decodes the joined text: the header's encoding, then UTF-8, then Latin-1.
// A UTF-8 attempt ignores a sequence cut short at the very end, so one cut
// character does not turn the whole book into Latin-1.
std::optional<std::string> decodeBookText(const Bytes& bytes, MOBITextEncoding encoding);

}  // namespace sorvan::mobi
