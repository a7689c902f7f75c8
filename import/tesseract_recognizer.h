// The text recogniser of the product: Tesseract with its English model,
// reading text lines with their boxes from a grey page image.
#pragma once

#include <memory>

#include "core/errors.h"
#include "import/ocr_text_extractor.h"

namespace sorvan {

// Raised when the recognition engine or its English language data cannot be
// loaded; the sentence says what to install.
class TextRecognitionUnavailable : public UserFacingError {
 public:
  TextRecognitionUnavailable()
      : UserFacingError(
            "Text recognition is not available on this computer: the Tesseract English language "
            "data (package tesseract-ocr-eng) could not be loaded.") {}
};

// Makes a recogniser for one recognition run. Throws TextRecognitionUnavailable
// when the engine cannot start. The recogniser is used by one thread at a time;
// its recognize() throws std::runtime_error when the engine fails on an image.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer();

}  // namespace sorvan
