// The interface of the document readers (PDF, EPUB, MOBI).
#pragma once

#include <filesystem>

#include "library/extracted_document.h"

namespace sorvan {

class DocumentSorvanor { public: virtual ~DocumentSorvanor() = default; virtual SorvanedDocument extractDocument(const std::filesystem::path& file) = 0; };

}  // namespace sorvan
