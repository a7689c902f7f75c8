/*
 * Parses a Palm database into its name, codes and records, and decodes the byte formats found
 * inside those records. The constructor checks the file size before reading fixed header fields,
 * then checks the record table's extent before reading offsets, and checks each pair of offsets
 * before copying a record. Damage to the container throws, whereas damage in a compressed record
 * merely shortens the output. The big-endian reads assert their range, so bounds must be checked
 * before they are called.
 */
#include "import/palm_database.h"

#include <cassert>
#include <string_view>

#include "core/import_error.h"
#include "core/text.h"

namespace sorvan {
namespace {

constexpr std::size_t kMinimumFileSize = 80;
constexpr std::size_t kHeaderSize = 78;
constexpr std::size_t kRecordEntrySize = 8;
constexpr std::size_t kNameWidth = 32;

std::string_view asChars(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string decodeName(ByteView data) {
  // Stops at 32 bytes when there is no zero byte. The constructor's minimum size guarantees that
  // those bytes exist.
  std::size_t length = 0;
  while (length < kNameWidth && data[length] != 0) ++length;
  const std::string_view raw = asChars(data.first(length));
  if (auto utf8 = text::decodeUTF8(raw)) return *utf8;
  return text::decodeLatin1(raw);
}

// Four bytes as ASCII text; empty when any byte is outside ASCII.
std::string decodeCode(ByteView data, std::size_t offset) {
  std::string code;
  for (std::size_t i = offset; i < offset + 4; ++i) {
    if (data[i] >= 0x80) return {};
    code.push_back(static_cast<char>(data[i]));
  }
  return code;
}

}  // namespace

std::uint32_t readUInt32BE(ByteView bytes, std::size_t offset) {
  // The first half catches an offset so large that adding 4 wraps round to a small number.
  assert(offset + 4 >= offset && offset + 4 <= bytes.size());
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

std::uint16_t readUInt16BE(ByteView bytes, std::size_t offset) {
  assert(offset + 2 >= offset && offset + 2 <= bytes.size());
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

PalmDatabase::PalmDatabase(ByteView data) {
  if (data.size() < kMinimumFileSize) {
    throw ImportError::malformedDocument("file too small to be a MOBI");
  }
  name = decodeName(data);
  typeCode = decodeCode(data, 60);
  creatorCode = decodeCode(data, 64);

  // 64-bit throughout: n is at most 65535, so the table end cannot wrap.
  const std::uint64_t count = readUInt16BE(data, 76);
  if (count == 0 || data.size() < kHeaderSize + kRecordEntrySize * count) {
    throw ImportError::malformedDocument("truncated PDB record table");
  }
  const std::uint64_t fileLength = data.size();
  std::vector<std::uint64_t> offsets;
  offsets.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    offsets.push_back(readUInt32BE(data, kHeaderSize + kRecordEntrySize * i));
  }
  // Records cannot overlap one another (each ends where the next begins), so
  // the copies together never exceed the file's size.
  records.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t start = offsets[i];
    const std::uint64_t end = i + 1 < count ? offsets[i + 1] : fileLength;
    // Together the two tests also prove that `start` lies within the file, so the slice is valid.
    // Equal offsets are accepted and give an empty record.
    if (end < start || end > fileLength) {
      throw ImportError::malformedDocument("PDB record offsets out of order");
    }
    const ByteView slice = data.subspan(start, end - start);
    records.emplace_back(slice.begin(), slice.end());
  }
}

Bytes decompressPalmDOC(ByteView input) {
  Bytes out;
  out.reserve(4096);
  std::size_t pos = 0;
  const std::size_t size = input.size();
  while (pos < size) {
    const std::uint8_t c = input[pos];
    if (c >= 0x01 && c <= 0x08) {
      // Literal run of c bytes.
      if (size - pos - 1 < c) break;
      out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                 input.begin() + static_cast<std::ptrdiff_t>(pos + 1 + c));
      pos += 1 + c;
    } else if (c <= 0x7F) {
      out.push_back(c);  // 0x00 and 0x09-0x7F stand for themselves.
      pos += 1;
    } else if (c <= 0xBF) {
      // Back-reference: 11 bits of distance, 3 bits of length - 3.
      if (pos + 1 >= size) break;
      const unsigned v = (unsigned{c} << 8) | input[pos + 1];
      const std::size_t distance = (v >> 3) & 0x7FF;
      // The masks drop the marker bits: 0x80 0x09 gives v = 0x8009, distance 1 and length 4, which
      // repeats the last output byte four times.
      const std::size_t length = (v & 7) + 3;
      if (distance == 0 || distance > out.size()) break;
      // Byte by byte: the source may run into the bytes being written.
      for (std::size_t k = 0; k < length; ++k) {
        // `out` grows with each push, so a fixed distance from its end moves the source forward
        // one byte at a time.
        const std::uint8_t byte = out[out.size() - distance];
        out.push_back(byte);
      }
      pos += 2;
    } else {
      // Bytes from 0xC0 up stand for a space and a character with the top bit cleared: 0xE1
      // becomes a space and "a" (0x61).
      out.push_back(0x20);
      out.push_back(static_cast<std::uint8_t>(c ^ 0x80));
      pos += 1;
    }
  }
  return out;
}

std::uint32_t trailingEntrySize(ByteView record, std::int64_t end) {
  if (end <= 0) return 0;
  assert(static_cast<std::uint64_t>(end) <= record.size());
  std::uint32_t size = 0;
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t byte = record[static_cast<std::size_t>(end - 1 - k)];
    // The last byte holds the lowest 7 bits, and a set top bit marks the entry's first size byte.
    // An ending of 0x81 0x02 gives 2 + (1 << 7) = 130. The result may exceed `end`, so the caller
    // must check after subtracting.
    size |= std::uint32_t{byte & 0x7Fu} << (7 * k);
    if ((byte & 0x80) != 0 || end - 1 - k == 0) break;
  }
  return size;
}

}  // namespace sorvan
