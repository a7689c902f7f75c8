// Small text helpers of the book chat on top of core/text.h. Thread-safe.
#pragma once

#include <string_view>

namespace sorvan::chattext {

// Letters, marks and numbers of any script (general categories L, M and N).
bool isAlphanumeric(char32_t c);

// The last user-perceived character (grapheme cluster) of the text; empty for
// the empty text. A view into `s`.
std::string_view lastGrapheme(std::string_view s);

}  // namespace sorvan::chattext
