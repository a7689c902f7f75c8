// Turns one XHTML or HTML document into a flat list of headings and
// paragraphs of plain text; shared by the EPUB and MOBI readers. The entity
// repair and the text clean-up are also used by the EPUB package readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "import/html_block.h"
#include "import/import_limits.h"

namespace sorvan::HTMLTextExtractor {

// All functions are pure and thread-safe, and never throw for bad input
// (blocks() throws only for the limits and stop token of a budget given to it).

// Blocks of a document given as raw bytes: an XML walk of the repaired text,
// falling back to regular expressions when the walk gives nothing usable, and
// keeping the result with more text. Empty when nothing readable is found.
// With a budget (which it does not change), the blocks gathered are checked
// against its paragraph limit as they are made and its stop token is
// checked at every element: throws the paragraph refusal or Cancelled.
std::vector<HTMLBlock> blocks(std::string_view data, const DocumentBudget* budget = nullptr);

// The text of the document bytes: UTF-16 when they start with a UTF-16
// byte-order mark, else UTF-8, else Windows-1252 (never fails).
std::string decodedText(std::string_view data);

// The regular-expression extraction alone. Hostile markup that would make the
// expressions run away gives an empty list.
std::vector<HTMLBlock> regexBlocks(std::string_view markup, const DocumentBudget* budget = nullptr);
// Paragraph blocks of markup, cut at block tags.
std::vector<HTMLBlock> paragraphBlocks(std::string_view markup);

// Sum of the grapheme counts of the blocks' texts.
std::size_t textLength(const std::vector<HTMLBlock>& blocks);

// Replaces HTML named character references that XML does not know: the
// common ones and every other HTML5 name, then removes names that are no
// entity at all. The five XML entities and numeric references stay.
std::string repairEntities(std::string_view text);

// Every run of white space (the regular-expression class \s) becomes one
// blank, then white space and line breaks are trimmed from both ends.
std::string cleanedText(std::string_view text);

}  // namespace sorvan::HTMLTextExtractor
