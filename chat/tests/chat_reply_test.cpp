/*
 * Checks the two rules that govern a reply's length: how many tokens it may use for a given
 * context, and whether a finished text looks as if it ran out of them. The second takes a token
 * budget like the one the first produces and judges by length and final character.
 */
#include "chat/chat_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

TEST(ChatReplyTest, MaxTokens) {
  // The budget is an eighth of the context, rounded down and held between 900 and 2048: 7199 gives
  // 899 and is raised, 16383 gives 2047, and 32768 would give 4096 and is lowered.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {4096, 900}, {7199, 900}, {7200, 900}, {8192, 1024}, {16384, 2048}, {32768, 2048}, {0, 900}, {16383, 2047}};
  for (auto [context, budget] : cases) EXPECT_EQ(ChatReply::maxTokens(context), budget) << context;
  EXPECT_EQ(ChatReply::minimumTokens, 900);
  EXPECT_EQ(ChatReply::maximumTokens, 2048);
}

TEST(ChatReplyTest, LooksCutOff) {
  // `n` characters: letters followed by the given ending (one character).
  auto answer = [](std::size_t n, const std::string& ending) { return std::string(n - 1, 'a') + ending; };
  auto accented = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC3\xA9";
    return s;
  };
  auto decomposed = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "e\xCC\x81";
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    std::int64_t budget;
    bool cutOff;
  };
  // The limit fits 3.6 characters per token, rounded down: 900 gives 3240, and 2048 gives 7372. At
  // or above it, an answer counts as cut off unless it ends in an accepted closing mark. Trailing
  // white space is removed before both checks, so 3239 letters plus four blanks stay below the
  // limit. A full stop carrying a combining mark is a different character and does not close the
  // answer.
  const Case cases[] = {
      {"3239 letters", answer(3239, "a"), 900, false},
      {"3240 letters", answer(3240, "a"), 900, true},
      {"full stop", answer(3240, "."), 900, false},
      {"exclamation", answer(3240, "!"), 900, false},
      {"question", answer(3240, "?"), 900, false},
      {"straight quote", answer(3240, "\""), 900, false},
      {"right parenthesis", answer(3240, ")"), 900, false},
      {"right bracket", answer(3240, "]"), 900, false},
      {"colon", answer(3240, ":"), 900, false},
      {"ellipsis", answer(3240, "\xE2\x80\xA6"), 900, false},
      {"curly double quote", answer(3240, "\xE2\x80\x9D"), 900, false},
      {"curly single quote", answer(3240, "\xE2\x80\x99"), 900, true},
      {"asterisk", answer(3240, "*"), 900, true},
      {"full stop with a combining mark", answer(3239, "a") + ".\xCC\x81", 900, true},
      {"2048 budget short", answer(7371, "a"), 2048, false},
      {"2048 budget long", answer(7372, "a"), 2048, true},
      {"trailing white space ignored", answer(3239, "a") + "  \n\t", 900, false},
      {"trailing white space after a letter", answer(3240, "a") + " \n", 900, true},
      {"trailing white space after a stop", answer(3240, ".") + " \n", 900, false},
      {"white space only", std::string(5000, ' '), 900, false},
      {"empty", "", 900, false},
      {"characters, not bytes", accented(3239), 900, false},
      {"decomposed characters", decomposed(3240), 900, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatReply::looksCutOff(c.text, c.budget), c.cutOff);
  }
}

}  // namespace
}  // namespace sorvan
