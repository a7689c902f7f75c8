#include "generation/text_generator.h"

#include <gtest/gtest.h>

#include "tests/support/scripted_text_generator.h"
#include "tests/support/text_generator_conformance.h"

namespace sorvan {
namespace {

using Failure = GenerationFailure;

TEST(GenerationFailureTest, EqualityAndDescriptions) {
  const std::string fixed =
      "Apple Intelligence declined to summarize this document, and no downloadable model is installed "
      "to fall back to. Choose a Gemma model from the model picker to continue.";
  struct Case {
    const char* name;
    Failure a, b;
    bool equal;
  };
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
  const ModelTier& tier = *ModelCatalog::tier("gemma4-e4b");
  generator.enqueueReply(testing::ScriptedReply::answer("one two"));
  auto response = generator.generate("p", tier, 7, true);
  EXPECT_EQ(response.text, "one two");
  EXPECT_EQ(response.producedByTierID, "gemma4-e4b");
  generator.prepare(tier);
  auto calls = generator.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].hadTokenCallback);
  EXPECT_EQ(calls[0].maxTokens, 7);
  EXPECT_TRUE(calls[0].reasoning);
  EXPECT_EQ(calls[1].kind, testing::ScriptedTextGenerator::CallKind::prepare);
}

}  // namespace
}  // namespace sorvan
