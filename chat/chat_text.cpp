/*
 * Classifies single code points, with a shortcut for ASCII before ICU's category masks, and finds
 * a text's last grapheme by measuring all that precedes it.
 */
#include "chat/chat_text.h"

#include <unicode/uchar.h>

#include "core/text.h"

namespace sorvan::chattext {

bool isAlphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  constexpr std::uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

std::string_view lastGrapheme(std::string_view s) {
  const std::size_t count = text::graphemeCount(s);
  if (count == 0) return {};
  // Measured in bytes, so the cut falls on a cluster boundary.
  const std::size_t prefixBytes = text::graphemePrefix(s, count - 1).size();
  return s.substr(prefixBytes);
}

}  // namespace sorvan::chattext
