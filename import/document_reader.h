// The reader interface: one implementation per document format (PDF, EPUB,
// MOBI), called by the import dispatch.
#pragma once

#include <filesystem>

#include "library/imported_document.h"

namespace sorvan {

// A reader turns one file into an extracted document. Implementations keep no
// state between calls and may run on any worker thread.
class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  // Reads the file at `path` (never modified). Blocking. Throws ImportError
  // for unreadable or damaged files, or a component's own error (for example
  // an archive extraction error), passed on unchanged.
  virtual ImportedDocument extractDocument(const std::filesystem::path& path) = 0;
};

}  // namespace sorvan
