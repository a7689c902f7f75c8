/*
 * Checks the whole path from MOBI bytes to an imported document, and the chapter rules on their
 * own. Most import tests build a `MobiBook`, write it to a temporary file and read it back, which
 * covers file access, header checks, decompression, decoding and chapter splitting together. The
 * last two tests call `mobi::pieceChapter` and `mobi::chaptersFromMarkup` directly with blocks or
 * markup. Failures are compared as whole `ImportError` values, so a changed message breaks a test
 * as surely as a changed kind.
 */
#include "import/mobi_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/import_error.h"
#include "import/tests/mobi_fixture.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

using testing::bytesOf;
using testing::MobiBook;
using testing::stringOf;

const std::string kBody =
    "<p>It was a dark and stormy night; the rain fell in torrents, except at occasional "
    "intervals.</p>";

// Goes through a file on disk because the reader takes a path. The directory object must stay
// alive until the import has finished.
ImportedDocument extract(const Bytes& bytes) {
  const sorvan::testing::TempDir dir;
  const auto path = dir.write("book.mobi", stringOf(bytes));
  return MobiReader().extractDocument(path);
}

// An empty result means that the import succeeded. Exceptions of other types pass through and fail
// the calling test.
std::optional<ImportError> failure(const Bytes& bytes) {
  try {
    extract(bytes);
  } catch (const ImportError& e) {
    return e;
  }
  return std::nullopt;
}

// Starts from a book that imports, so that a refusal is due to `change`. The change runs after the
// text was encoded: setting another compression alters only the declared code.
MobiBook bookWith(std::function<void(MobiBook&)> change) {
  MobiBook book;
  book.addText(kBody);
  change(book);
  return book;
}

MobiBook bookWithText(std::string_view text) {
  MobiBook book;
  book.addText(text);
  return book;
}

TEST(MobiReaderTest, FailureTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    ImportError error;
  };
  // Rows with two defects fix the order of the checks: an unknown compression is reported before
  // version 8, the version before encryption, and encryption before a bad record count. A type
  // with a non-ASCII byte is left blank in the message. The text records have indexes from 1 up to
  // the count, so in a file of three records a count of 3 would run past the last index, 2.
  const Case cases[] = {
      {"79 bytes", Bytes(79, 0), ImportError::malformedDocument("file too small to be a MOBI")},
      {"PalmDOC e-book", bookWith([](MobiBook& b) { b.type = "TEXt", b.creator = "REAd"; }).build(),
       ImportError::malformedDocument("not a MOBI file (PDB type TEXt/REAd)")},
      {"non-ASCII type", bookWith([](MobiBook& b) { b.type = "B\xD0OK"; }).build(),
       ImportError::malformedDocument("not a MOBI file (PDB type /MOBI)")},
      {"compression 3", bookWith([](MobiBook& b) { b.compression = 3; }).build(),
       ImportError::malformedDocument("unknown MOBI compression type 3")},
      {"unknown compression before version 8",
       bookWith([](MobiBook& b) { b.compression = 65535, b.version = 8; }).build(),
       ImportError::malformedDocument("unknown MOBI compression type 65535")},
      {"HUFF/CDIC", bookWith([](MobiBook& b) { b.compression = 17480; }).build(),
       ImportError::unsupportedKindleFormat()},
      {"KF8", bookWith([](MobiBook& b) { b.version = 8; }).build(),
       ImportError::unsupportedKindleFormat()},
      {"KF8 before encryption",
       bookWith([](MobiBook& b) { b.version = 9, b.encryption = 2; }).build(),
       ImportError::unsupportedKindleFormat()},
      {"encrypted, before the record count",
       bookWith([](MobiBook& b) { b.encryption = 2, b.textRecordCount = 0; }).build(),
       ImportError::fileUnreadable("the MOBI file is DRM-protected")},
      {"text record count 0", bookWith([](MobiBook& b) { b.textRecordCount = 0; }).build(),
       ImportError::malformedDocument("MOBI text record count out of range")},
      {"text record count = records",  // Record 0, one text record, the end record.
       bookWith([](MobiBook& b) { b.textRecordCount = 3; }).build(),
       ImportError::malformedDocument("MOBI text record count out of range")},
      {"titles only", bookWithText("<h1>Only a title</h1>").build(),
       ImportError::malformedDocument("no readable text in MOBI content")},
      {"empty text", bookWith([](MobiBook& b) { b.textLength = 0; }).build(),
       ImportError::malformedDocument("no readable text in MOBI content")},
  };
  for (const Case& c : cases) {
    const auto error = failure(c.bytes);
    // Stops the test at a row that imported, because the next line needs an error to look at.
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(*error, c.error) << c.what << ": " << error->what();
  }
}

