/*
 * Writes small PDFs into a temporary directory, or takes real ones from the test corpus, and reads
 * them through the poppler-backed document and the full PDF reader. Several tests do both on one
 * file: they open it with openPopplerDocument to pin page count, outline entries or run sizes,
 * then run PdfReader to see the chapters built from them. The refusal tests go through
 * errorReading, which turns the thrown ImportError into a value to compare. Two of the encrypted
 * cases need the qpdf command, and the rest of that test runs before it is called.
 */
#include "import/poppler_pdf_document.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/import_error.h"
#include "import/pdf_chapters.h"
#include "import/pdf_reader.h"
#include "import/tests/font_cache_leaks.h"
#include "import/tests/test_pdf_writer.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

using testing::OutlineTarget;
using testing::PdfOutlineLayout;
using testing::PdfLayout;
using testing::textPage;
using testing::writePdf;

// A page of body text long enough to pass the text-layer test.
testing::PdfPageLayout bodyPage(const std::string& heading, double headingSize = 10) {
  std::vector<std::pair<double, std::string>> lines;
  // An empty heading adds no line at all, and the default size equals the 10 pt body. Only a
  // caller that passes a clearly larger size gets a size heading: over a 10 pt body the threshold
  // is 12.5, so 16 passes.
  if (!heading.empty()) lines.emplace_back(headingSize, heading);
  for (int i = 0; i < 12; ++i) lines.emplace_back(10, "Body text of the page, line " + std::to_string(i) + ".");
  return textPage(lines);
}

// Only ImportError is caught, so an exception of another type leaves the helper and fails the test
// under its own message.
ImportError errorReading(const std::filesystem::path& file) {
  PdfReader reader(false, {});
  try {
    reader.extractDocument(file);
  } catch (const ImportError& e) {
    return e;
  }
  ADD_FAILURE() << "no error for " << file;
  // A value has to be returned after the recorded failure, because googletest's fatal assertions
  // work only in functions returning void. The detail "none" equals no error expected here, so the
  // caller's comparison fails too.
  return ImportError::fileUnreadable("none");
}

TEST(PdfPoppler, OutlineBookWithInformation) {
  testing::TempDir dir;
  PdfLayout layout;
  for (int i = 0; i < 4; ++i) layout.pages.push_back(bodyPage(""));
  layout.title = "  A Generated Book ";
  layout.author = "Test Writer";
  // The lone top item makes the reader go down to the level below, where three items stand. One of
  // them leads to its page by an action instead of a destination, and one points to a page outside
  // the document.
  layout.outline = {{"The Book", OutlineTarget::dest, 0,
                   {{"Chapter One", OutlineTarget::dest, 0, {}},
                    {"Chapter Two", OutlineTarget::goToAction, 2, {{"Section", OutlineTarget::dest, 3, {}}}},
                    {"Appendix", OutlineTarget::foreignPage, 0, {}}}}};
  const auto file = dir.write("outline.pdf", writePdf(layout));

  auto doc = openPopplerDocument(file);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->isLocked());
  EXPECT_EQ(doc->pageCount(), 4);
  std::vector<pdf::OutlineEntry> entries;
  pdf::collectOutlineEntries(*doc->outlineRoot(), entries);
  // The walk lists a parent before its children, so the order is The Book, Chapter One, Chapter
  // Two, Section, Appendix. Section therefore sits at index 3 with depth 3.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[2].label, "Chapter Two");
  EXPECT_EQ(entries[2].pageIndex, 2);
  EXPECT_EQ(entries[3].depth, 3);
  EXPECT_EQ(entries[4].pageIndex, kPageNotFound);

  PdfReader reader(false, {});
  const auto document = reader.extractDocument(file);
  EXPECT_EQ(document.title, "A Generated Book");
  EXPECT_EQ(document.author, "Test Writer");
  // Appendix has an entry but no page, so it starts no chapter. Chapter One takes pages 0 and 1,
  // and Chapter Two runs from page 2 to the end.
  ASSERT_EQ(document.chapters.size(), 2u);
  EXPECT_EQ(document.chapters[0].title, "Chapter One");
  EXPECT_EQ(document.chapters[1].title, "Chapter Two");
  EXPECT_FALSE(document.chapters[1].paragraphs.empty());
}

