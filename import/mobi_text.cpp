/*
 * Joins a MOBI book's compressed or plain text records into one byte stream and decodes that
 * stream to UTF-8. joinTextRecords strips each record's trailing entries before decompressing it,
 * because those bytes are not part of the compressed data. decodeBookText then works on the joined
 * bytes as a whole, so a character split between two records is complete again by the time it is
 * decoded. The functions share no state; the caller passes the bytes from the first step to the
 * second.
 */
#include "import/mobi_text.h"

#include <algorithm>

#include "core/errors.h"
#include "core/import_error.h"
#include "core/text.h"
#include "import/import_limits.h"

namespace sorvan::mobi {
namespace {

// Decompression turns at most 2 input bytes into 10 output bytes, so the text
// never exceeds 8 times the records' bytes; this bounds the reservation that
// the (unchecked) declared text length asks for.
constexpr std::uint64_t kMaxExpansion = 8;

// The record's content length once its trailing entries are removed; 0 or
// less when an entry claims the whole record.
std::int64_t contentLength(const Bytes& record, std::int64_t flags) {
  std::int64_t size = static_cast<std::int64_t>(record.size());
  for (int bit = 1; bit < 16; ++bit) {
    if ((flags & (std::int64_t{1} << bit)) == 0) continue;
    // Entries are peeled off from the back: each size is read at the end of what the previous
    // entry left, so `size` must shrink before the next bit is handled.
    size -= trailingEntrySize(record, size);
    if (size <= 0) return 0;
  }
  if ((flags & 1) != 0 && size > 0) {
    // The low two bits of the last remaining byte count the bytes before it, and the 1 is that
    // byte itself: a final 0x02 removes 3 bytes.
    size -= (record[static_cast<std::size_t>(size - 1)] & 3) + 1;
  }
  return std::max<std::int64_t>(size, 0);
}

}  // namespace

Bytes joinTextRecords(const PalmDatabase& db, const MOBIHeader& header, std::uint64_t maxBytes,
                      std::stop_token stop) {
  const auto count = static_cast<std::size_t>(header.textRecordCount);
  std::uint64_t recordBytes = 0;
  for (std::size_t i = 1; i <= count; ++i) recordBytes += db.records[i].size();
  const std::uint64_t declared =
      static_cast<std::uint64_t>(std::max<std::int64_t>(header.textLength, 0));
  Bytes text;
  text.reserve(std::min({declared, recordBytes * kMaxExpansion, maxBytes}));

  for (std::size_t i = 1; i <= count; ++i) {
    if (stop.stop_requested()) throw Cancelled();
    const Bytes& record = db.records[i];
    const std::int64_t size = contentLength(record, header.extraDataFlags);
    if (size <= 0) continue;
    const ByteView content = ByteView(record).first(static_cast<std::size_t>(size));
    if (header.compression.kind == MOBIHeader::Compression::Kind::palmDOC) {
      const Bytes decoded = decompressPalmDOC(content);
      text.insert(text.end(), decoded.begin(), decoded.end());
    } else {
      text.insert(text.end(), content.begin(), content.end());
    }
    // Checked after each record, so the text passes the cap by at most one record's output before
    // the throw.
    if (text.size() > maxBytes) {
      throw ImportError::malformedDocument("the MOBI text is larger than the limit of " + byteSizeText(maxBytes));
    }
  }
  // A negative declared length means no cut. A text shorter than declared is left as it is.
  if (header.textLength >= 0 && text.size() > static_cast<std::uint64_t>(header.textLength)) {
    text.resize(static_cast<std::size_t>(header.textLength));
  }
  return text;
}

std::size_t lengthWithoutCutUTF8Tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, n); ++k) {
    const auto byte = static_cast<std::uint8_t>(bytes[n - k]);
    if ((byte & 0xC0) == 0x80) continue;  // A continuation byte: look further back.
    if (byte < 0xC2 || byte > 0xF4) return n;
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // For a text ending in E2 82, k = 1 is a continuation byte and k = 2 finds a lead that needs 3
    // bytes; 2 < 3, so both bytes are dropped.
    return k < needed ? n - k : n;
  }
  return n;
}

std::optional<std::string> decodeBookText(const Bytes& bytes, MOBITextEncoding encoding) {
  const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string_view utf8Part = chars.substr(0, lengthWithoutCutUTF8Tail(chars));
  if (encoding == MOBITextEncoding::utf8) {
    if (auto decoded = text::decodeUTF8(utf8Part)) return decoded;
  } else if (auto decoded = decodeMOBIEncoded(bytes, encoding)) {
    return decoded;
  }
  if (auto decoded = text::decodeUTF8(utf8Part)) return decoded;
  return text::decodeLatin1(chars);
}

}  // namespace sorvan::mobi
