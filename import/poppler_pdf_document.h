// Opens PDF files with poppler (GLib interface) and renders pages with cairo,
// behind the PdfDocument operations the reader and text recognition use.
#pragma once

#include <filesystem>
#include <memory>

#include "import/pdf_document.h"

namespace sorvan {

// Limits on the outline tree read from a file; deeper items and items past
// the count are left out, so a crafted or cyclic outline cannot run away.
inline constexpr int kMaxOutlineDepth = 64;
inline constexpr int kMaxOutlineItems = 20'000;

// Opens `file`. Returns nullptr when the file cannot be read as a PDF; a
// password-protected file gives a document whose isLocked() is true and which
// offers nothing else. Does not throw for damaged files.
std::unique_ptr<PdfDocument> openPopplerDocument(const std::filesystem::path& file);

}  // namespace sorvan
