/*
 * Runs PdfReader::extractDocument on fake documents whose texts, outline, glyph counts and stops
 * are set by each test, so the results rest on no real PDF. The fakes also record the calls made
 * on them, and the tests use those records to check what the reader left unread as well as what it
 * returned. Failures are compared as whole ImportError values, mostly through errorOf, while a
 * stop must surface as Cancelled. Tests of recognition pass true as the reader's first argument
 * and a recognizer factory as its last.
 */
#include "import/pdf_reader.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/import_error.h"
#include "import/tests/fake_pdf_document.h"

namespace sorvan {
namespace {

using testing::FakePdfDocument;
using testing::outlineItem;
using testing::outlineRootOf;
using testing::ScriptedRecognizer;
using testing::sizedLines;

// A recogniser that reads "recognised page N ..." with enough text per page.
TextRecognizerFactory wordyRecognizer() {
  return [] {
    return std::make_unique<ScriptedRecognizer>([](int call) {
      // The two pieces of one call come out joined by a space as a single paragraph, which the
      // paragraph counts below rely on. The number passed in starts at 0, so the second page reads
      // "recognised page 1 ...".
      return std::vector<RecognizedPiece>{
          {0.9, 0.1, "recognised page " + std::to_string(call)},
          {0.5, 0.1, "with a second line of recognised words"}};
    });
  };
}

// Recognition runs and succeeds here but yields no pieces, which is a different case from
// recognition being switched off.
TextRecognizerFactory silentRecognizer() {
  return [] {
    return std::make_unique<ScriptedRecognizer>([](int) { return std::vector<RecognizedPiece>{}; });
  };
}

// Catches ImportError alone; an exception of another type passes through to the test.
ImportError errorOf(PdfReader& reader, const PdfDocument& doc) {
  try {
    reader.extractDocument(doc);
  } catch (const ImportError& e) {
    return e;
  }
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and a placeholder error lets the caller's comparison finish.
  ADD_FAILURE() << "no error";
  return ImportError::fileUnreadable("none");
}

// Each page is one unbroken run of letters, so a page with text gives one paragraph: 10 pages of
// 20 make 200 characters and 10 paragraphs. With 0 characters the pages exist but hold no text,
// which is the starting point of the recognition tests.
FakePdfDocument textDocument(std::size_t pages, std::size_t charactersPerPage) {
  FakePdfDocument doc;
  for (std::size_t i = 0; i < pages; ++i) doc.texts.push_back(std::string(charactersPerPage, 'a'));
  return doc;
}

TEST(PdfReader, RefusesLockedEmptyAndUnreadable) {
  PdfReader reader(false, {});
  FakePdfDocument locked;
  locked.locked = true;
  EXPECT_EQ(errorOf(reader, locked), ImportError::fileUnreadable("the PDF is password-protected"));
  EXPECT_EQ(errorOf(reader, FakePdfDocument{}), ImportError::malformedDocument("the PDF has no pages"));

  // The opener passed as fourth argument ignores the path and returns null, so the test does not
  // depend on what the disk holds.
  PdfReader unopened(false, {}, {}, [](const std::filesystem::path&) { return nullptr; });
  try {
    unopened.extractDocument(std::filesystem::path("/nowhere.pdf"));
    ADD_FAILURE() << "no error";
  } catch (const ImportError& e) {
    EXPECT_EQ(e, ImportError::fileUnreadable("not a readable PDF"));
  }
}

TEST(PdfReader, ThinTextLayerNeedsRecognitionBeforeAnyChapterWork) {
  PdfReader reader(false, {});
  auto thin = textDocument(10, 19);
  // Nine pages of 19 and one of 28 make 171 + 28 = 199, one short of the 200 characters that the
  // second document below has on as many pages.
  thin.texts[0] = std::string(28, 'a');  // 199 characters in all
  // The outline is there to be ignored: a call count of 0 shows that the text check comes before
  // the chapter sources are consulted.
  thin.outline = outlineRootOf({outlineItem("A", 0), outlineItem("B", 1)});
  EXPECT_EQ(errorOf(reader, thin), ImportError::scannedPDFNeedsOCR());
  EXPECT_EQ(thin.outlineCalls, 0);
  EXPECT_EQ(thin.attributedCalls, 0);

  auto enough = textDocument(10, 20);
  auto document = reader.extractDocument(enough);
  EXPECT_EQ(document.sourceFormat, DocumentFormat::pdf);
  ASSERT_EQ(document.chapters.size(), 1u);
  EXPECT_EQ(document.chapters[0].title, std::nullopt);
  EXPECT_EQ(document.chapters[0].headingLevel, std::nullopt);
  EXPECT_EQ(document.chapters[0].paragraphs.size(), 10u);
}

TEST(PdfReader, TitleAndAuthorAreTrimmed) {
  PdfReader reader(false, {});
  auto doc = textDocument(1, 300);
  // A title of nothing but whitespace must come back as absent, not as an empty string.
  doc.title = "  \n ";
  doc.author = " Ada Lovelace\n";
  auto document = reader.extractDocument(doc);
  EXPECT_EQ(document.title, std::nullopt);
  EXPECT_EQ(document.author, "Ada Lovelace");
}

TEST(PdfReader, OutlineFirstThenHeadingsThenOneChapter) {
  PdfReader reader(false, {});
  auto doc = textDocument(3, 100);
  std::vector<std::pair<double, std::string>> lines{{18, "Heading A"}};
  // Thirty lines at size 10 make that the usual size of the text, so the two lines at 18 stand out
  // as headings. Both are on the first page and still start a chapter each.
  for (int i = 0; i < 30; ++i) lines.emplace_back(10, "body");
  lines.emplace_back(18, "Heading B");
  doc.attributed = {sizedLines(lines), std::nullopt, std::nullopt};
  doc.outline = outlineRootOf({outlineItem("One", 0), outlineItem("Two", 1)});
  auto outlined = reader.extractDocument(doc);
  ASSERT_EQ(outlined.chapters.size(), 2u);
  EXPECT_EQ(outlined.chapters[0].title, "One");
  EXPECT_EQ(doc.attributedCalls, 0);

  // The same document without its outline now falls back to the headings that were passed over
  // above.
  doc.outline.reset();
  auto headed = reader.extractDocument(doc);
  ASSERT_EQ(headed.chapters.size(), 2u);
  EXPECT_EQ(headed.chapters[0].title, "Heading A");
}

TEST(PdfReader, RecognisedTextWithOutlineButNeverHeadings) {
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  PdfReader reader(true, [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); }, {},
                     {}, wordyRecognizer());
  auto doc = textDocument(3, 0);
  doc.title = "Scanned";
  auto document = reader.extractDocument(doc);
  // No outline was set, yet the sized lines are not asked for: recognised text goes straight to a
  // single chapter.
  EXPECT_EQ(doc.attributedCalls, 0);
  EXPECT_EQ(document.title, "Scanned");
  ASSERT_EQ(document.chapters.size(), 1u);
  EXPECT_EQ(document.chapters[0].paragraphs.size(), 3u);
  EXPECT_EQ(document.chapters[0].paragraphs[1], "recognised page 1 with a second line of recognised words");
  EXPECT_EQ(progress.size(), 3u);