TEST(MobiReaderTest, RecordZeroUnder16Bytes) {
  // Built by hand because `MobiBook` gives at least 16 bytes for record 0. The file is 112 bytes
  // long, so it gets past the file size check and fails on the record itself.
  std::vector<Bytes> records{Bytes(15, 0), bytesOf("x")};
  const Bytes bytes = testing::buildPalmDatabase("B", "BOOK", "MOBI", records);
  EXPECT_EQ(failure(bytes), ImportError::malformedDocument("MOBI record 0 too small"));
}

TEST(MobiReaderTest, AFileThatCannotBeRead) {
  const sorvan::testing::TempDir dir;
  try {
    MobiReader().extractDocument(dir.path() / "missing.mobi");
    FAIL() << "read a missing file";
  } catch (const ImportError& e) {
    // The text is the system's own message for a missing path, whereas the folder below has a
    // message of the reader's.
    EXPECT_EQ(e, ImportError::fileUnreadable("No such file or directory"));
  }
  try {
    MobiReader().extractDocument(dir.path());  // A folder.
    FAIL() << "read a folder";
  } catch (const ImportError& e) {
    EXPECT_EQ(e, ImportError::fileUnreadable("it is a folder, not a file"));
  }
}

// The file, the decoded text and the chapter count each have a cap that no
// real book meets; the reader stops as soon as one is passed.
TEST(MobiReaderTest, FileTextAndChapterLimits) {
  const sorvan::testing::TempDir dir;
  const auto write = [&](const MobiBook& book) {
    const Bytes bytes = book.build();
    return dir.write("book.mobi", std::string(bytes.begin(), bytes.end()));
  };
  MobiBook small;
  // With its tags this is 3,007 bytes of text, above both the 1,024-byte file limit and the
  // 1,000-character limit used below.
  small.addText("<p>" + std::string(3000, 'x') + "</p>");
  std::string markup;
  // `<=` makes 10,001 rounds, one past the limit. Each round gives a piece with a single
  // paragraph, so chapters and paragraphs reach 10,001 together.
  for (int i = 0; i <= 10'000; ++i) markup += "<p>Page.</p><mbp:pagebreak/>";
  MobiBook manyBreaks;
  manyBreaks.addText(markup);
  DocumentLimits tight;
  tight.maxCharacters = 1000;
  DocumentLimits fewParagraphs;
  fewParagraphs.maxParagraphs = 10'000;
  struct Case {
    const MobiBook* book;
    MobiReader reader;
    std::string sentence;
  };
  // The last two rows use the same book, which passes both limits of 10,000 by one. With default
  // limits the chapter count is reported; with the lower paragraph limit the paragraphs are
  // reported instead.
  const Case cases[] = {
      {&small, MobiReader(DocumentLimits(), 1024), "the MOBI file is larger than the limit of 1 KB"},
      {&small, MobiReader(tight), "the MOBI text is larger than the limit of 1,000 bytes"},
      {&manyBreaks, MobiReader(), "the book has more chapters than the limit of 10,000"},
      // 10,001 paragraphs, counted across the page-break pieces.
      {&manyBreaks, MobiReader(fewParagraphs), "the book has more paragraphs than the limit of 10,000"},
  };
  for (const Case& c : cases) {
    try {
      Case copy = c;
      copy.reader.extractDocument(write(*c.book));
      ADD_FAILURE() << c.sentence << ": no failure";
    } catch (const ImportError& e) {
      EXPECT_EQ(e, ImportError::malformedDocument(c.sentence));
    }
  }
}

TEST(MobiReaderTest, BookWithEXTHPageBreaksAndTrailingEntries) {
  MobiBook book;
  book.encoding = 1252;
  book.extraDataFlags = 3;
  book.fullName = "Full Name";
  book.exth = {{100, "Ana Autor"}, {503, "Caf\xE9 Stories"}, {100, "Other Author"}};
  // Trailers follow the compressed bytes and are not compressed themselves. They have to come off,
  // last entry first, before decompression, or they would be read as part of the text.
  const Bytes trailer{0x00, 0x81};  // A 1-byte overlap, then a 1-byte entry.
  // The break at the very start has nothing before it and must not produce an empty chapter.
  book.addText("<mbp:pagebreak/><h2>Opening</h2><p>The caf\xE9 was open.</p>", trailer);
  // The tag is matched in any case, and the closing tag is taken with it since only spaces lie
  // between. This piece runs on into the next record, so the records must be joined before the
  // text is split.
  book.addText("<MBP:PAGEBREAK>  </mbp:pagebreak><p>Chapter One</p><p>The Storm</p>", trailer);
  book.addText("<p>Rain came down on the roofs.</p><mbp:pagebreak />", trailer);
  book.addText("<p>Only this short one</p>", trailer);
  const ImportedDocument doc = extract(book.build());
  EXPECT_EQ(doc.title, "Caf\xC3\xA9 Stories");
  EXPECT_EQ(doc.author, "Ana Autor");
  EXPECT_EQ(doc.sourceFormat, DocumentFormat::mobi);
  // The three pieces show the three title rules: a heading, two short opening paragraphs joined by
  // a space, and no title for a paragraph that stands alone. The document title comes from EXTH
  // 503 although a full name is present, and the first of the two authors is used.
  const std::vector<Chapter> expected{
      {"Opening", 1, {"The caf\xC3\xA9 was open."}},
      {"Chapter One The Storm", 1, {"Rain came down on the roofs."}},
      {std::nullopt, 1, {"Only this short one"}},
  };
  EXPECT_EQ(doc.chapters, expected);
}

TEST(MobiReaderTest, TitleFallbacks) {
  // Without an EXTH title the full name is used, then the database name with outer spaces removed
  // and the underscore kept. A database name of spaces alone gives no title at all.
  MobiBook book = bookWith([](MobiBook& b) { b.fullName = "The Full Name"; });
  EXPECT_EQ(extract(book.build()).title, "The Full Name");
  book.fullName.clear();
  book.databaseName = "  Database_Name ";
  EXPECT_EQ(extract(book.build()).title, "Database_Name");
  EXPECT_EQ(extract(book.build()).author, std::nullopt);
  book.databaseName = "   ";
  EXPECT_EQ(extract(book.build()).title, std::nullopt);
}

TEST(MobiReaderTest, WithoutAMOBIHeaderTheTextIsLatin1) {
  MobiBook book;
  book.mobiHeader = false;
  book.databaseName = "Old Book";
  // 0x93 and 0x94 tell the encodings apart: Windows-1252 would turn them into curly quotes, while
  // Latin-1 maps them to U+0093 and U+0094, which are 0xC2 0x93 and 0xC2 0x94 in UTF-8.
  book.addText("<p>Caf\xE9 au lait, \x93quoted\x94.</p>");
  const ImportedDocument doc = extract(book.build());
  EXPECT_EQ(doc.title, "Old Book");
  ASSERT_EQ(doc.chapters.size(), 1u);
  EXPECT_EQ(doc.chapters[0].paragraphs,
            std::vector<std::string>{"Caf\xC3\xA9 au lait, \xC2\x93quoted\xC2\x94."});
}

// The declared length cuts the last character in half; the rest of the book
// must still read as UTF-8 rather than turn into Latin-1.
TEST(MobiReaderTest, ACutCharacterAtTheEndDoesNotTurnTheBookIntoLatin1) {
  MobiBook book;
  // Set before the text is added, so that the record holds the plain bytes.
  book.compression = 1;
  const std::string text = "<p>Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\xC3\xA9</p>";
  book.addText(text);
  // The text has 23 bytes. Taking off 5 removes the four of the closing tag and the second byte of
  // the last é, so 18 remain and end in a lone 0xC3. That byte is dropped, and the unclosed
  // paragraph still counts.
  book.textLength = static_cast<std::uint32_t>(text.size() - 5);  // Cuts inside the last é.
  const ImportedDocument doc = extract(book.build());
  ASSERT_EQ(doc.chapters.size(), 1u);
  EXPECT_EQ(doc.chapters[0].paragraphs,
            std::vector<std::string>{"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"});
}

// A leading heading becomes the title. Otherwise up to two opening paragraphs of at most 80
// characters are joined, but one paragraph always has to remain as body: A and B alone give the
// title "A" and the text "B". A long paragraph or a heading ends the title, and later headings
// become ordinary paragraphs.
TEST(MOBIChaptersTest, PieceTitles) {
  const auto p = [](std::string t) { return HTMLBlock::paragraph(std::move(t)); };
  const auto h = [](int level, std::string t) { return HTMLBlock::heading(level, std::move(t)); };
  const std::string long81(81, 'x');
  const std::string long80(80, 'y');
  std::string accents80;  // 80 characters, 160 bytes.
  // Each round adds an e and a combining accent, two code points that show as one character. The
  // title limit must count the 80 visible characters; counting code points would give 160 and
  // refuse the title.
  for (int i = 0; i < 80; ++i) accents80 += "e\xCC\x81";
  struct Case {
    const char* what;
    std::vector<HTMLBlock> blocks;
    std::optional<Chapter> chapter;
  };
  const Case cases[] = {
      {"two short paragraphs",
       {p("Chapter One"), p("The Storm"), p("Body")},
       Chapter{"Chapter One The Storm", 1, {"Body"}}},
      {"at most two parts", {p("A"), p("B"), p("C"), p("D")}, Chapter{"A B", 1, {"C", "D"}}},
      {"one short paragraph only", {p("Alone")}, Chapter{std::nullopt, 1, {"Alone"}}},
      {"two short paragraphs only", {p("A"), p("B")}, Chapter{"A", 1, {"B"}}},
      {"81 characters first", {p(long81), p("B")}, Chapter{std::nullopt, 1, {long81, "B"}}},
      {"80 characters first", {p(long80), p("B")}, Chapter{long80, 1, {"B"}}},
      {"80 characters with marks", {p(accents80), p("B")}, Chapter{accents80, 1, {"B"}}},
      {"short then long", {p("Title"), p(long81)}, Chapter{"Title", 1, {long81}}},
      {"short then heading",
       {p("Title"), h(2, "Head"), p("Body")},
       Chapter{"Title", 1, {"Head", "Body"}}},
      {"heading first",
       {h(3, "Heading"), p("Body"), h(1, "Second"), p("More")},
       Chapter{"Heading", 1, {"Body", "Second", "More"}}},
      {"heading only", {h(1, "Heading")}, Chapter{"Heading", 1, {}}},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mobi::pieceChapter(c.blocks), c.chapter) << c.what;
}

// Splitting needs at least two page breaks. With none, headings divide the text; with one, the
// whole text becomes a single chapter and its short opening paragraphs are not made into a title.
TEST(MOBIChaptersTest, PageBreakSplitting) {
  struct Case {
    const char* what;
    std::string markup;
    std::vector<Chapter> chapters;
  };
  // A closing tag is swallowed only when nothing but white space, a no-break space included,
  // separates it from the break. After other text it stays in the next piece, where the extractor
  // drops it: "x" and "b" become title and body. A break tag that never ends is no break, so its
  // characters remain as text in the last piece.
  const Case cases[] = {
      {"no page break: blocks to chapters",
       "<h2>A</h2><p>one</p><h2>B</h2><p>two</p>",
       {{"A", 1, {"one"}}, {"B", 1, {"two"}}}},
      {"one page break: the whole text",
       "<p>Short</p><p>Next</p><mbp:pagebreak/><p>Last</p>",
       {{std::nullopt, 1, {"Short", "Next", "Last"}}}},
      {"leading page break: the empty piece gives nothing",
       "<mbp:pagebreak/><p>First</p><p>Body one</p><mbp:pagebreak/><h1>Second</h1>",
       {{"First", 1, {"Body one"}}, {"Second", 1, {}}}},
      {"upper case and a closing tag",
       "<p>a</p><MBP:PageBreak class=\"x\">\n </MBP:PAGEBREAK><p>b</p><mbp:pagebreak/><p>c</p>",
       {{std::nullopt, 1, {"a"}}, {std::nullopt, 1, {"b"}}, {std::nullopt, 1, {"c"}}}},
      {"a closing tag after a no-break space, a start tag with no end",
       "<p>a</p><mbp:pagebreak>\u00A0</mbp:pagebreak><p>b</p><mbp:pagebreak/><p>c</p><mbp:pagebreak",
       {{std::nullopt, 1, {"a"}}, {std::nullopt, 1, {"b"}}, {"c", 1, {"<mbp:pagebreak"}}}},
      {"text between the break and a later closing tag keeps the tag in the next piece",
       "<p>a</p><mbp:pagebreak/>x</mbp:pagebreak><p>b</p><mbp:pagebreak/><p>c</p>",
       {{std::nullopt, 1, {"a"}}, {"x", 1, {"b"}}, {std::nullopt, 1, {"c"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(mobi::chaptersFromMarkup(c.markup), c.chapters) << c.what;
}

}  // namespace
}  // namespace sorvan
