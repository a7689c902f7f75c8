/*
 * Runs whole EPUB imports, from a file on disk to an ImportedDocument, and checks both the
 * chapters that come out and the errors that end an import. Built archives are written to a
 * temporary directory and read by a new EpubReader. Faults in the book's structure or size arrive
 * as ImportError, whereas a damaged entry arrives as ZipError. The last test imports complete
 * books and compares their text with that of another tool.
 */
#include "import/epub_reader.h"

#include <gtest/gtest.h>

#include "core/import_error.h"
#include "import/tests/epub_builder.h"

namespace sorvan {
namespace {

using namespace testing;

// The 1 is the heading level expected of the chapters in these tests, whatever heading they came
// from.
Chapter ch(std::optional<std::string> title, std::vector<std::string> paragraphs) {
  return Chapter{std::move(title), 1, std::move(paragraphs)};
}

class EpubReaderTest : public ::testing::Test {
 protected:
  ImportedDocument extract(const EpubBuilder& builder, ZipLimits limits = ZipLimits()) {
    return EpubReader(limits).extractDocument(builder.writeTo(dir_));
  }
  std::filesystem::path write(const std::string& bytes) { return dir_.write("book.epub", bytes); }

  // GoogleTest builds a new fixture object for each test, so tests share no files through this
  // directory.
  TempDir dir_;
};

// Nine spine references give six chapters. The cover has no text but a contents title, so it stays
// as an empty chapter, while blank.xhtml has neither and vanishes. The SVG, the DTBook file, the
// id missing from the manifest and the file missing from the archive are passed over without an
// error. In one.xhtml the single h1 differs from the contents title and becomes a paragraph. In
// two.xhtml, which has no contents title, two h2 split the text after an untitled "Pre".
TEST_F(EpubReaderTest, ChaptersFromSpineAndTableOfContents) {
  auto builder =
      book("<dc:title>The Book</dc:title><dc:creator>A. Writer</dc:creator>",
           item("ncx", "toc.ncx", "application/x-dtbncx+xml") + item("cover", "cover.xhtml") +
               item("c1", "Text/one.xhtml") + item("c2", "Text/two.xhtml", "text/html") +
               item("c3", "Text/three.xhtml") + item("img", "pic.svg", "image/svg+xml") +
               item("dtb", "d.xml", "application/x-dtbook+xml") + item("gone", "missing.xhtml") +
               item("blank", "blank.xhtml"),
           itemref("cover") + itemref("c1") + itemref("img") + itemref("dtb") + itemref("nowhere") +
               itemref("gone") + itemref("c2") + itemref("c3") + itemref("blank"),
           " toc=\"ncx\"");
  builder
      .add("OEBPS/toc.ncx", ncxXML({{"Text/one.xhtml", "Chapter One"}, {"cover.xhtml", "Cover"}}))
      .add("OEBPS/cover.xhtml", xhtml("<div><img src=\"c.jpg\" alt=\"\"/></div>"))
      .add("OEBPS/Text/one.xhtml", xhtml("<h1>One</h1><p>First.</p><h2>Part</h2><p>Second.</p>"))
      .add("OEBPS/Text/two.xhtml", xhtml("<p>Pre</p><h2>A</h2><p>a</p><h2>B</h2><p>b</p>"))
      .add("OEBPS/Text/three.xhtml", xhtml("<p>Loose text</p>"))
      .add("OEBPS/pic.svg", "<svg><text>not read</text></svg>")
      .add("OEBPS/d.xml", "<dtbook><p>not read</p></dtbook>")
      .add("OEBPS/blank.xhtml", xhtml(""));
  ImportedDocument document = extract(builder);
  EXPECT_EQ(document.title, "The Book");
  EXPECT_EQ(document.author, "A. Writer");
  EXPECT_EQ(document.sourceFormat, DocumentFormat::epub);
  EXPECT_EQ(document.chapters,
            (std::vector<Chapter>{ch("Cover", {}),
                                  ch("Chapter One", {"One", "First.", "Part", "Second."}),
                                  ch(std::nullopt, {"Pre"}), ch("A", {"a"}), ch("B", {"b"}),
                                  ch(std::nullopt, {"Loose text"})}));
}

TEST_F(EpubReaderTest, NoTitleOrAuthorFromTheFileName) {
  auto document = extract(
      book("", item("c", "c.xhtml"), itemref("c")).add("OEBPS/c.xhtml", xhtml("<p>text</p>")));
  EXPECT_FALSE(document.title);
  EXPECT_FALSE(document.author);
  EXPECT_EQ(document.chapters, (std::vector<Chapter>{ch(std::nullopt, {"text"})}));
}

// Every failure of a whole import, by the error's payload.
TEST_F(EpubReaderTest, Failures) {
  // A document without text and a document missing from the archive are both passed over, so the
  // import fails only once the whole spine has yielded nothing. The container failure shows that
  // errors of the package stage arrive with their payload unchanged.
  const std::pair<EpubBuilder, std::string> cases[] = {
      {book("", item("c", "c.xhtml") + item("d", "d.xhtml"), itemref("c") + itemref("d"))
           .add("OEBPS/c.xhtml", xhtml(" "))
           .add("OEBPS/d.xhtml", xhtml("<div><img src=\"x.png\"/></div>")),
       "no readable text content found in spine"},
      {book("", item("c", "c.xhtml"), itemref("c")), "no readable text content found in spine"},
      {EpubBuilder().add("mimetype", "application/epub+zip"),
       "missing or invalid META-INF/container.xml"},
  };
  for (const auto& [builder, detail] : cases) {
    try {
      extract(builder);
      ADD_FAILURE() << "no failure for " << detail;
    } catch (const ImportError& error) {
      EXPECT_EQ(error.kind(), ImportError::Kind::malformedDocument);
      EXPECT_EQ(error.payload(), detail);
      EXPECT_EQ(error.what(), "The document appears to be damaged or malformed: " + detail);
    }
  }
}

TEST_F(EpubReaderTest, NotAZipArchive) {
  // The second input is a file of zero length, which has to fail in the same way as one that holds
  // other data.
  for (const std::string& bytes : {std::string("plain text, not an archive"), std::string()}) {
    try {
      EpubReader().extractDocument(write(bytes));
      ADD_FAILURE() << "no failure";
    } catch (const ImportError& error) {
      EXPECT_EQ(error.kind(), ImportError::Kind::fileUnreadable);
      // The text between the parentheses varies with the cause, so just the frame around it is
      // compared.
      EXPECT_TRUE(error.payload().starts_with("not a readable EPUB/zip archive (")) << error.what();
      EXPECT_TRUE(error.payload().ends_with(")")) << error.what();
    }
  }
  EXPECT_THROW(EpubReader().extractDocument(dir_.path() / "missing.epub"), ImportError);
}

// One flipped byte in a stored content document: libzip's CRC check fails and
// its error reaches the caller unchanged, not wrapped in an import error.
TEST_F(EpubReaderTest, DamagedEntryFailsWithTheArchiveError) {
  // The entry is added without the deflate flag because the marker has to appear literally in the
  // archive's bytes for the flip to find it.
  std::string bytes = book("", item("c", "c.xhtml"), itemref("c"))
                          .add("OEBPS/c.xhtml", xhtml("<p>UNIQUEMARKER text</p>"))
                          .bytes();
  EpubBuilder::flipByteOf(bytes, "UNIQUEMARKER");
  try {
    EpubReader().extractDocument(write(bytes));
    ADD_FAILURE() << "no failure";
  } catch (const ZipError& error) {
    // An ImportError would not be caught here and would fail the test. The message has to name the
    // damaged entry, so that the user can tell which file of the book is broken.
    EXPECT_NE(std::string(error.what()).find("OEBPS/c.xhtml"), std::string::npos) << error.what();
    EXPECT_NE(error.reason().find("CRC"), std::string::npos) << error.reason();
  }
}

// A small deflated entry that expands past the cap (a zip bomb in miniature)
// fails on its declared size; many entries under the cap fail on the total.
TEST_F(EpubReaderTest, SizeCaps) {
  // The first number caps one entry at 64 KB, the second caps the entries together at 256 KB. The
  // bomb's 100 KB paragraph passes the first cap on its own.
  ZipLimits limits{64 * 1024, 256 * 1024};
  std::string big = xhtml("<p>" + std::string(100 * 1024, 'x') + "</p>");
  auto bomb = book("", item("c", "c.xhtml"), itemref("c")).add("OEBPS/c.xhtml", big, true);
  std::string manifest, spine;
  auto many = book("", "", "");
  // Eight documents of 40 KB each stay under the entry cap, but together they hold 320 KB and pass
  // the total of 256 KB.
  for (int i = 0; i < 8; ++i) {
    manifest += item("c" + std::to_string(i), std::to_string(i) + ".xhtml");
    spine += itemref("c" + std::to_string(i));
  }
  many = book("", manifest, spine);
  for (int i = 0; i < 8; ++i) {
    many.add("OEBPS/" + std::to_string(i) + ".xhtml",
             xhtml("<p>" + std::string(40 * 1024, 'y') + "</p>"));
  }
  // Each cap names itself: the one entry, or all entries together.
  const std::pair<const EpubBuilder*, std::string> cases[] = {
      {&bomb, "archive entry too large"},
      {&many, "the archive's entries together are larger than the limit of 256 KB"}};
  for (const auto& [builder, sentence] : cases) {
    try {
      extract(*builder, limits);
      ADD_FAILURE() << "no failure";
    } catch (const ImportError& error) {
      EXPECT_EQ(error, ImportError::malformedDocument(sentence));
    }
  }
  EXPECT_NO_THROW(extract(bomb));  // the default caps allow it
}

// A spine that lists one document 10,001 times gives more chapters than any
// book has; the reader stops at the limit instead of reading on. Text and
// paragraphs past their limits stop the same way, at the document that
// passes them.
TEST_F(EpubReaderTest, ChapterAndCharacterLimits) {
  std::string spine;
  // Counting from 0 to 10,000 inclusive gives 10,001 references, one past the default limit, all
  // to the same manifest item.
  for (int i = 0; i <= 10'000; ++i) spine += itemref("c");
  auto chapters = book("", item("c", "c.xhtml"), spine).add("OEBPS/c.xhtml", xhtml("<p>One more chapter.</p>"));
  // Each document has one paragraph of 600 characters. The first fits a limit of 1,000, and the
  // second brings the sum to 1,200. Likewise the second paragraph is the one that passes a limit
  // of 1.
  auto text = book("", item("a", "a.xhtml") + item("b", "b.xhtml"), itemref("a") + itemref("b"))
                  .add("OEBPS/a.xhtml", xhtml("<p>" + std::string(600, 'a') + "</p>"))
                  .add("OEBPS/b.xhtml", xhtml("<p>" + std::string(600, 'b') + "</p>"));
  DocumentLimits small;
  small.maxCharacters = 1000;
  DocumentLimits fewParagraphs;
  fewParagraphs.maxParagraphs = 1;
  struct Case {
    const EpubBuilder* builder;
    DocumentLimits limits;
    std::string sentence;
  };
  const Case cases[] = {
      {&chapters, DocumentLimits(), "the book has more chapters than the limit of 10,000"},
      {&text, small, "the text is longer than the limit of 1,000 characters"},
      // Counted across the spine: each document alone is within the limit.
      {&text, fewParagraphs, "the book has more paragraphs than the limit of 1"},
  };
  for (const Case& c : cases) {
    try {
      EpubReader(ZipLimits(), c.limits).extractDocument(c.builder->writeTo(dir_));
      ADD_FAILURE() << c.sentence << ": no failure";
    } catch (const ImportError& error) {
      EXPECT_EQ(error, ImportError::malformedDocument(c.sentence));
    }
  }
  // A text of exactly the limit is accepted. The count of 1,200 also shows that no separators
  // between paragraphs or chapters are added to it.
  small.maxCharacters = 1200;
  EXPECT_EQ(EpubReader(ZipLimits(), small).extractDocument(text.writeTo(dir_)).characterCount(), 1200);
}

TEST_F(EpubReaderTest, HostileContentDocuments) {
  std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE html [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<html><body><p>before &e; after</p></body></html>";
  auto document = extract(book("", item("c", "c.xhtml"), itemref("c")).add("OEBPS/c.xhtml", xxe));
  // Lines of the password file begin with "root:" on common systems, so its absence shows that the
  // external entity was not loaded.
  EXPECT_EQ(document.fullText().find("root:"), std::string::npos);
}

// --- Real books -------------------------------------------------------------

// Bytes that are not ASCII white space: a rough measure of text coverage that
// ignores how tools lay out lines.
std::size_t visibleBytes(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (c != ' ' && c != '\n' && c != '\t' && c != '\r') ? 1 : 0;
  return n;
}

struct RealBook {
  const char* file;
  const char* reference;  // text extracted by another tool, in corpora/reference
  const char* title;
  std::size_t minChapters;
  // Phrases from the book's text that must appear.
  std::vector<std::string> phrases;
};

TEST(EpubRealBooksTest, ImportWithChapters) {
  const RealBook books[] = {
      {"01_epub2-ncx_war-of-the-worlds.epub",
       "01_epub2-ncx_war-of-the-worlds.pandoc.txt",
       "The War of the Worlds",
       25,
       {"No one would have believed", "The Eve of the War"}},
      {"03_epub3-nav+ncx_debian-policy.epub",
       "03_epub3-nav+ncx_debian-policy.pandoc.txt",
       "Debian Policy Manual",
       10,
       {"Debian Policy Manual", "Upgrading checklist"}},
      {"05_epub2-ncx_debian-history-en.epub",
       "05_epub2-ncx_debian-history-en.pandoc.txt",
       "A Brief History of Debian",
       20,
       {"The Debian Project was officially founded by Ian Murdock"}},
  };
  for (const auto& book : books) {
    auto path = testDataDir() / "corpora" / book.file;
    ImportedDocument document = EpubReader().extractDocument(path);
    EXPECT_GE(document.chapters.size(), book.minChapters) << book.file;
    EXPECT_EQ(document.title, book.title) << book.file;
    std::string text = document.fullText();
    for (const auto& phrase : book.phrases) {
      EXPECT_NE(text.find(phrase), std::string::npos) << book.file << ": " << phrase;
    }
    std::string reference = readFile(testDataDir() / "corpora" / "reference" / book.reference);
    // The cast keeps the division from being done in integers, which would cut the ratio to a
    // whole number. An empty reference gives infinity or NaN, and neither passes both bounds
    // below.
    double coverage = static_cast<double>(visibleBytes(text)) / visibleBytes(reference);
    // The lower bound catches lost text and the upper one catches repeated or stray text. For a
    // reference of 1,000 bytes, 901 to 1,099 pass.
    EXPECT_GT(coverage, 0.9) << book.file;
    EXPECT_LT(coverage, 1.1) << book.file;
  }
}

}  // namespace
}  // namespace sorvan
