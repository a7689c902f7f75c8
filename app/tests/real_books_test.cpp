// The processing chain over real files: an EPUB from the corpora, a small
// generated PDF with a text layer, and a tiny image-only PDF that needs text
// recognition (one small page, so recognition stays fast).
#include "app/tests/app_test_support.h"

#include "core/import_error.h"
#include "import/poppler_pdf_document.h"
#include "import/tesseract_recognizer.h"
#include "import/tests/font_cache_leaks.h"
#include "import/tests/test_pdf_writer.h"

namespace sorvan {
namespace {

using testing::AppStateFixture;
using testing::waitFor;

// Finds out by building a recognizer and throwing it away. Only TextRecognitionUnavailable counts
// as a "no"; any other exception passes through and fails the calling test instead of skipping it.
bool recognitionAvailable() {
  try {
    makeTesseractRecognizer();
    return true;
  } catch (const TextRecognitionUnavailable&) {
    return false;
  }
}

// A small page of large text, drawn to grey pixels and stored as the only
// content of a one-page PDF.
std::string scannedPdf(const testing::TempDir& dir) {
  // Works in two passes: the lines are first written as an ordinary text PDF, then that page is
  // rendered and its pixels become the picture in a second PDF.
  testing::PdfPageLayout page;
  page.width = 360;
  page.height = 140;
  page.lines = {{20, 90, 28, "HELLO WORLD 2024"}, {20, 45, 20, "Recognition reads this page."}};
  testing::PdfLayout text;
  text.pages = {page};
  // The text PDF has to exist on disk because it is opened by path, so source.pdf stays behind in
  // `dir`; the scanned PDF is only returned as bytes.
  auto source = openPopplerDocument(dir.write("source.pdf", testing::writePdf(text)));
  auto image = ocr::renderPage(*source, 0);
  // This layout is given no lines, so the words exist only as pixels and a plain read finds no
  // text.
  testing::PdfLayout scanned;
  scanned.pages.resize(1);
  // The page keeps the size of its source, 360 by 140, while the image below carries its own width
  // and height in pixels.
  scanned.pages[0].width = page.width;
  scanned.pages[0].height = page.height;
  scanned.pages[0].image = testing::PdfPageImage{image->width, image->height, image->pixels};
  return testing::writePdf(scanned);
}

class RealBooksTest : public AppStateFixture {};

TEST_F(RealBooksTest, AnEpubFromTheCorporaAndAGeneratedPdfAreReadAndSummarised) {
  makeState();
  const auto epub = testing::testDataDir() / "corpora" / "05_epub2-ncx_debian-history-en.epub";
  testing::PdfLayout layout;
  for (int i = 0; i < 3; ++i) {
    layout.pages.push_back(testing::textPage(
        {{18, "Part " + std::to_string(i + 1)},
         {11, "The lighthouse keeper counted the ships that passed the rock every night of the year."},
         {11, "When a ship failed to return he rowed out into the storm to look for its crew."}}));
  }
  // The upper-case extension and the space are deliberate: the file must still be taken as a PDF
  // and titled by its stem, "Keeper Notes".
  const auto pdf = work.write("books/Keeper Notes.PDF", testing::writePdf(layout));
  state->importFiles({epub, pdf}, library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }, 60000));

  auto history = documentNamed(epub.filename().string());
  ASSERT_TRUE(history);
  EXPECT_EQ(history->statusRaw(), "complete") << history->errorMessage().value_or("");
  // A title equal to the file's stem would mean that the book's own title was not picked up.
  EXPECT_NE(history->title(), "05_epub2-ncx_debian-history-en");
  EXPECT_GT(history->chapterCount(), 1);
  EXPECT_GT(history->characterCount(), 10000);
  ASSERT_TRUE(history->extractedDocument());
  EXPECT_EQ(history->extractedDocument()->sourceFormat, DocumentFormat::epub);
  ASSERT_TRUE(history->summary());
  EXPECT_EQ(history->summary()->promptVersion, 1);

