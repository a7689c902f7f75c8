#include "import/pdf_reader.h"

#include "core/errors.h"
#include "core/import_error.h"
#include "core/text.h"
#include "import/pdf_chapters.h"
#include "import/poppler_pdf_document.h"
#include "import/tesseract_recognizer.h"

namespace sorvan {

namespace {

void readTitleAndAuthor(const PdfDocument& document, ImportedDocument& result) {
  if (auto title = document.infoTitle()) result.title = text::trimmedOrNil(*title);
  if (auto author = document.infoAuthor()) result.author = text::trimmedOrNil(*author);
}

Chapter singleChapter(const std::vector<std::string>& pageTexts) {
  return Chapter{std::nullopt, std::nullopt, pdf::paragraphs(pageTexts)};
}

std::string secondsText(std::chrono::milliseconds time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  return groupedNumber(seconds) + (seconds == 1 ? " second" : " seconds");
}

// Measures the content of every page before its text is read, so that a page
// whose content would take unbounded time or memory is refused unread.
class WorkMeter {
 public:
  WorkMeter(const PdfDocument& document, const PdfWorkLimits& limits, std::stop_token stop)
      : document_(document),
        limits_(limits),
        stop_(std::move(stop)),
        documentDeadline_(std::chrono::steady_clock::now() + limits.maxDocumentTime) {}

  void check(std::int64_t index) {
    const auto pageDeadline = std::chrono::steady_clock::now() + limits_.maxPageTime;
    const bool documentTimeBinds = documentDeadline_ < pageDeadline;
    const std::int64_t documentLeft = limits_.maxDocumentGlyphs - glyphs_;
    const bool documentGlyphsBind = documentLeft < limits_.maxPageGlyphs;
    const PdfPageWork work = document_.measurePage(index, std::min(limits_.maxPageGlyphs, documentLeft),
                                                   std::min(pageDeadline, documentDeadline_), stop_);
    glyphs_ += work.glyphs;
    const std::string page = "page " + groupedNumber(index + 1);
    switch (work.stoppedBy) {
      case PdfPageWork::Stop::none:
        return;
      case PdfPageWork::Stop::cancelled:
        throw Cancelled();
      case PdfPageWork::Stop::glyphs:
        if (documentGlyphsBind) {
          throw ImportError::malformedDocument("the PDF draws more text than the limit of " +
                                               groupedNumber(limits_.maxDocumentGlyphs) + " characters");
        }
        throw ImportError::malformedDocument(page + " of the PDF draws more text than the limit of " +
                                             groupedNumber(limits_.maxPageGlyphs) + " characters");
      case PdfPageWork::Stop::time:
        if (documentTimeBinds) {
          throw ImportError::malformedDocument("reading the PDF takes longer than the limit of " +
                                               secondsText(limits_.maxDocumentTime));
        }
        throw ImportError::malformedDocument("reading " + page + " of the PDF takes longer than the limit of " +
                                             secondsText(limits_.maxPageTime));
    }
  }

 private:
  const PdfDocument& document_;
  PdfWorkLimits limits_;
  std::stop_token stop_;
  std::chrono::steady_clock::time_point documentDeadline_;
  std::int64_t glyphs_ = 0;
};

// Counts the paragraphs of one page text, so that a page of millions of
// paragraph breaks ends the read at the limit, before the pages after it are
// read. The paragraphs themselves are not made here: the chapters are made
// from the page texts once all are read.
void countParagraphs(std::string_view pageText, DocumentBudget& budget) {
  budget.addParagraphs(pdf::countPageParagraphs(pageText, budget));
}

// Counts the chapters against the limit. Their paragraphs were counted as the
// pages were split, and no grouping makes more: outline chapters take whole
// pages, and the body lines between two headings make one paragraph.
std::vector<Chapter> counted(std::vector<Chapter> chapters, DocumentBudget& budget) {
  for (std::size_t i = 0; i < chapters.size(); ++i) budget.addChapter();
  return chapters;
}

}  // namespace

PdfReader::PdfReader(bool allowOCR, OCRProgress ocrProgress, std::stop_token stop, Opener open,
                         TextRecognizerFactory makeRecognizer)
    : allowOCR(allowOCR),
      ocrProgress(std::move(ocrProgress)),
      stop_(std::move(stop)),
      open_(open ? std::move(open) : Opener(openPopplerDocument)),
      makeRecognizer_(makeRecognizer ? std::move(makeRecognizer)
                                     : TextRecognizerFactory(makeTesseractRecognizer)) {}

ImportedDocument PdfReader::extractDocument(const std::filesystem::path& file) {
  const auto document = open_(file);
  if (!document) throw ImportError::fileUnreadable("not a readable PDF");
  return extractDocument(*document);
}

ImportedDocument PdfReader::extractDocument(const PdfDocument& document) {
  if (document.isLocked()) throw ImportError::fileUnreadable("the PDF is password-protected");
  const std::int64_t pageCount = document.pageCount();
  if (pageCount < 1) throw ImportError::malformedDocument("the PDF has no pages");

  WorkMeter meter(document, workLimits, stop_);
  DocumentBudget textLayer(documentLimits, stop_);
  std::vector<std::string> pageTexts;
  for (std::int64_t i = 0; i < pageCount; ++i) {
    meter.check(i);
    pageTexts.push_back(document.pageText(i).value_or(""));
    textLayer.addText(pageTexts.back());
    countParagraphs(pageTexts.back(), textLayer);
  }

  ImportedDocument result;
  result.sourceFormat = DocumentFormat::pdf;
  if (!ocr::needsTextRecognition(pageTexts, pageCount)) {
    readTitleAndAuthor(document, result);
    if (auto chapters = pdf::chaptersFromOutline(document, pageTexts)) {
      result.chapters = counted(std::move(*chapters), textLayer);
    } else if (auto headed = pdf::chaptersFromHeadings(document, &textLayer)) {
      result.chapters = counted(std::move(*headed), textLayer);
    } else {
      result.chapters = counted({singleChapter(pageTexts)}, textLayer);
    }
    return result;
  }

  if (!allowOCR) throw ImportError::scannedPDFNeedsOCR();
  pageTexts = ocr::recognizeText(document, makeRecognizer_, ocrProgress, stop_, ocrThreads);
  if (!ocr::hasEnoughText(pageTexts)) throw ImportError::ocrFoundNoText();
  DocumentBudget recognized(documentLimits, stop_);
  for (const std::string& text : pageTexts) {
    recognized.addText(text);
    countParagraphs(text, recognized);
  }
  readTitleAndAuthor(document, result);
  if (auto chapters = pdf::chaptersFromOutline(document, pageTexts)) {
    result.chapters = counted(std::move(*chapters), recognized);
  } else {
    result.chapters = counted({singleChapter(pageTexts)}, recognized);
  }
  return result;
}

}  // namespace sorvan
