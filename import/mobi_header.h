// What record 0 of a MOBI book tells: the PalmDOC header, the MOBI header and
// its EXTH metadata. A plain value; safe on any thread.
//
// Record 0 layout (offsets from the start of the record, big-endian, unsigned):
//
//   offset  width  field
//   0       2      compression (1 none, 2 PalmDOC, 17480 HUFF/CDIC)
//   4       4      text length in bytes
//   8       2      text record count (records 1 to this number)
//   12      2      encryption type (0 = none)
//   16      4      "MOBI"; without it the record has no MOBI header
//   20      4      MOBI header length h, counted from offset 16
//   28      4      text encoding (1252 = Windows-1252, anything else UTF-8)
//   36      4      file version (8 and above is KF8)
//   84      4      full name offset from the start of the record
//   88      4      full name length
//   128     4      EXTH flags; 0x40 means an EXTH block follows the header
//   242     2      extra data flags (only when h >= 228)
//
// EXTH block at 16 + h: "EXTH", header length, record count, then records of
// type (4), length (4, including these 8 bytes) and data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "import/palm_database.h"

namespace sorvan {

// The text encodings a MOBI book can declare.
enum class MOBITextEncoding { windows1252, utf8, latin1 };

// Strict decoding with one of the encodings above; absent when it fails.
std::optional<std::string> decodeMOBIEncoded(ByteView bytes, MOBITextEncoding encoding);

struct MOBIHeader {
  struct Compression {
    enum class Kind { unknown, none, palmDOC, huffCDIC };
    Kind kind = Kind::unknown;
    // The raw code; what `unknown` carries.
    std::uint16_t code = 0;

    static Compression fromCode(std::uint16_t code);
    friend bool operator==(const Compression& a, const Compression& b) {
      return a.kind == b.kind && (a.kind != Kind::unknown || a.code == b.code);
    }
  };

  Compression compression;
  std::int64_t textLength = 0;
  std::int64_t textRecordCount = 0;
  std::int64_t encryptionType = 0;
  MOBITextEncoding textEncoding = MOBITextEncoding::latin1;
  std::int64_t fileVersion = 0;
  std::optional<std::string> fullName;
  std::int64_t extraDataFlags = 0;
  // EXTH records by type; for a repeated type the first record wins.
  std::map<std::uint32_t, Bytes> exthRecords;

  // Parses record 0. Throws ImportError (malformedDocument) when it has
  // fewer than 16 bytes; a damaged MOBI or EXTH header never fails, the fields
  // it cannot read keep their defaults. Every bound is checked in 64 bits.
  explicit MOBIHeader(ByteView record0);

  // The EXTH record of `type` decoded with the text encoding, else as UTF-8;
  // absent when there is no such record or neither decoding works.
  std::optional<std::string> exthString(std::uint32_t type) const;
};

}  // namespace sorvan
