// Text recognition with the real engine on small generated pages and one page
// of a scanned book. Skipped when the English language data is missing.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/import_error.h"
#include "core/text.h"
#include "import/pdf_reader.h"
#include "import/poppler_pdf_document.h"
#include "import/tesseract_recognizer.h"
#include "import/tests/font_cache_leaks.h"
#include "import/tests/test_pdf_writer.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

// Building a recogniser and dropping it is the probe. Only TextRecognitionUnavailable counts as a
// missing engine; a different exception leaves this function and fails the test instead of
// skipping it.
bool engineAvailable() {
  try {
    makeTesseractRecognizer();
    return true;
  } catch (const TextRecognitionUnavailable&) {
    return false;
  }
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body. Inside a helper function it would end just the helper, and the test would run on.
#define SKIP_WITHOUT_ENGINE() \
  if (!engineAvailable()) GTEST_SKIP() << "Tesseract English data (tesseract-ocr-eng) is not installed"

// An image-only PDF: the text page is drawn to grey pixels, which become the
// page's only content.
std::string scannedPdf(const std::vector<std::pair<double, std::string>>& lines, const testing::TempDir& dir) {
  testing::PdfLayout text;
  text.pages = {testing::textPage(lines)};
  // The intermediate file goes into the caller's directory, so its name must differ from the one
  // the caller then writes there.
  auto doc = openPopplerDocument(dir.write("source.pdf", testing::writePdf(text)));
  auto image = ocr::renderPage(*doc, 0);
  testing::PdfLayout scanned;
  scanned.pages.resize(1);
  scanned.pages[0].image = testing::PdfPageImage{image->width, image->height, image->pixels};
  return testing::writePdf(scanned);
}

TEST(OcrTesseract, ReadsAScannedPageOnlyWhenAllowed) {
  SKIP_WITHOUT_ENGINE();
  testing::TempDir dir;
  const auto file = dir.write("scan.pdf", scannedPdf({{36, "HELLO WORLD 2024"}, {24, "Recognition reads this page."}}, dir));

  // Both readers get the same file, so the flag alone decides between the error here and the text
  // below.
  PdfReader refusing(false, {});
  EXPECT_THROW(refusing.extractDocument(file), ImportError);

  std::vector<std::int64_t> progress;
  // A call is packed into one number, done * 10 + total, so page 1 of 1 gives 11. Comparing the
  // whole list also catches extra calls: a report of 0 of 1 would add a 1.
  PdfReader reader(true, [&](std::int64_t done, std::int64_t total) { progress.push_back(done * 10 + total); });
  const auto document = reader.extractDocument(file);
  EXPECT_EQ(progress, std::vector<std::int64_t>{11});
  ASSERT_EQ(document.chapters.size(), 1u);
  ASSERT_FALSE(document.chapters[0].paragraphs.empty());
  const std::string& text = document.chapters[0].paragraphs[0];
  // Both source lines, 36 and 24 points high, must end up in the first paragraph. Single words are
  // looked up so that a misread letter elsewhere does not fail the test.
  for (const char* word : {"HELLO", "WORLD", "2024", "Recognition"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word << " missing from: " << text;
  }
}

TEST(OcrTesseract, BlankScanFindsNoText) {
  SKIP_WITHOUT_ENGINE();
  testing::TempDir dir;
  testing::PdfLayout blank;
  blank.pages.resize(1);
  blank.pages[0].image = testing::PdfPageImage{200, 260, std::vector<std::uint8_t>(200 * 260, 255)};
  PdfReader reader(true, {});
  // EXPECT_THROW would check just the type. The catch block also compares which import error it
  // is, and ADD_FAILURE covers a normal return.
  try {
    reader.extractDocument(dir.write("blank.pdf", testing::writePdf(blank)));
    ADD_FAILURE() << "no error";
  } catch (const ImportError& e) {
    EXPECT_EQ(e, ImportError::ocrFoundNoText());
  }
}

// Shows only the first pages of a document, to keep recognition short.
class FirstPages : public PdfDocument {
 public:
  FirstPages(std::unique_ptr<PdfDocument> inner, std::int64_t count) : inner_(std::move(inner)), count_(count) {}
  bool isLocked() const override { return inner_->isLocked(); }
  // Only the count is limited. Page indexes go to the inner document unchanged, and a document
  // shorter than the limit keeps its own count.
  std::int64_t pageCount() const override { return std::min(count_, inner_->pageCount()); }
  std::optional<std::string> pageText(std::int64_t i) const override { return inner_->pageText(i); }
  std::optional<PdfAttributedText> pageAttributedText(std::int64_t i) const override {
    return inner_->pageAttributedText(i);
  }
  std::optional<std::string> infoTitle() const override { return inner_->infoTitle(); }
  std::optional<std::string> infoAuthor() const override { return inner_->infoAuthor(); }
  std::optional<PdfOutlineItem> outlineRoot() const override { return inner_->outlineRoot(); }
  std::optional<PdfPageBox> pageBox(std::int64_t i) const override { return inner_->pageBox(i); }
  std::optional<GreyImage> renderPageGrey(std::int64_t i, int w, int h, double s) const override {
    return inner_->renderPageGrey(i, w, h, s);
  }

 private:
  std::unique_ptr<PdfDocument> inner_;
  std::int64_t count_;
};

// Lower-cased words of three or more letters and digits.
std::set<std::string> words(const std::string& s) {
  std::set<std::string> result;
  // Other characters split words, so "7-bit bus" gives "bit" and "bus". The set makes a repeated
  // word count once.
  static const text::Regex word("[\\p{L}\\p{N}]{3,}");
  for (const auto& m : word.matches(s)) result.insert(text::lowercased(*m.groups[0]));
  return result;
}

TEST(OcrTesseract, ScannedBookPageWordRecall) {
  SKIP_WITHOUT_ENGINE();
  const auto corpora = testing::testDataDir() / "corpora";
  FirstPages doc(openPopplerDocument(corpora / "27_pdf-scanned-jpeg_debian-history-p7-12.pdf"), 1);
  const auto pages = ocr::recognizeText(doc, makeTesseractRecognizer, {}, {});
  ASSERT_EQ(pages.size(), 1u);

  const std::string reference =
      testing::readFile(corpora / "reference" / "27_pdf-scanned-jpeg_debian-history-p7-12.tesseract.txt");
  // The first page of the reference ends at the first form feed. Without one, find returns npos
  // and substr keeps the whole text.
  const auto expected = words(reference.substr(0, reference.find('\f')));
  const auto found = words(pages[0]);
  std::size_t hits = 0;
  // count is 0 or 1 here, so recall is the share of expected words that were found: 170 of 200
  // gives 0.85 and passes. Extra recognised words cost nothing.
  for (const auto& w : expected) hits += found.count(w);
  const double recall = static_cast<double>(hits) / static_cast<double>(expected.size());
  RecordProperty("word_recall", std::to_string(recall));
  // Guards the meaning of the recall: with few expected words, a handful of lucky hits would be
  // enough to pass.
  EXPECT_GE(expected.size(), 150u);
  EXPECT_GE(recall, 0.85) << "recognised: " << pages[0];
}

}  // namespace
}  // namespace sorvan
