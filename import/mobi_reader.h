// The MOBI reader: turns a MOBI 6 book (a Palm database of type "BOOK" and
// creator "MOBI", PalmDOC or no compression) into an extracted document, and
// refuses the formats it cannot read (KF8/AZW3, HUFF/CDIC, DRM-protected).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "import/document_reader.h"
#include "import/html_block.h"
#include "import/import_limits.h"
#include "import/palm_database.h"
#include "library/imported_document.h"

namespace sorvan {

// Keeps no state; one call may run on any thread, several at once.
class MobiReader : public DocumentReader {
 public:
  // Caps on the file and on what it decodes to (tests use small ones).
  // `stop` is checked while the file is read, before each text record is
  // decompressed, and at each page-break piece and element of the markup.
  explicit MobiReader(DocumentLimits limits = {}, std::uint64_t maxFileBytes = kMaxMobiFileBytes,
                      std::stop_token stop = {})
      : limits_(limits), maxFileBytes_(maxFileBytes), stop_(std::move(stop)) {}

  // Reads the whole file and returns its chapters with source format mobi.
  // Throws ImportError: fileUnreadable (read error, DRM), malformedDocument
  // (damaged container or header, not a MOBI book, no readable text) or
  // unsupportedKindleFormat (HUFF/CDIC, KF8), and Cancelled once a stop is
  // requested. Never aborts on input. Only a regular file is read, up to the
  // file cap; the decoded text, characters, paragraphs and chapters are
  // counted against `limits` while they are decoded.
  ImportedDocument extractDocument(const std::filesystem::path& file) override;

 private:
  DocumentLimits limits_;
  std::uint64_t maxFileBytes_;
  std::stop_token stop_;
};

namespace mobi {

// What extractDocument does once the file is read; the same failures but for
// the read error.
ImportedDocument documentFromBytes(ByteView bytes, DocumentLimits limits = {}, std::stop_token stop = {});

// Largest decoded book text (markup included) read for `limits`: one byte for
// each allowed character. Markup is longer than the text it gives, and the
// longest real books decode to a few megabytes, so only a crafted file meets it.
std::uint64_t maxTextBytes(const DocumentLimits& limits);

// Chapters of the decoded book markup: one per page-break piece, or those of
// the whole text when it has at most one page break. Without a budget never
// throws; with one, counts each piece's text, paragraphs and chapter as it is
// made and throws ImportError::malformedDocument when a limit is passed, or
// Cancelled when its stop token is.
std::vector<Chapter> chaptersFromMarkup(std::string_view markup, DocumentBudget* budget = nullptr);

// The chapter of one page-break piece's blocks: a first heading, or up to two
// short first paragraphs, make the title; absent when nothing remains.
std::optional<Chapter> pieceChapter(const std::vector<HTMLBlock>& blocks);

}  // namespace mobi
}  // namespace sorvan
