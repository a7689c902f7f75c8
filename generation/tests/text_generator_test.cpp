/*
 * Checks the text-generation layer from three sides: the failure values, the control-text filter
 * called directly, and that same filter reached through the public calls of a scripted generator.
 * The scripted generator hands out queued replies and records its calls, so a test sets up replies
 * first, makes its calls, then inspects the answers, the streamed pieces or the record. The tables
 * run in loops with a trace per row, so a failing row names itself.
 */
#include "generation/text_generator.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_text_generator.h"
#include "tests/support/text_generator_conformance.h"

namespace sorvan {
namespace {

using Failure = GenerationFailure;

TEST(GenerationFailureTest, EqualityAndDescriptions) {
  // Spelled out again here instead of read from the class, so a change to the production sentence
  // fails the test.
  const std::string fixed =
      "Apple Intelligence declined to summarize this document, and no downloadable model is installed "
      "to fall back to. Choose a Gemma model from the model picker to continue.";
  struct Case {
    const char* name;
    Failure a, b;
    bool equal;
  };
  // Equality needs both the kind and the payload to match. The last row holds two failures that
  // show the same sentence, yet one has an empty payload and the other carries the text.
  const Case cases[] = {
      {"same declined", Failure::declined("No."), Failure::declined("No."), true},
      {"declined vs overflow", Failure::declined("No."), Failure::contextOverflow("No."), false},
      {"different reasons", Failure::declined("No."), Failure::declined("Nope."), false},
      {"unavailable vs declined", Failure::systemModelUnavailable("x"), Failure::declined("x"), false},
      {"no fallback", Failure::declinedWithNoFallback(), Failure::declinedWithNoFallback(), true},
      {"no fallback vs declined with its text", Failure::declinedWithNoFallback(), Failure::declined(fixed),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }

  struct Description {
    Failure failure;
    std::string text;
    bool admitsFallback;
  };
  // An empty reason still admits a fallback, because the kind decides and not the sentence.
  const Description descriptions[] = {
      {Failure::systemModelUnavailable("Apple Intelligence requires a newer version of macOS."),
       "Apple Intelligence requires a newer version of macOS.", true},
      {Failure::declined("r"), "r", true},
      {Failure::contextOverflow(""), "", true},
      {Failure::declinedWithNoFallback(), fixed, false},
  };
  for (const auto& d : descriptions) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(d.failure.what(), d.text);
    EXPECT_EQ(d.failure.description(), d.text);
    EXPECT_EQ(d.failure.admitsFallback(), d.admitsFallback);
  }
  // Binding to the base reference keeps the temporary alive, and shows that the sentence is
  // reachable without knowing the derived type.
  const UserFacingError& asBase = Failure::declined("r");
  EXPECT_EQ(asBase.description(), "r");
}

TEST(TextGeneratorTest, ScriptedGeneratorConforms) {
  testing::ScriptedTextGenerator generator;
  generator.setDefaultReply(testing::ScriptedReply::answer("Hello there, reader."));
  testing::expectTextGeneratorConformance(generator, *ModelCatalog::tier("gemma4-e2b"));
}

TEST(TextGeneratorTest, ConvenienceOperationsPassNoCallbacks) {
  testing::ScriptedTextGenerator generator;
  // The lookup result is dereferenced directly, so the catalog must know this id.
  const ModelTier& tier = *ModelCatalog::tier("gemma4-e4b");
  generator.enqueueReply(testing::ScriptedReply::answer("one two"));
  auto response = generator.generate("p", tier, 7, true);
  EXPECT_EQ(response.text, "one two");
  EXPECT_EQ(response.producedByTierID, "gemma4-e4b");
  generator.prepare(tier);
  auto calls = generator.calls();
  // Stops the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].hadTokenCallback);
  EXPECT_EQ(calls[0].maxTokens, 7);
  EXPECT_TRUE(calls[0].reasoning);
  EXPECT_EQ(calls[1].kind, testing::ScriptedTextGenerator::CallKind::prepare);
}

TEST(WithoutControlText, RemovesControlCharactersAndControlTokens) {
  struct Case {
    const char* name;
    std::string input;
    bool keepChannelMarkers;
    std::string expected;
  };
  // The explicit length 10 keeps the text after the embedded NUL, and "c" is appended separately
  // because "\x7fc" would read as one hex escape. In the "not tokens" row "<unused>" lacks its
  // digits and the blanks break up the others, so nothing is removed.
  const Case cases[] = {
      {"plain text, tab and line feed kept", "A\tb\nc \u00e9 <b>x</b> a < b > c", false,
       "A\tb\nc \u00e9 <b>x</b> a < b > c"},
      {"NUL and other C0 characters, DEL", std::string("a\0b\x01\x1b[0m\r\x7f", 10) + "c", false, "ab[0mc"},
      {"reserved and tool tokens", "x<unused20>y<tool_call|>z<|tool_call><|\"|><end_of_turn><eos>", false, "xyz"},
      {"not tokens", "<unused> <unusedx1> <|a b> <| > <>", false, "<unused> <unusedx1> <|a b> <| > <>"},
      {"channel markers removed", "<|channel>thought x<channel|>y", false, "thought xy"},
      {"channel markers kept for the parser", "<|channel>thought x<channel|>y<unused1>", true,
       "<|channel>thought x<channel|>y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutControlText(c.input, c.keepChannelMarkers), c.expected);
  }
}

TEST(TextGeneratorTest, AnswersAndStreamedPiecesComeWithoutControlText) {
  testing::ScriptedTextGenerator generator;
  const ModelTier& tier = *ModelCatalog::tier("gemma4-e4b");
  testing::ScriptedReply reply;
  reply.text = std::string("Hi\0 there<unused20>.", 20);
  // The NUL piece needs its length, or it would be an empty string. It and "<unused20>" clean down
  // to nothing and are not passed on, so five pieces arrive as three.
  reply.pieces = {"Hi", std::string("\0", 1), " there", "<unused20>", "."};
  generator.enqueueReply(reply);
  // The same reply is queued twice, once for generate and once for chat, so both paths are held to
  // the same result.
  generator.enqueueReply(reply);
  generator.enqueueReply(testing::ScriptedReply::answer("<|channel>thought a<channel|>b\x02"));

  std::vector<std::string> pieces;
  const auto collect = [&](const std::string& piece) { pieces.push_back(piece); };
  EXPECT_EQ(generator.generate("p", tier, 9, false, collect).text, "Hi there.");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hi", " there", "."}));
  // Cleared so that the next comparison sees the pieces of the chat call alone.
  pieces.clear();
  EXPECT_EQ(generator.chat("s", {ChatTurn::make(ChatTurn::Role::user, "q")}, tier, 9, collect).text, "Hi there.");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hi", " there", "."}));
  EXPECT_EQ(generator.generate("p", tier, 9, false).text, "<|channel>thought a<channel|>b")
      << "a completion keeps its channel markers for the parser";
}

}  // namespace
}  // namespace sorvan
