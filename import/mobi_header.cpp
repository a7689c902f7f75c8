/*
 * Reads record 0 of a MOBI book into a plain value. The constructor takes the PalmDOC fields
 * first, then, if the MOBI magic is present, the encoding, version, full name, flags and EXTH
 * records. Each read is preceded by a test that the record is long enough. Text is decoded with
 * the declared encoding, which must therefore be set before the full name is read.
 */
#include "import/mobi_header.h"

#include <string_view>

#include "core/import_error.h"
#include "core/text.h"

namespace sorvan {
namespace {

constexpr std::uint32_t kExthFlag = 0x40;

// The offset is compared with the size first, so the subtraction cannot wrap around.
bool hasMagic(ByteView bytes, std::uint64_t offset, std::string_view magic) {
  if (offset > bytes.size() || bytes.size() - offset < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (bytes[offset + i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

std::map<std::uint32_t, Bytes> readExth(ByteView b, std::uint64_t h) {
  std::map<std::uint32_t, Bytes> records;
  const std::uint64_t n = b.size();
  if (n < 132 || (readUInt32BE(b, 128) & kExthFlag) == 0) return records;
  // The EXTH header takes 12 bytes from 16 + h. With h = 232 it starts at 248, its record count is
  // at 256 and the first record at 260.
  if (n < h + 28 || !hasMagic(b, 16 + h, "EXTH")) return records;
  const std::uint64_t count = readUInt32BE(b, h + 24);
  std::uint64_t p = h + 28;
  // Every record is at least 8 bytes long, so the walk ends within n / 8 steps
  // whatever the declared count.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (p + 8 > n) break;
    const std::uint32_t type = readUInt32BE(b, p);
    const std::uint64_t length = readUInt32BE(b, p + 4);
    // A length below 8 cannot even cover the type and length fields, and zero would keep the walk
    // in place. What was read before a bad record is kept.
    if (length < 8 || p + length > n) break;
    if (!records.contains(type)) {
      // The data is copied, so the map does not depend on the record's bytes staying alive. A
      // length of 14 leaves 6 bytes of data.
      const ByteView data = b.subspan(p + 8, length - 8);
      records.emplace(type, Bytes(data.begin(), data.end()));
    }
    p += length;
  }
  return records;
}

}  // namespace

std::optional<std::string> decodeMOBIEncoded(ByteView bytes, MOBITextEncoding encoding) {
  const std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (encoding) {
    case MOBITextEncoding::windows1252:
      return text::decodeWindows1252(chars);
    case MOBITextEncoding::utf8:
      return text::decodeUTF8(chars);
    case MOBITextEncoding::latin1:
      return text::decodeLatin1(chars);
  }
  return std::nullopt;
}

MOBIHeader::Compression MOBIHeader::Compression::fromCode(std::uint16_t code) {
  switch (code) {
    case 1:
      return {Kind::none, code};
    case 2:
      return {Kind::palmDOC, code};
    case 17480:
      return {Kind::huffCDIC, code};
    default:
      return {Kind::unknown, code};
  }
}

MOBIHeader::MOBIHeader(ByteView b) {
  const std::uint64_t n = b.size();
  if (n < 16) throw ImportError::malformedDocument("MOBI record 0 too small");
  compression = Compression::fromCode(readUInt16BE(b, 0));
  textLength = readUInt32BE(b, 4);
  textRecordCount = readUInt16BE(b, 8);
  encryptionType = readUInt16BE(b, 12);
  // The header length at offset 20 needs 24 bytes to be readable.
  if (n < 24 || !hasMagic(b, 16, "MOBI")) return;  // No MOBI header: Latin-1 text.

  const std::uint64_t h = readUInt32BE(b, 20);
  textEncoding = n >= 32 && readUInt32BE(b, 28) == 1252 ? MOBITextEncoding::windows1252
                                                        : MOBITextEncoding::utf8;
  fileVersion = n >= 40 ? readUInt32BE(b, 36) : 0;
  if (n >= 92) {
    const std::uint64_t o = readUInt32BE(b, 84);
    const std::uint64_t l = readUInt32BE(b, 88);
    // Both values come from 32-bit fields, so their 64-bit sum cannot wrap. A name that does not
    // decode stays absent.
    if (o != 0 && l != 0 && o + l <= n) fullName = decodeMOBIEncoded(b.subspan(o, l), textEncoding);
  }
  // A header of 228 bytes starting at 16 ends at 244, just behind this two-byte field.
  extraDataFlags = h >= 228 && n >= 244 ? readUInt16BE(b, 242) : 0;
  exthRecords = readExth(b, h);
}

std::optional<std::string> MOBIHeader::exthString(std::uint32_t type) const {
  const auto found = exthRecords.find(type);
  if (found == exthRecords.end()) return std::nullopt;
  if (auto decoded = decodeMOBIEncoded(found->second, textEncoding)) return decoded;
  return decodeMOBIEncoded(found->second, MOBITextEncoding::utf8);
}

}  // namespace sorvan