  auto notes = documentNamed("Keeper Notes.PDF");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->statusRaw(), "complete") << notes->errorMessage().value_or("");
  EXPECT_EQ(notes->title(), "Keeper Notes");
  EXPECT_GT(notes->characterCount(), 100);
}

TEST_F(RealBooksTest, AScannedPdfNeedsTextRecognitionThenReadsWithItAndAPlainResumeUsesTheRecognisedText) {
  if (!recognitionAvailable()) GTEST_SKIP() << "Tesseract English data is not installed";
  makeState();
  const auto file = work.write("books/scan.pdf", scannedPdf(work));
  // Taken from the error itself, so the check below follows any change to its wording.
  const std::string needsOCR = ImportError::scannedPDFNeedsOCR().what();

  state->importFiles({file}, library.get());
  auto scan = documentNamed("scan.pdf");
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(scan->statusRaw(), "failed");
  EXPECT_EQ(scan->errorMessage(), needsOCR);
  EXPECT_TRUE(scan->requiresOCR());

  std::vector<OCRPageProgress> pages;
  // The signal carries only the document's id, so the progress is looked up in the map; a signal
  // that comes once the entry is gone adds nothing to `pages`.
  QObject::connect(state.get(), &AppState::ocrProgressByDocumentChanged, [&](const UUID& id) {
    if (auto it = state->ocrProgressByDocument().find(id); it != state->ocrProgressByDocument().end()) {
      pages.push_back(it->second);
    }
  });
  state->runTextRecognition(scan, library.get());
  // Checked without waiting: the old failure must be cleared and the status changed by the time
  // runTextRecognition returns.
  EXPECT_FALSE(scan->requiresOCR());
  EXPECT_EQ(scan->statusRaw(), "reading");
  EXPECT_FALSE(scan->errorMessage());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }, 60000));
  EXPECT_EQ(scan->statusRaw(), "complete") << scan->errorMessage().value_or("");
  // One page gives exactly one report, page 1 of 1; a repeated report would fail this too.
  EXPECT_EQ(pages, (std::vector<OCRPageProgress>{OCRPageProgress{1, 1}}));
  EXPECT_TRUE(state->ocrProgressByDocument().empty());
  ASSERT_TRUE(scan->extractedDocument());
  // One word of the large heading is enough; the rest of the recognised text may vary.
  EXPECT_NE(scan->extractedDocument()->fullText().find("WORLD"), std::string::npos);
  EXPECT_EQ(log->count("read scan.pdf with OCR"), 1);

  // A plain Resume reads the file without recognition, which fails again; the
  // recognised text stored by the run above stands in for it, so the summary
  // is made again without recognising the pages a second time.
  state->resumeProcessing(scan, library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }, 60000));
  EXPECT_EQ(scan->statusRaw(), "complete") << scan->errorMessage().value_or("");
  EXPECT_FALSE(scan->requiresOCR());
  // Still 1, the count from the first recognition: the resume completed without another OCR read.
  EXPECT_EQ(log->count("read scan.pdf with OCR"), 1);
}

TEST_F(RealBooksTest, AProtectedPdfFailsWithItsOwnSentence) {
  makeState();
  const auto file = testing::testDataDir() / "corpora" / "30_pdf-encrypted-userpw-aes256_debian-history.pdf";
  state->importFiles({file}, library.get());
  auto locked = documentNamed(file.filename().string());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(locked->statusRaw(), "failed");
  ASSERT_TRUE(locked->errorMessage());
  EXPECT_FALSE(locked->errorMessage()->empty());
  // Unlike the scan above, a locked file must not be marked as needing text recognition, though
  // both end as "failed".
  EXPECT_FALSE(locked->requiresOCR());
  EXPECT_FALSE(locked->summary());
}

}  // namespace
}  // namespace sorvan
