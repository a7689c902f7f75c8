// The EPUB reader: package stage, then every XHTML or HTML document of the
// spine turned into chapters.
#pragma once

#include <stop_token>

#include "import/document_reader.h"
#include "import/import_limits.h"
#include "import/zip_archive.h"

namespace sorvan {

// Stateless; any number may run at once on worker threads. `stop` is checked
// while each archive entry is extracted, before each spine document and at
// each element of its markup.
class EpubReader : public DocumentReader {
 public:
  explicit EpubReader(std::stop_token stop = {}) : stop_(std::move(stop)) {}
  // Size caps for the archive's entries (tests use small ones).
  explicit EpubReader(ZipArchive::Limits limits, DocumentLimits documentLimits = {}, std::stop_token stop = {})
      : limits_(limits), documentLimits_(documentLimits), stop_(std::move(stop)) {}

  // Throws ImportError: fileUnreadable when the file is no readable ZIP
  // archive; malformedDocument for a missing container, package or spine, for
  // an entry over its size cap, for text, paragraphs or chapters past
  // `DocumentLimits` (counted as each spine document is read), and "no
  // readable text content found in spine"; Cancelled once a stop is requested.
  // Throws ZipError, unchanged, when an entry cannot be extracted.
  ImportedDocument extractDocument(const std::filesystem::path& path) override;

 private:
  ZipArchive::Limits limits_;
  DocumentLimits documentLimits_;
  std::stop_token stop_;
};

}  // namespace sorvan
