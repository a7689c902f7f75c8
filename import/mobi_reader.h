// The MOBI reader: turns a MOBI 6 book (a Palm database of type "BOOK" and
// creator "MOBI", PalmDOC or no compression) into an extracted document, and
// refuses the formats it cannot read (KF8/AZW3, HUFF/CDIC, DRM-protected).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/document_reader.h"
#include "import/html_block.h"
#include "import/palm_database.h"
#include "library/imported_document.h"

namespace sorvan {

// Keeps no state; one call may run on any thread, several at once.
class MobiReader : public DocumentReader {
 public:
  // Reads the whole file and returns its chapters with source format mobi.
  // Throws ImportError: fileUnreadable (read error, DRM), malformedDocument
  // (damaged container or header, not a MOBI book, no readable text) or
  // unsupportedKindleFormat (HUFF/CDIC, KF8). Never aborts on input.
  ImportedDocument extractDocument(const std::filesystem::path& file) override;
};

namespace mobi {

// What extractDocument does once the file is read; the same failures but for
// the read error.
ImportedDocument documentFromBytes(ByteView bytes);

// Chapters of the decoded book markup: one per page-break piece, or those of
// the whole text when it has at most one page break. Never throws.
std::vector<Chapter> chaptersFromMarkup(std::string_view markup);

// The chapter of one page-break piece's blocks: a first heading, or up to two
// short first paragraphs, make the title; absent when nothing remains.
std::optional<Chapter> pieceChapter(const std::vector<HTMLBlock>& blocks);

}  // namespace mobi
}  // namespace sorvan