TEST(PdfPoppler, HeadingsBySizeAndSpacesOnlyTitle) {
  testing::TempDir dir;
  PdfLayout layout;
  layout.pages = {bodyPage("Introduction", 16), bodyPage("Getting Started", 16), bodyPage("Next Steps", 16)};
  layout.title = "   ";
  const auto file = dir.write("headings.pdf", writePdf(layout));

  auto doc = openPopplerDocument(file);
  ASSERT_TRUE(doc);
  auto page = doc->pageAttributedText(0);
  ASSERT_TRUE(page);
  ASSERT_FALSE(page->runs.empty());
  EXPECT_DOUBLE_EQ(*page->runs.front().pointSize, 16);

  PdfReader reader(false, {});
  const auto document = reader.extractDocument(file);
  // A title of spaces is trimmed to nothing and reported as absent, not as an empty string.
  EXPECT_EQ(document.title, std::nullopt);
  ASSERT_EQ(document.chapters.size(), 3u);
  EXPECT_EQ(document.chapters[1].title, "Getting Started");
  EXPECT_EQ(document.chapters[1].headingLevel, 1);
  // The twelve body lines have no blank line between them, so they join into one paragraph, and
  // the heading line is left out of it.
  ASSERT_EQ(document.chapters[1].paragraphs.size(), 1u);
  EXPECT_EQ(document.chapters[1].paragraphs[0].rfind("Body text of the page, line 0.", 0), 0u);
}

TEST(PdfPoppler, UnreadableEmptyAndProtectedFiles) {
  testing::TempDir dir;
  EXPECT_EQ(errorReading(dir.write("notes.pdf", "just some words, not a PDF")),
            ImportError::fileUnreadable("not a readable PDF"));
  // A missing file and a directory get the same refusal as a file that is no PDF.
  EXPECT_EQ(errorReading(dir.path() / "missing.pdf"), ImportError::fileUnreadable("not a readable PDF"));
  EXPECT_EQ(errorReading(dir.path()), ImportError::fileUnreadable("not a readable PDF"));

  EXPECT_EQ(errorReading(dir.write("zero.pdf", writePdf(PdfLayout{}))),
            ImportError::malformedDocument("the PDF has no pages"));

  PdfLayout plain;
  plain.pages = {bodyPage("")};
  const auto source = dir.write("plain.pdf", writePdf(plain));
  const auto locked = dir.path() / "locked.pdf";
  // The arguments before the separator are the user password, the owner password and the key
  // length. The quotes keep a path with spaces in one piece.
  const std::string command = "qpdf --encrypt user-pw owner-pw 256 -- '" + source.string() + "' '" +
                              locked.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "qpdf is not installed";
  EXPECT_EQ(errorReading(locked), ImportError::fileUnreadable("the PDF is password-protected"));

  // Encrypted with an empty user password: it opens without asking.
  const auto open = dir.path() / "owner-only.pdf";
  const std::string ownerOnly = "qpdf --encrypt '' owner-pw 256 -- '" + source.string() + "' '" +
                                open.string() + "' 2>/dev/null";
  // The first qpdf call has succeeded by now, so a failure here counts as an error and does not
  // skip the test.
  ASSERT_EQ(std::system(ownerOnly.c_str()), 0);
  PdfReader reader(false, {});
  EXPECT_EQ(reader.extractDocument(open).chapters.size(), 1u);
}

