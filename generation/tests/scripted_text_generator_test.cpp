#include "tests/support/scripted_text_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace sorvan::testing {
namespace {

using Reply = ScriptedReply;
using Kind = ScriptedTextGenerator::CallKind;

const ModelTier& tier() { return *ModelCatalog::tier("gemma4-e2b"); }

// A reply for a call number beats the content rules, which beat the queue, and the default comes
// last. Call 2 contains CHAPTER but gets "second". Calls answered by a number or a rule leave the
// queue alone, so "queued 2" is still there for call 5.
TEST(ScriptedTextGeneratorTest, ChoosesRepliesByCallNumberRuleQueueAndDefault) {
  ScriptedTextGenerator g;
  g.setDefaultReply(Reply::answer("default"));
  g.enqueueReply(Reply::answer("queued 1"));
  g.enqueueReply(Reply::answer("queued 2"));
  g.replyWhenContains("CHAPTER", Reply::answer("by content"));
  g.replyWhenStartsWith("Merge", Reply::answer("by prefix"));
  g.replyAtCall(2, Reply::answer("second"));
  struct Step {
    const char* prompt;
    const char* answer;
  };
  const Step steps[] = {
      {"x", "queued 1"},          {"CHAPTER one", "second"}, {"in CHAPTER two", "by content"},
      {"Merge these", "by prefix"}, {"y", "queued 2"},        {"z", "default"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.prompt);
    EXPECT_EQ(g.generate(s.prompt, tier(), 10, false).text, s.answer);
  }
  auto calls = g.completionCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3].prompt, "Merge these");
  EXPECT_EQ(calls[3].completionNumber, 4);
}

TEST(ScriptedTextGeneratorTest, StreamsPiecesThenFails) {
  ScriptedTextGenerator g;
  Reply reply = Reply::answer("Hello  big\nworld");
  g.enqueueReply(reply);
  Reply failing = Reply::failure(GenerationFailure::declined("No."));
  failing.pieces = {"par", "tial"};
  g.failAtCall(2, GenerationFailure::contextOverflow("Too long."));
  g.replyAtCall(3, failing);

  std::vector<std::string> pieces;
  auto collect = [&](const std::string& p) { pieces.push_back(p); };
  auto response = g.generate("a", tier(), 5, false, collect);
  EXPECT_EQ(response.text, "Hello  big\nworld");
  // Pieces break after each run of whitespace and keep it, so joining them restores the text
  // exactly.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello  ", "big\n", "world"}));

  pieces.clear();
  try {
    g.generate("b", tier(), 5, false, collect);
    ADD_FAILURE() << "expected a failure";
  } catch (const GenerationFailure& e) {
    EXPECT_EQ(e, GenerationFailure::contextOverflow("Too long."));
  }
  auto turns = std::vector<ChatTurn>{ChatTurn::make(ChatTurn::Role::user, "q")};
  EXPECT_THROW(g.chat("sys", turns, tier(), 5, collect), GenerationFailure);
  // The list was not cleared after the second call, so this also shows that failAtCall streamed
  // nothing before throwing, whereas a failure reply sends its pieces first.
  EXPECT_EQ(pieces, (std::vector<std::string>{"par", "tial"}));
  auto calls = g.completionCalls();
  // Calls that threw are recorded as well.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].kind, Kind::chat);
  EXPECT_EQ(calls[2].system, "sys");
  EXPECT_EQ(calls[2].turns, turns);
  EXPECT_TRUE(calls[2].hadTokenCallback);
}

TEST(ScriptedTextGeneratorTest, HeldCallEndsWithCancelledWhenStopped) {
  ScriptedTextGenerator g;
  g.setDefaultReply(Reply::answer("one two three"));
  // Holds call 1 after one piece, which is why only "one " arrives before the stop.
  g.holdAtCall(1, 1);
  std::vector<std::string> pieces;
  std::exception_ptr error;
  std::jthread worker([&](std::stop_token stop) {
    try {
      g.generate("p", tier(), 5, false, [&](const std::string& p) { pieces.push_back(p); }, stop);
    } catch (...) {
      // An exception that left the thread function would end the program, so it is carried over to
      // the test thread.
      error = std::current_exception();
    }
  });
  // Stopping before the hold is reached could cancel the call before its first piece.
  ASSERT_TRUE(g.waitUntilHeld());
  worker.request_stop();
  worker.join();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), Cancelled);
  EXPECT_EQ(pieces, (std::vector<std::string>{"one "}));
}

TEST(ScriptedTextGeneratorTest, HeldCallContinuesWhenReleased) {
  ScriptedTextGenerator g;
  g.setDefaultReply(Reply::answer("done"));
  g.holdAtCall(1, 99);  // after the last piece
  std::string text;
  std::jthread worker([&] { text = g.generate("p", tier(), 5, false).text; });
  ASSERT_TRUE(g.waitUntilHeld());
  g.release();
  // The worker writes text, so it must have finished before the comparison.
  worker.join();
  EXPECT_EQ(text, "done");
}

TEST(ScriptedTextGeneratorTest, OtherOperations) {
  ScriptedTextGenerator g;
  EXPECT_EQ(g.activeTierID(), std::nullopt);
  std::vector<Progress> reported;
  g.setPrepareProgress({{100, 50}, {1, 1}});
  g.prepare(tier(), [&](const Progress& p) { reported.push_back(p); });
  EXPECT_EQ(reported, (std::vector<Progress>{{100, 50}, {1, 1}}));
  EXPECT_EQ(g.activeTierID(), "gemma4-e2b");
  g.unload();
  EXPECT_EQ(g.activeTierID(), std::nullopt);

  g.setTokenCounter([](const std::string& s) { return static_cast<std::int64_t>(s.size()); });
  EXPECT_EQ(g.countTokens({{"ab", ""}, {"abc"}}, tier()), (std::vector<std::vector<std::int64_t>>{{2, 0}, {3}}));
  // Comes from the catalog row until setContextTokens() overrides it.
  EXPECT_EQ(g.contextTokens(tier()), 16384);
  g.setContextTokens(100);
  EXPECT_EQ(g.contextTokens(tier()), 100);

  g.setPrepareError(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_THROW(g.prepare(tier()), std::runtime_error);
  std::stop_source stopped;
  stopped.request_stop();
  // The prepare error set above is still in place, so a stop that was already requested takes
  // precedence over it.
  EXPECT_THROW(g.prepare(tier(), stopped.get_token()), Cancelled);
  g.setCountTokensError(std::make_exception_ptr(std::runtime_error("count")));
  EXPECT_THROW(g.countTokens({{"a"}}, tier()), std::runtime_error);
  // calls() also records queries such as activeTierID(), unlike completionCalls().
  EXPECT_EQ(g.calls().front().kind, Kind::activeTierID);
}

// Each number has its own reply, so two calls given the same number would show up as a repeated
// answer.
TEST(ScriptedTextGeneratorTest, ConcurrentCallsGetDistinctNumbers) {
  ScriptedTextGenerator g;
  for (int i = 1; i <= 8; ++i) g.replyAtCall(i, Reply::answer(std::to_string(i)));
  std::vector<std::string> answers(8);
  {
    // The inner scope joins the threads as the vector is destroyed, before the answers are read.
    // Each thread writes only its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { answers[i] = g.generate("p", tier(), 1, false).text; });
    }
  }
  // Threads reach the generator in no fixed order, so only the set of answers can be compared.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

}  // namespace
}  // namespace sorvan::testing
