// The answer budget of a book-chat reply and the test whether a finished
// answer looks as if it stopped at that budget.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvan {

// Pure functions; thread-safe.
struct ChatReply {
  // The answer budget below a 7,200-token context.
  static constexpr std::int64_t minimumTokens = 900;
  // The largest answer budget.
  static constexpr std::int64_t maximumTokens = 2048;

  // 900 below 7,200 context tokens, else min(context / 8, 2048).
  static std::int64_t maxTokens(std::int64_t contextTokens);
  // True when the trimmed answer is at least 90 % of the budget long (by the
  // character estimate) and does not end in a terminal character.
  static bool looksCutOff(std::string_view text, std::int64_t maxTokens);
};

}  // namespace sorvan
