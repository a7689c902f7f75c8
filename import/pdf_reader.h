// The PDF reader: turns one PDF file into chapters of paragraphs from its
// text layer, or, when allowed, from text recognition of its page images.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "import/document_reader.h"
#include "import/import_limits.h"
#include "import/ocr_text_extractor.h"
#include "import/pdf_document.h"

namespace sorvan {

// Caps on the work of reading the text layer, far above what a real page or
// book needs: characters drawn (a page that draws its text many times over
// counts every time) and time, per page and for the whole document.
struct PdfWorkLimits {
  std::int64_t maxPageGlyphs = 500'000;
  std::int64_t maxDocumentGlyphs = 50'000'000;
  std::chrono::milliseconds maxPageTime{10'000};
  std::chrono::milliseconds maxDocumentTime{120'000};
};

// Thread contract: made for one import and used by one worker thread; keeps
// nothing between calls. `ocrProgress` is called on that thread.
class PdfReader : public DocumentReader {
 public:
  using Opener = std::function<std::unique_ptr<PdfDocument>(const std::filesystem::path&)>;

  // `stop` is checked while each page's content is measured, as each page is
  // split into paragraphs, and before each page of the heading scan and of
  // text recognition. `open` and `makeRecognizer` default to poppler and
  // Tesseract.
  PdfReader(bool allowOCR, OCRProgress ocrProgress, std::stop_token stop = {},
              Opener open = {}, TextRecognizerFactory makeRecognizer = {});

  // Throws ImportError for an unreadable, locked, empty or (without
  // permission to recognise text) scanned file, ocrFoundNoText when recognition
  // finds too little, malformedDocument for a page or document past
  // `workLimits` (measured before the page's text is read) or past
  // `documentLimits` (paragraphs counted as each page is split, before the
  // next page is read), and passes on Cancelled and the recogniser's errors.
  ImportedDocument extractDocument(const std::filesystem::path& file) override;

  // The same, for a document that is already open.
  ImportedDocument extractDocument(const PdfDocument& document);

  bool allowOCR;
  OCRProgress ocrProgress;
  PdfWorkLimits workLimits;
  DocumentLimits documentLimits;
  // Pages recognised side by side, each worker with its own engine.
  unsigned ocrThreads = 1;

 private:
  std::stop_token stop_;
  Opener open_;
  TextRecognizerFactory makeRecognizer_;
};

}  // namespace sorvan
