/*
 * Checks how record 0 of a MOBI file is parsed into header fields, without a database or a file
 * around it. The tests build a record with `MobiBook::record0`, often overwrite single fields at
 * fixed offsets, and parse the result. A record under 16 bytes is an error, while damage to the
 * optional parts only leaves those fields out. The offsets depend on the fixture's 232-byte
 * header, which puts the EXTH block at 248.
 */
#include "import/mobi_header.h"

#include <gtest/gtest.h>

#include "core/import_error.h"
#include "import/tests/mobi_fixture.h"

namespace sorvan {
namespace {

using testing::MobiBook;
using testing::putU32;
using Kind = MOBIHeader::Compression::Kind;

// One byte short of the 16 that are required.
TEST(MOBIHeaderTest, RecordZeroUnder16BytesFails) {
  const Bytes record(15, 0);
  try {
    MOBIHeader header{ByteView(record)};
    FAIL() << "parsed";
  } catch (const ImportError& e) {
    EXPECT_EQ(e, ImportError::malformedDocument("MOBI record 0 too small"));
  }
}

TEST(MOBIHeaderTest, CompressionCodes) {
  struct Case {
    std::uint16_t code;
    Kind kind;
  };
  const Case cases[] = {{1, Kind::none},
                        {2, Kind::palmDOC},
                        {17480, Kind::huffCDIC},
                        {3, Kind::unknown},
                        {0, Kind::unknown}};
  for (const Case& c : cases) {
    MobiBook book;
    book.compression = c.code;
    const MOBIHeader header{book.record0()};
    EXPECT_EQ(header.compression.kind, c.kind) << c.code;
    EXPECT_EQ(header.compression.code, c.code);
  }
  // An unknown compression keeps its code, and equality compares that too: 3 equals 3 but not 4,
  // although both have the kind `unknown`.
  EXPECT_EQ(MOBIHeader::Compression::fromCode(3), MOBIHeader::Compression::fromCode(3));
  EXPECT_FALSE(MOBIHeader::Compression::fromCode(3) == MOBIHeader::Compression::fromCode(4));
}

TEST(MOBIHeaderTest, SixteenBytesWithoutMOBIHeader) {
  MobiBook book;
  book.mobiHeader = false;
  // 70000 does not fit in 16 bits, so a reader that took only the low half would give 4464.
  book.textLength = 70000;
  book.textRecordCount = 3;
  book.encryption = 2;
  const MOBIHeader header{book.record0()};
  EXPECT_EQ(header.compression.kind, Kind::palmDOC);
  EXPECT_EQ(header.textLength, 70000);
  EXPECT_EQ(header.textRecordCount, 3);
  EXPECT_EQ(header.encryptionType, 2);
  EXPECT_EQ(header.textEncoding, MOBITextEncoding::latin1);
  EXPECT_EQ(header.fileVersion, 0);
  EXPECT_FALSE(header.fullName);
  EXPECT_EQ(header.extraDataFlags, 0);
  EXPECT_TRUE(header.exthRecords.empty());
}

TEST(MOBIHeaderTest, FullHeaderWithEXTH) {
  MobiBook book;
  book.encoding = 1252;
  book.version = 6;
  book.extraDataFlags = 3;
  // 0xE9 is é in Windows-1252 and must come out as the UTF-8 pair 0xC3 0xA9; the EXTH strings
  // below are converted in the same way.
  book.fullName = "Caf\xE9 Society";
  book.exth = {{100, "First Author"}, {503, "The \xE9t\xE9"}, {100, "Second Author"}, {524, ""}};
  const MOBIHeader header{book.record0()};
  EXPECT_EQ(header.textEncoding, MOBITextEncoding::windows1252);
  EXPECT_EQ(header.fileVersion, 6);
  EXPECT_EQ(header.extraDataFlags, 3);
  EXPECT_EQ(header.fullName, "Caf\xC3\xA9 Society");
  EXPECT_EQ(header.exthString(100), "First Author");  // The first of two wins.
  EXPECT_EQ(header.exthString(503), "The \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(header.exthString(524), "");  // Empty data counts as present.
  EXPECT_FALSE(header.exthString(101));
}

TEST(MOBIHeaderTest, EncodingCodes) {
  struct Case {
    std::uint32_t code;
    MOBITextEncoding encoding;
  };
  // Codes other than 1252 and 65001 fall back to UTF-8 rather than fail.
  const Case cases[] = {{1252, MOBITextEncoding::windows1252},
                        {65001, MOBITextEncoding::utf8},
                        {0, MOBITextEncoding::utf8},
                        {28591, MOBITextEncoding::utf8}};
  for (const Case& c : cases) {
    MobiBook book;
    book.encoding = c.code;
    EXPECT_EQ(MOBIHeader{book.record0()}.textEncoding, c.encoding) << c.code;
  }
}

TEST(MOBIHeaderTest, EXTHStringsFallBackToUTF8ThenAbsent) {
  MobiBook book;
  book.encoding = 1252;
  // Windows-1252 assigns no character to 0x81, and in UTF-8 it is a continuation byte with nothing
  // before it, so both attempts fail and the string is absent.
  book.exth = {{100, "\x81"}, {503, "ok"}};
  EXPECT_FALSE(MOBIHeader{book.record0()}.exthString(100));  // Neither cp1252 nor UTF-8.
  book.encoding = 65001;
  // A lone 0xE9 is an incomplete UTF-8 sequence. A book that declares UTF-8 gets no second attempt
  // as Windows-1252, which would have read it as é.
  book.exth = {{100, "\xE9"}};
  EXPECT_FALSE(MOBIHeader{book.record0()}.exthString(100));
}

TEST(MOBIHeaderTest, ExtraDataFlagsNeedAHeaderOf228Bytes) {
  MobiBook book;
  book.extraDataFlags = 2;
  Bytes record = book.record0();
  // The flags occupy bytes 242 and 243, and the header starts at 16, so its declared length must
  // reach 244 - 16 = 228.
  putU32(record, 20, 227);
  EXPECT_EQ(MOBIHeader{record}.extraDataFlags, 0);
  putU32(record, 20, 228);
  EXPECT_EQ(MOBIHeader{record}.extraDataFlags, 2);
  // The declared length is still 228 here, but the record ends one byte inside the field: both the
  // stated and the real size must cover it.
  record.resize(243);  // n < 244.
  EXPECT_EQ(MOBIHeader{record}.extraDataFlags, 0);
}

// Each of these fields would wrap a 32-bit bound check and pass it; in 64 bits
// they fail it and the field is left out.
TEST(MOBIHeaderTest, HugeOffsetsAndLengthsAreIgnoredQuietly) {
  MobiBook book;
  book.fullName = "Name";
  book.exth = {{100, "Author"}};
  // Each case below starts from a new copy, so its result comes from one kind of damage alone.
  const Bytes good = book.record0();

  Bytes record = good;
  putU32(record, 84, 0xFFFFFFF0);
  putU32(record, 88, 0x20);  // o + l wraps to 0x10 in 32 bits.
  EXPECT_FALSE(MOBIHeader{record}.fullName);

  record = good;
  putU32(record, 20, 0xFFFFFFF0);  // h + 28 wraps.
  EXPECT_TRUE(MOBIHeader{record}.exthRecords.empty());

  record = good;
  // Skips the 12-byte EXTH header and the first record's type to reach its length. That record
  // starts at 260, and 260 + 0xFFFFFFFC would wrap to 256. As the first record is bad, none is
  // kept.
  putU32(record, 248 + 12 + 4, 0xFFFFFFFC);  // Record length: p + length wraps.
  EXPECT_TRUE(MOBIHeader{record}.exthRecords.empty());

  record = good;
  // The stated count must not carry reading past the data, and the one real record is still found.
  putU32(record, 248 + 8, 0xFFFFFFFF);  // A record count far beyond the bytes.
  EXPECT_EQ(MOBIHeader{record}.exthString(100), "Author");
}

TEST(MOBIHeaderTest, AMalformedEXTHRecordKeepsTheRecordsBeforeIt) {
  MobiBook book;
  book.exth = {{100, "Author"}, {503, "Title"}, {101, "Publisher"}};
  Bytes record = book.record0();
  // The second record's start: the block at 248, its 12-byte header, then the first record's 8
  // bytes and the six of "Author", which makes 274.
  const std::size_t second = 248 + 12 + 8 + 6;
  // A record cannot be shorter than its own 8-byte head. Without a usable length the next record
  // can't be located, so the intact 101 is lost as well.
  putU32(record, second + 4, 7);  // Length below 8.
  MOBIHeader header{record};
  EXPECT_EQ(header.exthString(100), "Author");
  EXPECT_FALSE(header.exthString(503));
  EXPECT_FALSE(header.exthString(101));

  putU32(record, 128, 0);  // Without the EXTH flag nothing is read.
  EXPECT_TRUE(MOBIHeader{record}.exthRecords.empty());
}

}  // namespace
}  // namespace sorvan
