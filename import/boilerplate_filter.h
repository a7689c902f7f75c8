// Removes Project Gutenberg licence front and back matter and chapters too
// short to matter from an extracted document; every format passes through it.
#pragma once

#include <string_view>
#include <vector>

#include "library/imported_document.h"

namespace sorvan::BoilerplateFilter {

// Pure functions on values; thread-safe; never throw for any input.

// The document with its Gutenberg frame stripped and chapters whose paragraphs
// hold fewer than 600 characters removed. When nothing would remain, the
// document comes back with its chapters exactly as given. Title, author and
// format are unchanged.
ImportedDocument apply(ImportedDocument document);

// The chapters after the first start marker and before the first end marker.
std::vector<Chapter> stripGutenbergFrame(std::vector<Chapter> chapters);

// Whether the text, upper-cased, holds "*** " + word + " OF" and also
// "PROJECT GUTENBERG". `word` is "START" or "END".
bool isGutenbergMarker(std::string_view text, std::string_view word);

}  // namespace sorvan::BoilerplateFilter
