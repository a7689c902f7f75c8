/*
 * Checks how ThoughtChannel::parse divides a model's text into answer and reasoning. One table of
 * inputs covers text without blocks, then closed, repeated, empty and unclosed blocks, and
 * leftover control text.
 */
#include "summarize/thought_channel.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

using ThoughtChannel::Result;

struct Case {
  const char* name;
  std::string input;
  Result expected;
};

// Spelled out rather than taken from the header, so changing a marker there makes these cases
// fail.
const std::string kOpen = "<|channel>thought";
const std::string kClose = "<channel|>";

TEST(ThoughtChannel, SplitsReasoningFromTheAnswer) {
  // In the control-character case the literal is split after \x01, since a hex escape would
  // otherwise take the "a" of "an" as another digit. The NUL is appended as a std::string because
  // a literal added through a char pointer ends at its first NUL.
  const Case cases[] = {
      {"no markers: unchanged and untrimmed", "  ## SYNOPSIS\nText \n", {"  ## SYNOPSIS\nText \n", std::nullopt, false}},
      {"no markers, empty input", "", {"", std::nullopt, false}},
      {"closing marker alone is control text, removed", " a" + kClose + "b ", {" ab ", std::nullopt, false}},
      {"control characters and tokens left after the markers go",
       kOpen + "pl\x01" "an<unused20>" + kClose + "## SYNOPSIS\nIt<tool_call|> ends.\x00" + std::string(1, '\0'),
       {"## SYNOPSIS\nIt ends.", "plan", false}},
      {"block then synopsis", kOpen + "plan" + kClose + "\n## SYNOPSIS\nIt ends.",
       {"## SYNOPSIS\nIt ends.", "plan", false}},
      {"text on both sides joined without separator", "before " + kOpen + " x " + kClose + "after",
       {"before after", "x", false}},
      {"two blocks give two paragraphs", kOpen + "one" + kClose + "A" + kOpen + "\n two \n" + kClose + "B",
       {"AB", "one\n\ntwo", false}},
      {"unclosed block after text", "Answer so far " + kOpen + " thinking on",
       {"Answer so far", "thinking on", true}},
      {"block closing at once, nothing after", kOpen + kClose, {"", std::nullopt, true}},
      {"empty blocks are dropped", kOpen + "  " + kClose + "x" + kOpen + "y" + kClose,
       {"x", "y", false}},
      {"opening marker inside a block belongs to it", kOpen + "a" + kOpen + "b" + kClose + "c",
       {"c", "athoughtb", false}},
      {"answer only white space is empty", kOpen + "plan" + kClose + " \n\t", {"", "plan", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result got = ThoughtChannel::parse(c.input);
    // Compared field by field, so a failure names the part that differs.
    EXPECT_EQ(got.answer, c.expected.answer);
    EXPECT_EQ(got.reasoning, c.expected.reasoning);
    EXPECT_EQ(got.isTruncatedThought, c.expected.isTruncatedThought);
  }
}

}  // namespace
}  // namespace sorvan
