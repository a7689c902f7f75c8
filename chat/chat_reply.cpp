/*
 * Derives the answer budget from the model's context size, and judges by length and last character
 * whether a finished answer ran into its budget.
 */
#include "chat/chat_reply.h"

#include <algorithm>
#include <string>

#include "chat/chat_text.h"
#include "core/text.h"

namespace sorvan {

namespace {

bool isTerminal(std::string_view lastCharacter) {
  static constexpr std::string_view terminals[] = {".", "!", "?", "\u201D", "\"", ")", "]", ":", "\u2026"};
  return std::find(std::begin(terminals), std::end(terminals), lastCharacter) != std::end(terminals);
}

}  // namespace

std::int64_t ChatReply::maxTokens(std::int64_t contextTokens) {
  // The steps meet without a jump, as 7200 / 8 is exactly 900; the upper limit takes over from
  // 16384 tokens on.
  if (contextTokens < 7200) return minimumTokens;
  return std::min<std::int64_t>(contextTokens / 8, maximumTokens);
}

bool ChatReply::looksCutOff(std::string_view answer, std::int64_t budget) {
  const std::string trimmed = text::trimmed(answer);
  if (trimmed.empty()) return false;
  const auto characters = static_cast<std::int64_t>(text::graphemeCount(trimmed));
  const std::int64_t estimate = std::max<std::int64_t>(1, characters / 4);
  // A budget of 900 gives a threshold of 810, about 3240 characters; shorter answers are never
  // reported, whatever they end with.
  const auto threshold = static_cast<std::int64_t>(0.9 * static_cast<double>(budget));
  if (estimate < threshold) return false;
  return !isTerminal(chattext::lastGrapheme(trimmed));
}

}  // namespace sorvan
