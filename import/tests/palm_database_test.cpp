/*
 * Checks the byte-level readers beneath the MOBI import: splitting a Palm database into records,
 * unpacking PalmDOC text, reading entry sizes backwards from a record's end, and reading
 * big-endian integers. Inputs are built in memory, mostly byte by byte, so that counts and offsets
 * can contradict the data. A broken container must throw with a given detail text, whereas damaged
 * compressed text just ends the output early.
 */
#include "import/palm_database.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/import_error.h"
#include "import/tests/mobi_fixture.h"

namespace sorvan {
namespace {

using testing::buildPalmDatabase;
using testing::bytesOf;
using testing::putU16;
using testing::putU32;
using testing::stringOf;

// An 80-byte-or-longer header with `count` record entries at the given offsets.
Bytes rawDatabase(std::size_t size, std::uint16_t count,
                  const std::vector<std::uint32_t>& offsets) {
  // count and offsets are written independently, so a test can announce more records than it
  // lists. The count is at byte 76 and the 8-byte entries start at byte 78, each beginning with
  // its record's offset.
  Bytes data(size, 0);
  putU16(data, 76, count);
  for (std::size_t i = 0; i < offsets.size(); ++i) putU32(data, 78 + 8 * i, offsets[i]);
  data.resize(std::max(size, data.size()));
  return data;
}

std::string parseFailure(const Bytes& data) {
  try {
    // Braces matter: with parentheses this line would declare a function and parse nothing.
    PalmDatabase db{ByteView(data)};
  } catch (const ImportError& e) {
    EXPECT_EQ(e.kind(), ImportError::Kind::malformedDocument);
    return e.payload();
  }
  // Differs from all expected details, so input that is wrongly accepted shows up as a mismatch in
  // the table.
  return "parsed";
}

TEST(PalmDatabaseTest, ContainerFailuresCarryTheirDetail) {
  struct Case {
    const char* what;
    Bytes data;
    std::string detail;
  };
  // Two entries need 78 + 2 * 8 = 94 bytes, so 93 is one short. In a 120-byte file an offset of
  // 121 lies past the end.
  const Case cases[] = {
      {"79 bytes", Bytes(79, 0), "file too small to be a MOBI"},
      {"record count 0", rawDatabase(80, 0, {}), "truncated PDB record table"},
      {"2 records in 93 bytes", rawDatabase(93, 2, {}), "truncated PDB record table"},
      {"offsets 100 then 90", rawDatabase(200, 2, {100, 90}), "PDB record offsets out of order"},
      {"last offset past the end", rawDatabase(120, 2, {100, 121}),
       "PDB record offsets out of order"},
      {"only offset past the end", rawDatabase(120, 1, {0xFFFFFFFF}),
       "PDB record offsets out of order"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFailure(c.data), c.detail) << c.what;
}

TEST(PalmDatabaseTest, RecordsRunToTheNextOffsetOrTheEndOfTheFile) {
  const Bytes data =
      buildPalmDatabase("Book", "BOOK", "MOBI", {bytesOf("abc"), {}, bytesOf("xyz!")});
  const PalmDatabase db{ByteView(data)};
  EXPECT_EQ(db.name, "Book");
  EXPECT_EQ(db.typeCode, "BOOK");
  EXPECT_EQ(db.creatorCode, "MOBI");
  ASSERT_EQ(db.records.size(), 3u);
  EXPECT_EQ(stringOf(db.records[0]), "abc");
  EXPECT_TRUE(db.records[1].empty());  // Two equal offsets.
  EXPECT_EQ(stringOf(db.records[2]), "xyz!");
}

TEST(PalmDatabaseTest, RecordsMayOverlapTheHeader) {
  // Offset 0 is allowed, so the first record is bytes 0 to 89, header and table included, and the
  // second is the last 10 bytes.
  const Bytes data = rawDatabase(100, 2, {0, 90});
  const PalmDatabase db{ByteView(data)};
  ASSERT_EQ(db.records.size(), 2u);
  EXPECT_EQ(db.records[0].size(), 90u);
  EXPECT_EQ(db.records[1].size(), 10u);
}

TEST(PalmDatabaseTest, NamesAndCodes) {
  struct Case {
    Bytes nameBytes;
    std::string name;
  };
  const Case cases[] = {
      {Bytes(32, 'N'), std::string(32, 'N')},   // No zero byte: all 32 taken.
      {Bytes{0, 'A', 'B'}, ""},                 // First byte zero: empty.
      {bytesOf("Caf\xC3\xA9"), "Caf\xC3\xA9"},  // UTF-8.
      {bytesOf("Caf\xE9"), "Caf\xC3\xA9"},      // Not UTF-8: Latin-1.
  };
  for (const Case& c : cases) {
    Bytes data = rawDatabase(100, 1, {90});
    // The name field is the first 32 bytes. The rest of the data there is zero, which ends the
    // shorter names.
    std::copy(c.nameBytes.begin(), c.nameBytes.end(), data.begin());
    EXPECT_EQ(PalmDatabase{ByteView(data)}.name, c.name);
  }
  Bytes data = rawDatabase(100, 1, {90});
  // The literal is split because a hex escape takes all hex digits that follow, and "d" would
  // become part of it.
  const std::string codes =
      "TEXtRE\xC1"
      "d";
  // The type code is at bytes 60 to 63 and the creator code at 64 to 67. The bad byte is in the
  // second, and the first must survive it.
  std::copy(codes.begin(), codes.end(), data.begin() + 60);
  const PalmDatabase db{ByteView(data)};
  EXPECT_EQ(db.typeCode, "TEXt");
  EXPECT_EQ(db.creatorCode, "");  // A byte of 0x80 or above.
}

TEST(PalmDOCTest, DecompressionTable) {
  struct Case {
    Bytes input;
    std::string output;
  };
  // A back-reference is two bytes whose low 14 bits hold the distance and, in the last three, the
  // length minus 3. 0x80 0x18 leaves 24: distance 24 / 8 = 3, length 0 + 3 = 3. Bytes 1 to 8
  // announce that many literals. On a bad step, decoding stops and keeps what it has, so the 0x62
  // after the distance of 2 is not output.
  const Case cases[] = {
      {{0x03, 0x61, 0x62, 0x63}, "abc"},
      {{0x61, 0x62, 0x63, 0x80, 0x18}, "abcabc"},  // Distance 3, length 3.
      {{0x61, 0x80, 0x0A}, "aaaaaa"},              // Distance 1, length 5, overlapping.
      {{0x41, 0xC1}, "A A"},                       // Space plus c XOR 0x80.
      {{0x61, 0x03, 0x62}, "a"},                   // Literal run cut short.
      {{0x80, 0x08}, ""},                          // Distance 1 with an empty output.
      {{0x61, 0x80}, "a"},                         // Back-reference missing its second byte.
      {{0x61, 0x80, 0x10, 0x62}, "a"},             // Distance 2 > output length 1.
      {{0x00, 0x09, 0x7F}, std::string("\x00\x09\x7F", 3)},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stringOf(decompressPalmDOC(c.input)), c.output);
}

TEST(PalmDOCTest, LongOutputsGrowPastTheInitialReservation) {
  Bytes input{'x'};
  // 0x0F is 15: distance 15 / 8 = 1 and length 7 + 3 = 10. The output is 1 + 2000 * 10 = 20,001
  // bytes from 4,001 of input.
  for (int i = 0; i < 2000; ++i) input.insert(input.end(), {0x80, 0x0F});  // Distance 1, length 10.
  EXPECT_EQ(decompressPalmDOC(input), Bytes(20001, 'x'));
}

TEST(TrailingEntryTest, SizesReadBackwards) {
  struct Case {
    Bytes record;
    std::int64_t end;
    std::uint32_t size;
  };
  // Bytes are read from end towards the start, seven bits each, lowest bits first, until one has
  // its top bit set or four have been read. For 0x81 0x05 that is 5 + 1 * 128 = 133. The 0x7F in
  // the five-byte case is out of reach, and an end of 0 or below gives 0.
  const Case cases[] = {
      {{0x00, 0x81}, 2, 1},
      {{0x81, 0x05}, 2, 133},
      {{0x05}, 1, 5},
      {{0x01, 0x02, 0x03, 0x04}, 4, 4 + 3 * (1u << 7) + 2 * (1u << 14) + 1 * (1u << 21)},
      {{0x7F, 0x01, 0x02, 0x03, 0x04}, 5, 4 + 3 * (1u << 7) + 2 * (1u << 14) + 1 * (1u << 21)},
      {{0x05, 0x81, 0x05}, 2, 0x81 & 0x7F},  // Reads end at `end`, not at the record's end.
      {{0x05}, 0, 0},
      {{0x05}, -3, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(trailingEntrySize(c.record, c.end), c.size);
}

TEST(ReadUInt32BETest, BigEndian) {
  const Bytes b{0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(readUInt32BE(b, 1), 0xDEADBEEFu);
  EXPECT_EQ(readUInt32BE(b, 0), 0x00DEADBEu);
  // This read ends exactly at the last byte, and the one at offset 1 shows that no alignment is
  // needed.
  EXPECT_EQ(readUInt16BE(b, 3), 0xBEEFu);
}

}  // namespace
}  // namespace sorvan