  // The second item starts at page index 1 and runs to the end of the document, so "Rest" holds
  // the paragraphs of pages 1 and 2.
  doc.outline = outlineRootOf({outlineItem("First", 0), outlineItem("Rest", 1)});
  document = reader.extractDocument(doc);
  ASSERT_EQ(document.chapters.size(), 2u);
  EXPECT_EQ(document.chapters[1].title, "Rest");
  EXPECT_EQ(document.chapters[1].paragraphs.size(), 2u);
}

TEST(PdfReader, BlankRecognitionFindsNoText) {
  PdfReader reader(true, {}, {}, {}, silentRecognizer());
  EXPECT_EQ(errorOf(reader, textDocument(2, 0)), ImportError::ocrFoundNoText());
}

TEST(PdfReader, CancellationPassesThroughUnchanged) {
  std::stop_source source;
  source.request_stop();
  PdfReader reader(true, {}, source.get_token(), {}, wordyRecognizer());
  auto doc = textDocument(2, 0);
  EXPECT_THROW(reader.extractDocument(doc), Cancelled);
}

// Each page's content is measured before its text is read; a page or a
// document past the limits is refused there, and its text is never read.
TEST(PdfReader, WorkAndTextLimitsRefuseThePageUnread) {
  PdfWorkLimits limits;
  limits.maxPageGlyphs = 600;
  limits.maxDocumentGlyphs = 1000;
  DocumentLimits text;
  text.maxCharacters = 500;
  using Stop = PdfPageWork::Stop;
  struct Case {
    std::vector<std::int64_t> glyphs;
    std::optional<std::pair<std::int64_t, Stop>> stopOn;
    std::string sentence;
    std::size_t textsRead;
  };
  // Row one: page 1 is read, then 601 glyphs exceed 600. Row two: 500 + 500 just meets the limit
  // of 1,000 and the third page passes it, so two texts are read. Row three: the stop at index 0
  // is reported as page 1. Row four: the glyph counts pass, and the characters read go 200, 400,
  // 600, exceeding 500 only once the third text is read.
  const Case cases[] = {
      {{100, 601}, {}, "page 2 of the PDF draws more text than the limit of 600 characters", 1},
      {{500, 500, 500}, {}, "the PDF draws more text than the limit of 1,000 characters", 2},
      {{}, {{0, Stop::time}}, "reading page 1 of the PDF takes longer than the limit of 10 seconds", 0},
      {{}, {}, "the text is longer than the limit of 500 characters", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    FakePdfDocument doc = textDocument(3, 200);
    doc.glyphs = c.glyphs;
    doc.stopOn = c.stopOn;
    PdfReader reader(false, {});
    reader.workLimits = limits;
    reader.documentLimits = text;
    EXPECT_EQ(errorOf(reader, doc), ImportError::malformedDocument(c.sentence));
    EXPECT_EQ(doc.textsRead.size(), c.textsRead);
  }
  // A stop requested while a page is measured ends the import as cancelled.
  FakePdfDocument doc = textDocument(3, 200);
  doc.stopOn = {{1, Stop::cancelled}};
  PdfReader reader(false, {});
  EXPECT_THROW(reader.extractDocument(doc), Cancelled);
  // Page 0 was measured normally and page 1 met the stop; page 2 must not be measured at all.
  EXPECT_EQ(doc.measured, (std::vector<std::int64_t>{0, 1}));
}

// Each page is split into paragraphs, and they are counted, as soon as its
// text is read: a document past the paragraph limit is refused at the page
// that passes it, and the pages after it are never read. The text layer and
// recognised text are counted alike.
TEST(PdfReader, ParagraphsAreCountedAsEachPageIsSplit) {
  DocumentLimits sevenParagraphs;
  sevenParagraphs.maxParagraphs = 7;
  // Blank lines separate paragraphs, and the run of four newlines must not count as an extra,
  // empty one.
  const std::string threeParagraphs = "first paragraph of the page\n\nsecond one\n\n\n\nthird one " +
                                      std::string(120, 'a');
  FakePdfDocument doc;
  doc.texts.assign(5, threeParagraphs);
  PdfReader reader(false, {});
  reader.documentLimits = sevenParagraphs;
  EXPECT_EQ(errorOf(reader, doc), ImportError::malformedDocument("the book has more paragraphs than the limit of 7"));
  // The count goes 3, 6, 9, so the limit of 7 is passed at page index 2 and pages 3 and 4 stay
  // unread.
  EXPECT_EQ(doc.textsRead, (std::vector<std::int64_t>{0, 1, 2}));

  doc.texts.resize(2);
  // The reader that has just refused a document accepts this one with 6 paragraphs, so the count
  // starts again for each document.
  EXPECT_EQ(reader.extractDocument(doc).chapters.at(0).paragraphs.size(), 6u);

  // Recognition reads "recognised page N" and a second line on each page: one
  // paragraph a page.
  PdfReader recognising(true, {}, {}, {}, wordyRecognizer());
  recognising.documentLimits = sevenParagraphs;
  // Seven paragraphs meet the limit exactly and are accepted; the eighth is refused.
  EXPECT_EQ(recognising.extractDocument(textDocument(7, 0)).chapters.at(0).paragraphs.size(), 7u);
  EXPECT_EQ(errorOf(recognising, textDocument(8, 0)),
            ImportError::malformedDocument("the book has more paragraphs than the limit of 7"));
}

// A stop requested once a page's text is read is noticed while that page is
// split, before any later page is read.
TEST(PdfReader, AStopEndsTheSplitOfAPage) {
  struct StoppingDocument : FakePdfDocument {
    std::stop_source* stop = nullptr;
    std::optional<std::string> pageText(std::int64_t i) const override {
      // The stop is requested before the text is returned, so the reader already has page 0 in
      // hand when it can first notice it.
      stop->request_stop();
      return FakePdfDocument::pageText(i);
    }
  };
  std::stop_source stop;
  StoppingDocument doc;
  doc.stop = &stop;
  doc.texts.assign(3, std::string(300, 'a'));
  PdfReader reader(false, {}, stop.get_token());
  EXPECT_THROW(reader.extractDocument(doc), Cancelled);
  EXPECT_EQ(doc.textsRead, (std::vector<std::int64_t>{0}));
}

}  // namespace
}  // namespace sorvan
