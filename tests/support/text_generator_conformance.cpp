/*
 * Runs a fixed series of checks on a text generator handed in by a test, going through its public
 * calls. The entry point at the end checks token counts, context size and the active tier, then
 * completions and cancellation as the options allow. For the call without a callback it puts a
 * forwarding wrapper in front of the generator and counts what reaches the wrapper's hooks. A
 * failed expectation is recorded against the running test, and the later groups still run.
 */
#include "tests/support/text_generator_conformance.h"

#include <gtest/gtest.h>

#include <atomic>

namespace sorvan::testing {

namespace {

using Counts = std::vector<std::vector<std::int64_t>>;
using Batches = std::vector<std::vector<std::string>>;

// Forwards every operation to a back end through its public interface and
// notes whether a completion arrived with a token callback.
class CallbackSpy : public TextGenerator {
 public:
  // Holds a reference, so the wrapped generator must outlive the spy.
  explicit CallbackSpy(TextGenerator& inner) : inner_(inner) {}
  std::atomic<int> completions{0};
  std::atomic<int> withCallback{0};

 private:
  void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) override {
    // The token was taken by value and is not used again here, so it is moved on.
    inner_.prepare(tier, progress, std::move(stop));
  }
  void doUnload() override { inner_.unload(); }
  std::optional<std::string> doActiveTierID() override { return inner_.activeTierID(); }
  GeneratedResponse doGenerate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                               bool reasoning, const TokenCallback& onToken, std::stop_token stop) override {
    // Noted before forwarding, so a completion that throws is counted too.
    note(onToken);
    return inner_.generate(prompt, tier, maxTokens, reasoning, onToken, std::move(stop));
  }
  GeneratedResponse doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                           const ModelTier& tier, std::int64_t maxTokens, const TokenCallback& onToken,
                           std::stop_token stop) override {
    note(onToken);
    return inner_.chat(system, turns, tier, maxTokens, onToken, std::move(stop));
  }
  Counts doCountTokens(const Batches& batches, const ModelTier& tier) override {
    return inner_.countTokens(batches, tier);
  }
  std::int64_t doContextTokens(const ModelTier& tier) override { return inner_.contextTokens(tier); }

  void note(const TokenCallback& onToken) {
    ++completions;
    if (onToken) ++withCallback;
  }

  TextGenerator& inner_;
};

// Checks one list per batch and one number per text, not the numbers themselves: batches of 2, 0
// and 1 texts must give lists of 2, 0 and 1 counts.
void expectCountShapes(TextGenerator& generator, const ModelTier& tier) {
  EXPECT_EQ(generator.countTokens({}, tier), Counts{});
  EXPECT_EQ(generator.countTokens(Batches(3), tier), Counts(3));
  auto counts = generator.countTokens({{"One", "two three"}, {}, {"four"}}, tier);
  // An assertion, because the indexing below needs three lists to exist.
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].size(), 2u);
  EXPECT_EQ(counts[1].size(), 0u);
  EXPECT_EQ(counts[2].size(), 1u);
  for (const auto& batch : counts) {
    for (auto n : batch) EXPECT_GE(n, 0);
  }
}

void expectConvenienceGenerateHasNoCallback(TextGenerator& generator, const ModelTier& tier) {
  CallbackSpy spy(generator);
  GeneratedResponse response;
  // Callback and stop token are left out here. A throw ends the check, as the response would then
  // hold nothing from the back end.
  ASSERT_NO_THROW(response = spy.generate("Say hello.", tier, 16, false));
  EXPECT_EQ(spy.completions.load(), 1);
  EXPECT_EQ(spy.withCallback.load(), 0);
  EXPECT_FALSE(response.producedByTierID.empty());
}

void expectStreamedCompletion(TextGenerator& generator, const ModelTier& tier) {
  int pieces = 0;
  GeneratedResponse response;
  auto turns = std::vector<ChatTurn>{ChatTurn::make(ChatTurn::Role::user, "Hello?")};
  ASSERT_NO_THROW(response = generator.chat("Answer briefly.", turns, tier, 16,
                                            [&](const std::string&) { ++pieces; }));
  // An empty answer may stream nothing; one with text must have reached the callback at least
  // once.
  if (!response.text.empty()) {
    EXPECT_GT(pieces, 0);
  }
}

void expectCancellation(TextGenerator& generator, const ModelTier& tier) {
  std::stop_source source;
  // Stopped before either call starts, so the outcome does not depend on timing.
  source.request_stop();
  int pieces = 0;
  auto count = [&](const std::string&) { ++pieces; };
  EXPECT_THROW(generator.generate("Say hello.", tier, 16, false, count, source.get_token()), Cancelled);
  auto turns = std::vector<ChatTurn>{ChatTurn::make(ChatTurn::Role::user, "Hello?")};
  EXPECT_THROW(generator.chat("", turns, tier, 16, count, source.get_token()), Cancelled);
  // Both calls share the counter, so a token streamed by either one fails here.
  EXPECT_EQ(pieces, 0);
}

}  // namespace

void expectTextGeneratorConformance(TextGenerator& generator, const ModelTier& tier,
                                    const ConformanceOptions& options) {
  SCOPED_TRACE("TextGenerator conformance for tier " + tier.id);
  {
    // The enclosing block ends this trace, so failures further down do not carry its message.
    SCOPED_TRACE("countTokens keeps the shape of its input");
    expectCountShapes(generator, tier);
  }
  EXPECT_GT(generator.contextTokens(tier), 0);
  // The result is ignored: having no active tier is a valid answer, throwing is not.
  EXPECT_NO_THROW(generator.activeTierID());
  if (options.canGenerate) {
    SCOPED_TRACE("completions");
    expectConvenienceGenerateHasNoCallback(generator, tier);
    expectStreamedCompletion(generator, tier);
  }
  if (options.checkCancellation) {
    SCOPED_TRACE("a stopped token ends a completion with Cancelled");
    expectCancellation(generator, tier);
  }
}

}  // namespace sorvan::testing
