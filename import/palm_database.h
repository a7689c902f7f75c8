// The Palm database (PDB) container that holds a MOBI book, and the byte-level
// operations the MOBI reader needs: PalmDOC decompression, trailing-entry sizes
// and big-endian reads. Pure functions on values; safe on any thread.
//
// Layout accepted (all numbers big-endian):
//
//   offset  width  field
//   0       32     database name, ended by the first zero byte
//   60      4      type code (ASCII)
//   64      4      creator code (ASCII)
//   76      2      number of records n (unsigned, at least 1)
//   78      8 * n  record entries: 4-byte data offset from the start of the
//                  file, 1-byte attributes, 3-byte unique ID
//
// Record i runs from its offset to the next record's offset (the last one to
// the end of the file). Records may overlap the header; nothing else is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sorvan {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct PalmDatabase {
  std::string name;
  // Four ASCII characters, or empty when any of the bytes is not ASCII.
  std::string typeCode;
  std::string creatorCode;
  // The records in table order, copied out of the file's bytes.
  std::vector<Bytes> records;

  // Parses the whole file's bytes. Throws ImportError (malformedDocument)
  // when the file is too small, the record table does not fit or a record
  // ends before it starts or past the end of the file; never aborts on input.
  explicit PalmDatabase(ByteView data);
};

// Decompresses one PalmDOC (LZ77) text record. Malformed input never fails: it
// ends decompression and returns what was decoded so far.
Bytes decompressPalmDOC(ByteView input);

// The size of the trailing entry whose last byte is at `end` - 1, read
// backwards 7 bits per byte (at most 4 bytes). 0 when `end` <= 0; `end` must not
// exceed the record's length.
std::uint32_t trailingEntrySize(ByteView record, std::int64_t end);

// The unsigned big-endian 32-bit value at `offset`; the caller guarantees
// offset + 4 <= bytes.size().
std::uint32_t readUInt32BE(ByteView bytes, std::size_t offset);
// The unsigned big-endian 16-bit value at `offset`; offset + 2 <= bytes.size().
std::uint16_t readUInt16BE(ByteView bytes, std::size_t offset);

}  // namespace sorvan
