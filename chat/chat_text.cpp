#include "chat/chat_text.h"

#include "core/text.h"

namespace sorvan::chattext {

std::string_view lastGrapheme(std::string_view s) {
  const std::size_t count = text::graphemeCount(s);
  if (count == 0) return {};
  const std::size_t prefixBytes = text::graphemePrefix(s, count - 1).size();
  return s.substr(prefixBytes);
}

}  // namespace sorvan::chattext