// A page whose content stream draws one line again and again (8 MB of
// operators here; the same content deflated is a file of a few dozen
// kilobytes) is refused after its first 500,000 characters, before its text
// is extracted. bench/pdf measures the 64 MB one.
TEST(PdfPoppler, ContentBombIsRefusedAtTheGlyphLimit) {
  testing::TempDir dir;
  const std::string line = "BT /F1 12 Tf 72 700 Td (Sixty characters of text, drawn again and again.) Tj ET\n";
  PdfLayout bomb;
  bomb.pages = {bodyPage("")};
  std::string& ops = bomb.pages[0].extraOperators;
  // Each repetition takes 80 bytes and draws 48 characters. The 8,388,608 bytes thus hold 104,857
  // of them, about five million characters, ten times the limit.
  ops.reserve(8u << 20);
  while (ops.size() + line.size() <= (8u << 20)) ops += line;
  EXPECT_EQ(errorReading(dir.write("bomb.pdf", writePdf(bomb))),
            ImportError::malformedDocument("page 1 of the PDF draws more text than the limit of 500,000 characters"));
}

// Text extraction reads a marked-content ActualText in place of what its span
// draws, so its characters count as drawn: a page that draws one letter in
// place of 600,000 is refused unread, and one that stands in a few for it is read.
TEST(PdfPoppler, ActualTextCountsAtTheGlyphLimit) {
  testing::TempDir dir;
  const auto spanPage = [](std::size_t letters) {
    PdfLayout layout;
    layout.pages = {bodyPage("")};
    layout.pages[0].extraOperators = "/Span << /ActualText (" + std::string(letters, 'w') +
                                     ") >> BDC BT /F1 12 Tf 72 100 Td (x) Tj ET EMC\n";
    return writePdf(layout);
  };
  EXPECT_EQ(errorReading(dir.write("flood.pdf", spanPage(600'000))),
            ImportError::malformedDocument("page 1 of the PDF draws more text than the limit of 500,000 characters"));
  PdfReader reader(false, {});
  const auto read = reader.extractDocument(dir.write("span.pdf", spanPage(5)));
  ASSERT_EQ(read.chapters.size(), 1u);
  // The span is drawn near the foot of the page, below the body text, so its replacement is looked
  // for in the last paragraph.
  EXPECT_NE(read.chapters[0].paragraphs.back().find("wwwww"), std::string::npos);
}

TEST(PdfPoppler, CyclicOutlineEndsAtTheDepthLimit) {
  testing::TempDir dir;
  PdfLayout layout;
  layout.pages = {bodyPage(""), bodyPage("")};
  PdfOutlineLayout loop{"Loop", OutlineTarget::dest, 0, {}};
  loop.selfCycle = true;
  layout.outline = {loop, {"Second", OutlineTarget::dest, 1, {}}};
  const auto file = dir.write("cycle.pdf", writePdf(layout));
  auto doc = openPopplerDocument(file);
  ASSERT_TRUE(doc);
  std::vector<pdf::OutlineEntry> entries;
  pdf::collectOutlineEntries(*doc->outlineRoot(), entries);
  // The bound leaves room for one Loop entry at each level down to the limit, plus the entry for
  // Second.
  EXPECT_LE(entries.size(), static_cast<std::size_t>(kMaxOutlineDepth) + 1);
  PdfReader reader(false, {});
  // The top level already has two items on different pages, so the chapters come from there and
  // the repeats below add none.
  EXPECT_EQ(reader.extractDocument(file).chapters.size(), 2u);
}

TEST(PdfPoppler, RendersAPageInGrey) {
  testing::TempDir dir;
  PdfLayout layout;
  layout.pages = {textPage({{36, "HELLO"}})};
  const auto file = dir.write("hello.pdf", writePdf(layout));
  auto doc = openPopplerDocument(file);
  ASSERT_TRUE(doc);
  auto image = ocr::renderPage(*doc, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1700);
  EXPECT_EQ(image->height, 2200);
  std::size_t dark = 0, white = 0;
  for (auto pixel : image->pixels) {
    dark += pixel < 128 ? 1 : 0;
    white += pixel == 255 ? 1 : 0;
  }
  EXPECT_GT(dark, 1000u);
  // With one value per pixel, 1700 by 2200 gives 3,740,000, of which more than 3,366,000 must be
  // pure white. The lower bound on dark pixels rules out a blank image, and the greys of smoothed
  // edges may fall in neither count.
  EXPECT_GT(white, image->pixels.size() * 9 / 10);
  // The document has one page, so index 1 lies past its end and yields no image.
  EXPECT_FALSE(ocr::renderPage(*doc, 1));
}

std::filesystem::path corpus(const std::string& name) { return testing::testDataDir() / "corpora" / name; }

TEST(PdfCorpora, OutlineBook) {
  PdfReader reader(false, {});
  const auto document = reader.extractDocument(corpus("23_pdf-outline_debian-history-en.pdf"));
  EXPECT_EQ(document.title, "A Brief History of Debian");
  ASSERT_GE(document.chapters.size(), 5u);
  for (const auto& chapter : document.chapters) EXPECT_EQ(chapter.headingLevel, 1);
  bool introduction = false;
  for (const auto& chapter : document.chapters) {
    // Pages before the first outline item can form a chapter without a title, so the title is
    // tested before it is read.
    if (chapter.title && chapter.title->find("Introduction") != std::string::npos) introduction = true;
  }
  EXPECT_TRUE(introduction);
  // The outline leads through named destinations; each chapter starts on its page.
  for (const auto& chapter : document.chapters) {
    if (chapter.title == "Leadership") {
      ASSERT_FALSE(chapter.paragraphs.empty());
      EXPECT_NE(chapter.paragraphs[0].find("Chapter 2 Leadership"), std::string::npos);
    }
  }
}

TEST(PdfCorpora, HeadingsBySize) {
  const auto file = corpus("25_pdf-nooutline-sizeheadings_fhs-3.0.pdf");
  auto doc = openPopplerDocument(file);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->outlineRoot());
  // Page 10 opens with the chapter title in 24.88 pt over 10 pt body text.
  auto page = doc->pageAttributedText(9);
  ASSERT_TRUE(page);
  ASSERT_FALSE(page->runs.empty());
  EXPECT_EQ(page->text.rfind("Chapter 3. The Root Filesystem\n", 0), 0u);
  EXPECT_NEAR(*page->runs[0].pointSize, 24.88, 0.01);
  // The title has 30 UTF-16 units, and the run also covers the line feed after it.
  EXPECT_EQ(page->runs[0].length16, 31u);
  // The book sets about 250 heading lines among some 1,750 lines, more than
  // one per 20 lines, so size headings are declined: one untitled chapter.
  EXPECT_FALSE(pdf::chaptersFromHeadings(*doc));
  PdfReader reader(false, {});
  const auto document = reader.extractDocument(file);
  ASSERT_EQ(document.chapters.size(), 1u);
  EXPECT_EQ(document.chapters[0].title, std::nullopt);
  EXPECT_EQ(document.chapters[0].headingLevel, std::nullopt);
  EXPECT_GE(document.chapters[0].paragraphs.size(), 40u);
}

TEST(PdfCorpora, ScannedNeedsRecognitionAndEncryptedIsRefused) {
  // This file opens and has pages, but it gets an error of its own, distinct from those for
  // unreadable and malformed files.
  EXPECT_EQ(errorReading(corpus("27_pdf-scanned-jpeg_debian-history-p7-12.pdf")),
            ImportError::scannedPDFNeedsOCR());
  EXPECT_EQ(errorReading(corpus("30_pdf-encrypted-userpw-aes256_debian-history.pdf")),
            ImportError::fileUnreadable("the PDF is password-protected"));
}

}  // namespace
}  // namespace sorvan
