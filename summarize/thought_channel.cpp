/*
 * Walks the text from marker to marker, gathering what lies outside the blocks into the answer and
 * the inside of each block into a list, then strips leftover control text from both and sets the
 * truncation flag.
 */
#include "summarize/thought_channel.h"

#include <vector>

#include "core/text.h"
#include "generation/text_generator.h"

namespace sorvan::ThoughtChannel {

Result parse(std::string_view text) {
  if (text.find(openingMarker) == std::string_view::npos) {
    return Result{withoutControlText(text), std::nullopt, false};
  }
  std::string answer;
  std::vector<std::string> blocks;
  bool unclosed = false;
  std::string_view rest = text;
  while (true) {
    std::size_t open = rest.find(openingMarker);
    if (open == std::string_view::npos) break;
    answer.append(rest.substr(0, open));
    std::string_view inside = rest.substr(open + openingMarker.size());
    std::size_t close = inside.find(closingMarker);
    if (close == std::string_view::npos) {
      blocks.push_back(text::trimmed(inside));
      // Text after an unclosed marker is reasoning, so the append after the loop must add nothing.
      rest = {};
      unclosed = true;
      break;
    }
    blocks.push_back(text::trimmed(inside.substr(0, close)));
    rest = inside.substr(close + closingMarker.size());
  }
  answer.append(rest);

  Result result;
  // The markers are taken; whatever control text is left goes.
  result.answer = text::trimmed(withoutControlText(answer));
  std::string reasoning;
  for (const std::string& block : blocks) {
    // An inner opening marker loses only its control part here: "a<|channel>thoughtb" becomes
    // "athoughtb". Blocks left empty are skipped, so they add no blank paragraph.
    const std::string clean = text::trimmed(withoutControlText(block));
    if (clean.empty()) continue;
    if (!reasoning.empty()) reasoning += "\n\n";
    reasoning += clean;
  }
  if (!reasoning.empty()) result.reasoning = std::move(reasoning);
  result.isTruncatedThought = unclosed || result.answer.empty();
  return result;
}

}  // namespace sorvan::ThoughtChannel
