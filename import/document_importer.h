// The one way into the import subsystem: picks the reader by the file's
// extension, reads the file and removes boilerplate.
#pragma once

#include <filesystem>
#include <stop_token>

#include "import/ocr_text_extractor.h"
#include "library/imported_document.h"

namespace sorvan {

// Reads `file` in place with the PDF, EPUB or MOBI reader chosen by its
// lower-cased extension and returns the document after the boilerplate filter.
// `allowOCR` and `ocrProgress` reach only the PDF reader; `stop` reaches
// every reader, which ends with Cancelled at its next check (each page of the
// PDF reader; each spine document, record, page-break piece and element of
// the EPUB and MOBI readers). Throws
// ImportError::unsupportedFormat with the extension as written, without
// opening the file, for any other extension; otherwise passes on whatever the
// reader throws, unchanged. Stateless and re-entrant; any thread.
ImportedDocument importDocument(const std::filesystem::path& file, bool allowOCR, const OCRProgress& ocrProgress,
                                std::stop_token stop = {});

}  // namespace sorvan
