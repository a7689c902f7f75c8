// Turns the blocks of one content document into chapters; shared by the EPUB
// reader (one call per spine document) and the MOBI reader (one per segment).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "import/html_block.h"
#include "library/imported_document.h"

namespace sorvan {

// Never empty. With fewer than two headings at the top level: exactly one
// chapter, titled `tocTitle` or else by the first heading, the other headings
// kept as paragraphs (one equal to the title dropped). Otherwise one chapter
// per top-level heading, with a leading chapter titled `tocTitle` for the text
// before the first of them. Every chapter has heading level 1. Pure; never throws.
std::vector<Chapter> chapters(const std::vector<HTMLBlock>& blocks,
                              const std::optional<std::string>& tocTitle);

}  // namespace sorvan
