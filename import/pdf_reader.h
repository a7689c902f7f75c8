// The PDF reader: turns one PDF file into chapters of paragraphs from its
// text layer, or, when allowed, from text recognition of its page images.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "import/document_reader.h"
#include "import/ocr_text_extractor.h"
#include "import/pdf_document.h"

namespace sorvan {

// Thread contract: made for one import and used by one worker thread; keeps
// nothing between calls. `ocrProgress` is called on that thread.
class PdfReader : public DocumentReader {
 public:
  using Opener = std::function<std::unique_ptr<PdfDocument>(const std::filesystem::path&)>;

  // `stop` is checked before each page of text recognition. `open` and
  // `makeRecognizer` default to poppler and Tesseract.
  PdfReader(bool allowOCR, OCRProgress ocrProgress, std::stop_token stop = {},
              Opener open = {}, TextRecognizerFactory makeRecognizer = {});

  // Throws ImportError for an unreadable, locked, empty or (without
  // permission to recognise text) scanned file, ocrFoundNoText when recognition
  // finds too little, and passes on Cancelled and the recogniser's errors.
  ImportedDocument extractDocument(const std::filesystem::path& file) override;

  // The same, for a document that is already open.
  ImportedDocument extractDocument(const PdfDocument& document);

  bool allowOCR;
  OCRProgress ocrProgress;

 private:
  std::stop_token stop_;
  Opener open_;
  TextRecognizerFactory makeRecognizer_;
};

}  // namespace sorvan
