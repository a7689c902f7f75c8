#include "import/mobi_text.h"

#include <gtest/gtest.h>

#include "import/tests/mobi_fixture.h"

namespace sorvan {
namespace {

using testing::bytesOf;
using testing::MobiBook;
using testing::stringOf;

struct Parsed {
  PalmDatabase db;
  MOBIHeader header;
};

Parsed parse(const MobiBook& book) {
  const Bytes bytes = book.build();
  PalmDatabase db{ByteView(bytes)};
  MOBIHeader header{ByteView(db.records[0])};
  return {std::move(db), std::move(header)};
}

std::string joined(const MobiBook& book) {
  const Parsed p = parse(book);
  return stringOf(mobi::joinTextRecords(p.db, p.header));
}

TEST(MOBITextTest, JoinsPalmDOCAndUncompressedRecords) {
  MobiBook book;
  book.addText("<p>Hello ");
  book.addText("world\x01\x80</p>");  // Bytes that need literal runs.
  EXPECT_EQ(joined(book), "<p>Hello world\x01\x80</p>");
  book.compression = 1;
  book.textRecords.clear();
  book.plainLength = 0;
  book.addText("plain ");
  book.addText("text");
  EXPECT_EQ(joined(book), "plain text");
}

TEST(MOBITextTest, HandMadeBackReferences) {
  MobiBook book;
  book.textRecords.push_back(Bytes{'a', 'b', 'c', 0x80, 0x18, 0xC1, 'x', 0x80, 0x0A});
  book.textLength = 100;
  EXPECT_EQ(joined(book), "abcabc Axxxxxx");
}

// Flags 3: a trailing entry of 3 bytes (its size 0x83 last) ends each record;
// before it sits a 2-byte multibyte overlap whose last byte says (1 & 3) + 1.
TEST(MOBITextTest, ExtraDataFlagsRemoveTheEntryThenTheOverlap) {
  MobiBook book;
  book.extraDataFlags = 3;
  book.addText("First ", Bytes{0x99, 0x01, 'E', 'E', 0x83});
  book.addText("second", Bytes{0x00, 'E', 'E', 0x83});  // A 1-byte overlap.
  EXPECT_EQ(joined(book), "First second");
}

TEST(MOBITextTest, AnEntryClaimingTheWholeRecordEmptiesThatRecordOnly) {
  MobiBook book;
  book.extraDataFlags = 2;
  book.addText("kept ", Bytes{0x81});
  book.textRecords.push_back(Bytes{'l', 'o', 's', 't', 0x85});  // Size 5 = the whole record.
  book.textRecords.push_back(Bytes{'g', 'o', 'n', 'e', 0xFF});  // Size 127 > the record.
  book.addText("too", Bytes{0x81});
  book.textLength = 100;
  EXPECT_EQ(joined(book), "kept too");
}

TEST(MOBITextTest, TextIsCutToTheDeclaredLength) {
  MobiBook book;
  book.addText("0123456789");
  book.textLength = 4;
  EXPECT_EQ(joined(book), "0123");
  book.textLength = 50;  // Shorter text is used unchanged.
  EXPECT_EQ(joined(book), "0123456789");
  book.textLength = 0;
  EXPECT_EQ(joined(book), "");
}

// A declared length of 4 GiB - 1 in a tiny file must not reserve 4 GiB.
TEST(MOBITextTest, AHugeDeclaredLengthDoesNotSizeTheBuffer) {
  MobiBook book;
  book.addText("tiny");
  book.textLength = 0xFFFFFFFF;
  EXPECT_EQ(joined(book), "tiny");
}

TEST(MOBITextTest, CutUTF8TailLengths) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xC3", 2},
      {"ab\xC3\xA9", 4},
      {"ab\xE2\x82", 2},
      {"ab\xE2\x82\xAC", 5},
      {"ab\xF0\x9F\x98", 2},
      {"ab\xF0\x9F\x98\x80", 6},
      {"ab\x80", 3},  // A stray continuation byte is not a cut sequence.
      {"ab\xFF", 3},  // Not a lead byte.
      {"ab\xC0", 3},  // Never valid in UTF-8.
      {"\xE9", 0},    // A lone lead byte of a 3-byte sequence.
  };
  for (const Case& c : cases)
    EXPECT_EQ(mobi::lengthWithoutCutUTF8Tail(c.bytes), c.length) << c.bytes;
}

TEST(MOBITextTest, DecodingOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    MOBITextEncoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"cp1252", "caf\xE9 \x80", MOBITextEncoding::windows1252, "caf\xC3\xA9 \xE2\x82\xAC"},
      {"cp1252 ending in e acute is not trimmed", "caf\xE9", MOBITextEncoding::windows1252,
       "caf\xC3\xA9"},
      {"cp1252 undefined byte, valid UTF-8", "\xC2\x81", MOBITextEncoding::windows1252, "\xC2\x81"},
      {"UTF-8", "caf\xC3\xA9", MOBITextEncoding::utf8, "caf\xC3\xA9"},
      {"UTF-8 cut at the end", "caf\xC3\xA9 \xE2\x82", MOBITextEncoding::utf8, "caf\xC3\xA9 "},
      {"UTF-8 broken inside", "a\xE9z \xC3\xA9", MOBITextEncoding::utf8,
       "a\xC3\xA9z \xC3\x83\xC2\xA9"},
      {"Latin-1", "caf\xE9", MOBITextEncoding::latin1, "caf\xC3\xA9"},
      {"nothing", "", MOBITextEncoding::utf8, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mobi::decodeBookText(bytesOf(c.bytes), c.encoding), c.text) << c.what;
  }
}

}  // namespace
}  // namespace sorvan
