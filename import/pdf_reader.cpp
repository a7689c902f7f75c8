#include "import/pdf_reader.h"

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

  std::vector<std::string> pageTexts;
  for (std::int64_t i = 0; i < pageCount; ++i) pageTexts.push_back(document.pageText(i).value_or(""));

  ImportedDocument result;
  result.sourceFormat = DocumentFormat::pdf;
  if (!ocr::needsTextRecognition(pageTexts, pageCount)) {
    readTitleAndAuthor(document, result);
    if (auto chapters = pdf::chaptersFromOutline(document, pageTexts)) {
      result.chapters = std::move(*chapters);
    } else if (auto headed = pdf::chaptersFromHeadings(document)) {
      result.chapters = std::move(*headed);
    } else {
      result.chapters = {singleChapter(pageTexts)};
    }
    return result;
  }

  if (!allowOCR) throw ImportError::scannedPDFNeedsOCR();
  pageTexts = ocr::recognizeText(document, makeRecognizer_, ocrProgress, stop_);
  if (!ocr::hasEnoughText(pageTexts)) throw ImportError::ocrFoundNoText();
  readTitleAndAuthor(document, result);
  if (auto chapters = pdf::chaptersFromOutline(document, pageTexts)) {
    result.chapters = std::move(*chapters);
  } else {
    result.chapters = {singleChapter(pageTexts)};
  }
  return result;
}

}  // namespace sorvan
