// The EPUB reader: package stage, then every XHTML or HTML document of the
// spine turned into chapters.
#pragma once

#include "import/document_reader.h"
#include "import/import_limits.h"
#include "import/zip_archive.h"

namespace sorvan {

// Stateless; any number may run at once on worker threads. Reading has no
// cancellation point.
class EpubReader : public DocumentReader {
 public:
  EpubReader() = default;
  // Size caps for the archive's entries (tests use small ones).
  explicit EpubReader(ZipArchive::Limits limits, DocumentLimits documentLimits = {})
      : limits_(limits), documentLimits_(documentLimits) {}

  // Throws ImportError: fileUnreadable when the file is no readable ZIP
  // archive; malformedDocument for a missing container, package or spine, for
  // an entry over its size cap, for text or chapters past `DocumentLimits`
  // (counted as each spine document is read), and "no readable text content
  // found in spine".
  // Throws ZipError, unchanged, when an entry cannot be extracted.
  ImportedDocument extractDocument(const std::filesystem::path& path) override;

 private:
  ZipArchive::Limits limits_;
  DocumentLimits documentLimits_;
};

}  // namespace sorvan
