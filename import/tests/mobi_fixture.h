// Builds Palm databases and MOBI books in memory for the reader tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/palm_database.h"

namespace sorvan::testing {

// Copies byte for byte with no change of encoding, so bytes above 0x7F and embedded zeros survive
// in both directions.
inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string stringOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes big-endian and keeps only the low 16 bits: 4096 becomes 0x10 0x00. A position past the
// end grows the buffer, filling the gap with zeros, so callers may set fields by offset without
// sizing the record first.
inline void putU16(Bytes& out, std::size_t at, std::uint32_t v) {
  if (out.size() < at + 2) out.resize(at + 2);
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
inline void putU32(Bytes& out, std::size_t at, std::uint32_t v) {
  if (out.size() < at + 4) out.resize(at + 4);
  // The shift runs 24, 16, 8, 0, which puts the highest byte first.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void appendU32(Bytes& out, std::uint32_t v) { putU32(out, out.size(), v); }

// A Palm database: 78-byte header, record table, two padding bytes, records.
inline Bytes buildPalmDatabase(const std::string& name, const std::string& type,
                               const std::string& creator, const std::vector<Bytes>& records) {
  // Starts as zeros, so short names, types and creators are zero-padded and header fields not set
  // below read as 0.
  Bytes out(78, 0);
  for (std::size_t i = 0; i < name.size() && i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(name[i]);
  for (std::size_t i = 0; i < 4 && i < type.size(); ++i)
    out[60 + i] = static_cast<std::uint8_t>(type[i]);
  for (std::size_t i = 0; i < 4 && i < creator.size(); ++i)
    out[64 + i] = static_cast<std::uint8_t>(creator[i]);
  putU16(out, 76, static_cast<std::uint32_t>(records.size()));
  // Records start after the header, 8 table bytes for each record and the two padding bytes. With
  // three records the first one lies at 78 + 24 + 2 = 104. The padding pushed after the table must
  // match the 2 here, or every offset in the table is wrong.
  std::size_t offset = 78 + 8 * records.size() + 2;
  for (std::size_t i = 0; i < records.size(); ++i) {
    appendU32(out, static_cast<std::uint32_t>(offset));
    appendU32(out, static_cast<std::uint32_t>(2 * i));  // Attributes and unique ID.
    offset += records[i].size();
  }
  out.push_back(0);
  out.push_back(0);
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Literal-only PalmDOC: bytes 0x00 and 0x09-0x7F stand for themselves, every
// other byte goes in a literal run of one.
inline Bytes palmDOCLiterals(std::string_view text) {
  // The output is at most twice the input: the two bytes 0xC3 0xA9 become 0x01 0xC3 0x01 0xA9.
  Bytes out;
  // `unsigned char` keeps bytes from 0x80 up from comparing as negative numbers.
  for (unsigned char c : text) {
    if (c == 0 || (c >= 0x09 && c <= 0x7F)) {
      out.push_back(c);
    } else {
      out.push_back(0x01);
      out.push_back(c);
    }
  }
  return out;
}

// A book described by plain fields whose defaults give a consistent file once text is added. Tests
// change one field to make one defect; nothing here checks that the values agree.
struct MobiBook {
  std::string databaseName = "Test_Book";
  std::string type = "BOOK";
  std::string creator = "MOBI";
  std::uint16_t compression = 2;
  std::optional<std::uint32_t> textLength;       // Default: the sum of the plain texts.
  std::optional<std::uint16_t> textRecordCount;  // Default: the number of text records.
  std::uint16_t encryption = 0;
  bool mobiHeader = true;
  std::uint32_t encoding = 65001;
  std::uint32_t version = 6;
  std::string fullName;  // Empty: none.
  std::vector<std::pair<std::uint32_t, std::string>> exth;
  std::uint16_t extraDataFlags = 0;
  std::vector<Bytes> textRecords;  // As stored: compressed, with trailing entries.
  std::size_t plainLength = 0;     // Sum of the uncompressed texts, for the default length.

  // Adds a text record: `plain` compressed as `compression` says, then `trailer`.
  void addText(std::string_view plain, const Bytes& trailer = {}) {
    // The compression is read at the time of the call, so set it before adding text. Changing it
    // later alters only the code in record 0 and leaves the stored bytes as they were.
    Bytes record = compression == 2 ? palmDOCLiterals(plain) : bytesOf(plain);
    record.insert(record.end(), trailer.begin(), trailer.end());
    textRecords.push_back(std::move(record));
    // Counts neither the trailer nor the bytes added by the literal encoding.
    plainLength += plain.size();
  }

  // Lays out record 0 by fixed offsets, then appends the variable parts. Without the MOBI header
  // it ends after 16 bytes, so encoding, version, flags, full name and EXTH are dropped.
  Bytes record0() const {
    Bytes r;
    putU16(r, 0, compression);
    putU32(r, 4, textLength.value_or(static_cast<std::uint32_t>(plainLength)));
    putU16(r, 8, textRecordCount.value_or(static_cast<std::uint16_t>(textRecords.size())));
    putU16(r, 10, 4096);
    putU16(r, 12, encryption);
    r.resize(16, 0);
    if (!mobiHeader) return r;
    constexpr std::uint32_t kHeaderLength = 232;
    r.resize(16 + kHeaderLength, 0);
    r[16] = 'M', r[17] = 'O', r[18] = 'B', r[19] = 'I';
    putU32(r, 20, kHeaderLength);
    putU32(r, 24, 2);
    putU32(r, 28, encoding);
    putU32(r, 36, version);
    putU32(r, 128, exth.empty() ? 0 : 0x50);
    putU16(r, 242, extraDataFlags);
    if (!exth.empty()) {
      // This is 16 + 232 = 248 here, an offset the header tests rely on when they damage EXTH
      // fields.
      const std::size_t start = r.size();
      r.insert(r.end(), {'E', 'X', 'T', 'H'});
      // Holds the place of the block length, which is filled in after the loop when the size is
      // known.
      appendU32(r, 0);
      appendU32(r, static_cast<std::uint32_t>(exth.size()));
      for (const auto& [type, data] : exth) {
        appendU32(r, type);
        // The length includes the record's own 8 bytes of type and length, so "Author" gives 14.
        appendU32(r, static_cast<std::uint32_t>(data.size() + 8));
        r.insert(r.end(), data.begin(), data.end());
      }
      putU32(r, start + 4, static_cast<std::uint32_t>(r.size() - start));
    }
    if (!fullName.empty()) {
      // The offset counts from the start of record 0 and must be taken before the name is
      // appended.
      putU32(r, 84, static_cast<std::uint32_t>(r.size()));
      putU32(r, 88, static_cast<std::uint32_t>(fullName.size()));
      r.insert(r.end(), fullName.begin(), fullName.end());
    }
    r.push_back(0);
    r.push_back(0);
    return r;
  }

  // Record 0 comes first, the text records follow from index 1 and the end record closes the list,
  // so a book with one text record has three records.
  Bytes build() const {
    std::vector<Bytes> records{record0()};
    records.insert(records.end(), textRecords.begin(), textRecords.end());
    records.push_back(Bytes{0xE9, 0x8E, 0x0D, 0x0A});  // End-of-file record.
    return buildPalmDatabase(databaseName, type, creator, records);
  }
};

}  // namespace sorvan::testing
