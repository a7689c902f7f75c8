#include "import/document_importer.h"

#include "core/import_error.h"
#include "core/processors.h"
#include "core/text.h"
#include "import/boilerplate_filter.h"
#include "import/epub_reader.h"
#include "import/import_limits.h"
#include "import/mobi_reader.h"
#include "import/pdf_reader.h"

namespace sorvan {

ImportedDocument importDocument(const std::filesystem::path& file, bool allowOCR, const OCRProgress& ocrProgress,
                                std::stop_token stop) {
  const std::string extension = text::pathExtension(file.string());
  const std::string lowered = text::lowercased(extension);
  std::unique_ptr<DocumentReader> reader;
  if (lowered == "pdf") {
    auto pdf = std::make_unique<PdfReader>(allowOCR, ocrProgress, stop);
    // Text recognition runs on every processor the process may use: one
    // document is read at a time.
    pdf->ocrThreads = processors::usable();
    reader = std::move(pdf);
  } else if (lowered == "epub") {
    reader = std::make_unique<EpubReader>(stop);
  } else if (lowered == "mobi") {
    reader = std::make_unique<MobiReader>(DocumentLimits(), kMaxMobiFileBytes, stop);
  } else {
    throw ImportError::unsupportedFormat(extension);
  }
  // A named pipe would block the reader for ever and a device may never end.
  requireRegularFile(file);
  return BoilerplateFilter::apply(reader->extractDocument(file));
}

}  // namespace sorvan
