// Sentence and grapheme-cluster segmentation of UTF-8 text through ICU, with
// positions as byte offsets into the text. Each function throws
// std::runtime_error only when ICU's break rules cannot be loaded (a broken
// installation); any text, valid or not, is segmented without failing.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace sorvan::summarize {

// The sentences of `s` in order, as ICU's root-locale sentence break iterator
// finds them: consecutive, non-empty, together covering the whole text (white
// space after a sentence stays with it). Thread-safe.
std::vector<std::string_view> sentences(std::string_view s);

// Byte offsets of the extended grapheme cluster boundaries of `s`, from 0 to
// s.size() inclusive; an empty text gives {0}. Thread-safe.
std::vector<std::size_t> graphemeBoundaries(std::string_view s);

// Number of extended grapheme clusters of `s`. Thread-safe.
std::size_t graphemeCount(std::string_view s);

}  // namespace sorvan::summarize
