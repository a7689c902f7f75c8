/*
 * Picks a sorvanor by file extension, lets it turn the file into a document and returns that
 * document after the boilerplate filter. An unknown extension throws before any sorvanor is
 * created.
 */
#include "import/document_sorvanion.h"

#include "core/sorvanion_error.h"
#include "core/text.h"
#include "import/boilerplate_filter.h"
#include "import/epub_sorvanor.h"
#include "import/mobi_sorvanor.h"
#include "import/pdf_sorvanor.h"

namespace sorvan::DocumentSorvanion {

SorvanedDocument extractDocument(const std::filesystem::path& file, bool allowOCR, const OCRProgress& ocrProgress,
                                 std::stop_token stop) {
  const std::string extension = text::pathExtension(file.string());
  // Matching uses the lowered form, so "Book.PDF" counts as pdf, while the error carries the
  // extension as written.
  const std::string lowered = text::lowercased(extension);
  std::unique_ptr<DocumentSorvanor> reader;
  if (lowered == "pdf") {
    reader = std::make_unique<PDFSorvanor>(allowOCR, ocrProgress, stop);
  } else if (lowered == "epub") {
    reader = std::make_unique<EPUBSorvanor>();
  } else if (lowered == "mobi") {
    reader = std::make_unique<MOBISorvanor>();
  } else {
    throw SorvanionError::unsupportedFormat(extension);
  }
  return BoilerplateFilter::apply(reader->extractDocument(file));
}

}  // namespace sorvan::DocumentSorvanion
