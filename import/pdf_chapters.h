// How the PDF reader groups page texts into chapters: by the document
// outline, by headings told apart by their font size, and into paragraphs.
// Pure logic over PdfDocument values; thread-safe; nothing here throws
// except std::bad_alloc and, where a DocumentBudget is given, its refusals
// and Cancelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/import_limits.h"
#include "import/pdf_document.h"
#include "library/imported_document.h"

namespace sorvan::pdf {

// One usable outline item: a non-empty trimmed label, its depth (1 for the
// children of the root) and its page (kPageNotFound for a foreign page).
struct OutlineEntry {
  std::string label;
  std::int64_t depth = 0;
  std::int64_t pageIndex = 0;
};

// Items deeper than this below the root are not visited.
inline constexpr std::int64_t kMaxOutlineWalkDepth = 64;

// The paragraphs of the given page texts in order: each page is split at
// "\n\n"; line feeds and white-space runs become one space; pieces are
// trimmed and empty ones dropped. A paragraph never spans two pages.
std::vector<std::string> paragraphs(const std::vector<std::string>& pageTexts);

// The paragraphs of one page text, split as above. With a budget, each is
// held against the paragraph limit as it is found, without being counted
// (the caller counts them), and a stop request ends the split: a page of
// millions of paragraph breaks is refused before they are gathered.
std::vector<std::string> pageParagraphs(std::string_view pageText, const DocumentBudget* budget = nullptr);

// The number of paragraphs pageParagraphs(pageText) gives, found without
// making them: a piece between paragraph breaks counts when a code point of
// it is left once white space is collapsed and trimmed. Makes the same checks
// against `budget` at the same pieces as pageParagraphs, so it throws the
// same refusal or Cancelled at the same point; the count is not added to it.
std::int64_t countPageParagraphs(std::string_view pageText, const DocumentBudget& budget);

// The usable items below `root` in pre-order (an item before its children,
// siblings in order), the root's children at depth 1.
void collectOutlineEntries(const PdfOutlineItem& root, std::vector<OutlineEntry>& into);

// Chapters from the first outline level with more than one usable item;
// absent when the outline gives no usable chapter list.
std::optional<std::vector<Chapter>> chaptersFromOutline(const PdfDocument& document,
                                                        const std::vector<std::string>& pageTexts);

// Chapters split at lines set clearly larger than the body text; absent when
// headings cannot be told from body text. With a budget, a stop request ends
// the scan, and a document of more lines than the budget's paragraph limit is
// not split at headings: every line is kept with its size until the end of
// the scan, so a line costs memory as a paragraph does.
std::optional<std::vector<Chapter>> chaptersFromHeadings(const PdfDocument& document,
                                                         const DocumentBudget* budget = nullptr);

// True for a line of 2 to 120 characters, set at `threshold` or larger, that
// is not a short whole number (a page number).
bool isHeadingLine(std::string_view line, double fontSize, double threshold);

}  // namespace sorvan::pdf
