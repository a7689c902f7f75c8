/*
 * Runs AppleIntelligenceGenerator against a scripted platform, so that snapshots, errors, delays
 * and stops come exactly when a test wants them. A test queues stream attempts on the platform,
 * calls generate or chat, and then reads the requests, sessions and model handles the platform
 * recorded. Queued attempts are used in order, one for each stream, so a busy error followed by an
 * answer plays out a retry. The sleeper records the waits between attempts and shares the fake
 * clock with the generator, which keeps speeds and retry waits independent of real time.
 */
#include "generation/builtin_model_backend.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/text.h"
#include "tests/support/scripted_system_language_model.h"
#include "tests/support/text_generator_conformance.h"

namespace sorvan {
namespace {

using testing::busyFoundationError;
using testing::FakeClock;
using testing::RecordingSleeper;
using testing::ScriptedStreamAttempt;
using testing::ScriptedSystemLanguageModel;
using Kind = GenerationFailure::Kind;
using Reason = SystemModelUnavailableReason;
using namespace std::chrono_literals;

// The final sentence once all retries of a busy model are used up; a single busy error does not
// produce it.
const char* const busySentence =
    "Apple Intelligence is busy right now. Keep Sorvan in the foreground and try again in a moment.";
// The catch-all decline, shared by the model error kinds without a sentence of their own, by
// errors of foreign types, and by a platform that has no model.
const char* const couldNotComplete = "Apple Intelligence couldn't complete this request.";

// The member order matters: the sleeper takes the clock's address and the generator takes
// platform, clock and sleeper, and members are constructed in the order they are declared.
// GoogleTest builds a new fixture for each test, so queued attempts and recorded calls do not
// carry over.
class BuiltinModelBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedSystemLanguageModel> platform = std::make_shared<ScriptedSystemLanguageModel>();
  FakeClock clock;
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>(&clock);
  AppleIntelligenceGenerator generator{platform, clock, sleeper};
  const ModelTier& tier = ModelCatalog::systemTier();

  // Runs generate and returns the pieces given to onToken with the response.
  std::pair<std::vector<std::string>, GeneratedResponse> generateCollecting(const std::string& prompt,
                                                                            std::stop_token stop = {}) {
    std::vector<std::string> pieces;
    auto response = generator.generate(prompt, tier, 100, false,
                                       [&](const std::string& piece) { pieces.push_back(piece); }, stop);
    return {pieces, response};
  }
};

// Runs the call and returns the GenerationFailure it threw, so that a test can compare kind and
// description. An exception of another type is not caught here and fails the test by escaping.
GenerationFailure failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const GenerationFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no GenerationFailure was thrown";
  // Only satisfies the return type. ADD_FAILURE does not end the function, so the test is already
  // marked as failed while the caller goes on comparing.
  return GenerationFailure::declinedWithNoFallback();
}

// ---------------------------------------------------------------- availability

TEST_F(BuiltinModelBackendTest, AvailabilitySentencesAndPrepare) {
  struct Case {
    bool hasModel;
    SystemModelAvailability availability;
    std::optional<std::string> sentence;
  };
  // The first row sets the availability to available and still expects a sentence, because a
  // missing model is checked ahead of the availability. The remaining rows have a model and differ
  // in the reason alone.
  const std::vector<Case> cases = {
      {false, SystemModelAvailability::available(), "Apple Intelligence requires a newer version of macOS."},
      {true, SystemModelAvailability::available(), std::nullopt},
      {true, SystemModelAvailability::unavailable(Reason::deviceNotEligible),
       "This Mac doesn't support Apple Intelligence."},
      {true, SystemModelAvailability::unavailable(Reason::appleIntelligenceNotEnabled),
       "Apple Intelligence is turned off in System Settings."},
      {true, SystemModelAvailability::unavailable(Reason::modelNotReady),
       "Apple Intelligence is still downloading its model."},
      {true, SystemModelAvailability::unavailable(Reason::other), "Apple Intelligence isn't available right now."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence.value_or("available"));
    platform->setHasBuiltInModel(c.hasModel);
    platform->setAvailability(c.availability);
    EXPECT_EQ(AppleIntelligence::unavailableReason(*platform), c.sentence);
    EXPECT_EQ(AppleIntelligence::isAvailable(*platform), !c.sentence);
    // The active tier follows the availability at the moment of the call, without a prepare before
    // it: the same generator changes its answer from row to row.
    EXPECT_EQ(generator.activeTierID(), c.sentence ? std::nullopt : std::optional<std::string>("apple-intelligence"));
    int progressCalls = 0;
    auto prepare = [&] { generator.prepare(tier, [&](const Progress&) { ++progressCalls; }); };
    if (c.sentence) {
      auto failure = failureOf(prepare);
      EXPECT_EQ(failure, GenerationFailure::systemModelUnavailable(*c.sentence));
      EXPECT_EQ(failure.description(), *c.sentence);
    } else {
      EXPECT_NO_THROW(prepare());
    }
    // There is nothing to download for this model, so prepare reports no progress, whether it
    // succeeds or throws.
    EXPECT_EQ(progressCalls, 0);
  }
}

// Uses the default arguments, which reach the real platform of the system. The expectations
// therefore hold only where that platform has no built-in model.
TEST(BuiltinModelOnLinuxTest, ReportsTheModelAsMissing) {
  EXPECT_FALSE(AppleIntelligence::isAvailable());
  EXPECT_EQ(AppleIntelligence::unavailableReason(), "Apple Intelligence requires a newer version of macOS.");

  AppleIntelligenceGenerator generator;
  const ModelTier& tier = ModelCatalog::systemTier();
  EXPECT_EQ(generator.activeTierID(), std::nullopt);
  EXPECT_EQ(failureOf([&] { generator.prepare(tier); }),
            GenerationFailure::systemModelUnavailable("Apple Intelligence requires a newer version of macOS."));
  EXPECT_EQ(generator.contextTokens(tier), 4096);
  // Without token queries the estimate answers: 3 characters give the minimum of 1, and 400
  // characters give 400 / 4 = 100.
  EXPECT_EQ(generator.countTokens({{"abc", std::string(400, 'x')}}, tier),
            (std::vector<std::vector<std::int64_t>>{{1, 100}}));
  // The platform raises a FoundationError that does not count as busy, so the request ends at once
  // with the generic decline instead of going through the retry waits.
  EXPECT_EQ(failureOf([&] { generator.generate("Hello", tier, 10, false); }),
            GenerationFailure::declined(couldNotComplete));
  testing::expectTextGeneratorConformance(generator, tier, {.canGenerate = false});
  EXPECT_EQ(makeAppleIntelligenceGeneratorIfSupported(), nullptr);
}

// A null result is how a caller learns that there is no built-in back end; FallbackGenerator
// accepts that null as its system generator.
TEST(BuiltinModelOnLinuxTest, AGeneratorIsMadeOnlyWhereTheSystemHasTheModel) {
  auto platform = std::make_shared<ScriptedSystemLanguageModel>();
  EXPECT_NE(makeAppleIntelligenceGeneratorIfSupported(platform), nullptr);
  platform->setHasBuiltInModel(false);
  EXPECT_EQ(makeAppleIntelligenceGeneratorIfSupported(platform), nullptr);
}

// The shared contract has to hold on both paths, with token counts from the model and with the
// estimate that replaces them.
TEST_F(BuiltinModelBackendTest, ConformsToTextGenerator) {
  testing::expectTextGeneratorConformance(generator, tier);
  platform->setHasTokenQueries(false);
  AppleIntelligenceGenerator withoutQueries{platform, clock, sleeper};
  testing::expectTextGeneratorConformance(withoutQueries, tier);
}

// ---------------------------------------------------------------- streaming

TEST_F(BuiltinModelBackendTest, PassesEachSnapshotsNewCharacters) {
  // Eleven user-perceived characters, several of them more than one code point.
  const std::string text = "ab\U0001F44D\U0001F3FDcde\u0301 f\U0001F1EB\U0001F1F7gh";
  // The prefixes below cut after 2, 5, 9 and 11 characters. If the text split differently, those
  // cuts would fall elsewhere and the expected pieces would prove nothing.
  ASSERT_EQ(text::graphemeCount(text), 11u);
  auto prefix = [&](std::size_t n) { return text::graphemePrefix(text, n); };
  platform->enqueueAttempt(ScriptedStreamAttempt::snapshotsOf({prefix(2), prefix(5), prefix(9), prefix(11)}));

  auto [pieces, response] = generateCollecting("Tell me.");
  // Each piece is the byte range between two prefixes. By characters the pieces are a and b, then
  // the thumb with c and d, then the accented e, the space, f and the flag, then g and h. Cutting
  // by code points could separate the skin tone or the accent from its base.
  std::vector<std::string> expected = {prefix(2), prefix(5).substr(prefix(2).size()),
                                       prefix(9).substr(prefix(5).size()), text.substr(prefix(9).size())};
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(response.text, text);
  EXPECT_EQ(response.producedByTierID, "apple-intelligence");
}

TEST_F(BuiltinModelBackendTest, AShorterSnapshotReplacesTheTextWithoutACall) {
  // Lengths are compared with the previous snapshot: 5 gives "Hello", 3 is shorter and gives no
  // piece, 5 after 3 gives what follows the third character, "p!", and 4 is shorter again. The
  // joined pieces can thus differ from the response, which is the last snapshot.
  platform->enqueueAttempt(ScriptedStreamAttempt::snapshotsOf({"Hello", "Hel", "Help!", "Help"}));
  auto [pieces, response] = generateCollecting("x");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", "p!"}));
  EXPECT_EQ(response.text, "Help");
}

TEST_F(BuiltinModelBackendTest, SendsThePromptUnchangedWithFixedOptions) {
  // The trailing newline checks that the prompt is not trimmed. The two calls also differ in the
  // reasoning flag, which has no counterpart among the generation options.
  generator.generate("Summarise this.\n", tier, 321, true);
  generator.generate("Again.", tier, 5, false);
  auto requests = platform->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].prompt, "Summarise this.\n");
  EXPECT_EQ(requests[0].instructions, std::nullopt);
  // Sampling stays absent, which leaves the choice to the model, the temperature is fixed at 0.3,
  // and only the token limit comes from the caller.
  EXPECT_EQ(requests[0].options, (GenerationOptions{std::nullopt, 0.3, 321}));
  EXPECT_EQ(requests[1].options.maximumResponseTokens, 5);
  // A conversation keeps context, so separate requests need separate sessions; otherwise the
  // second prompt would be answered in the light of the first.
  EXPECT_NE(requests[0].sessionNumber, requests[1].sessionNumber);
  // One model handle serves every request.
  auto models = platform->modelRequests();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].useCase, SystemModelUseCase::general);
  EXPECT_EQ(models[0].guardrails, SystemModelGuardrails::permissiveContentTransformations);
}

TEST_F(BuiltinModelBackendTest, ChatFlattensTheTurnsUnderTheInstructions) {
  std::vector<ChatTurn> turns = {ChatTurn::make(ChatTurn::Role::user, "A"),
                                 ChatTurn::make(ChatTurn::Role::assistant, "B"),
                                 ChatTurn::make(ChatTurn::Role::user, "C")};
  generator.chat("Be brief.", turns, tier, 64, nullptr);
  auto requests = platform->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].instructions, "Be brief.");
  // Every turn but the last carries its role as a label, and a blank line separates the turns. The
  // last one stands bare, as the text to be answered.
  EXPECT_EQ(requests[0].prompt, "User: A\n\nAssistant: B\n\nC");
  EXPECT_EQ(AppleIntelligenceGenerator::chatPrompt({}), "");
  // The last turn is left unlabelled whatever its role, so a lone assistant turn comes out as its
  // plain text.
  EXPECT_EQ(AppleIntelligenceGenerator::chatPrompt({ChatTurn::make(ChatTurn::Role::assistant, "Only")}), "Only");
}

TEST(BuiltinModelEstimateTest, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::int64_t tokens;
  };
  // The estimate is the number of user-perceived characters divided by 4, rounded down, but at
  // least 1: 7 gives 1 and 8 gives 2. The eight accented letters take 16 bytes and would give 4 if
  // bytes were counted; the three thumbs take 24 bytes and would give 6, but 3 / 4 rounds to 0 and
  // is raised to 1.
  const std::vector<Case> cases = {{"", 1},
                                   {"abc", 1},
                                   {"abcd", 1},
                                   {"abcdefg", 1},
                                   {"abcdefgh", 2},
                                   {std::string(400, 'x'), 100},
                                   {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 2},
                                   {"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD", 1}};
  for (const auto& c : cases) EXPECT_EQ(AppleIntelligenceGenerator::estimatedTokens(c.text), c.tokens) << c.text;
}

TEST_F(BuiltinModelBackendTest, SpeedIsEstimatedTokensOverWallClockSeconds) {
  // Two snapshots move the clock by 2 seconds in total. The final 400 characters are estimated at
  // 100 tokens, so the speed is 100 / 2 = 50; the first snapshot's 200 characters are part of the
  // 400 and are not added again.
  platform->advanceClockPerSnapshot(&clock, 1s);
  platform->enqueueAttempt(ScriptedStreamAttempt::snapshotsOf({std::string(200, 'x'), std::string(400, 'x')}));
  auto response = generator.generate("x", tier, 10, false);
  ASSERT_TRUE(response.tokensPerSecond.has_value());
  EXPECT_DOUBLE_EQ(*response.tokensPerSecond, 50.0);

  // With no clock to advance, no time passes during the stream. The speed is then absent, since
  // dividing by zero seconds would give no usable number.
  platform->advanceClockPerSnapshot(nullptr, 0s);
  platform->enqueueAttempt(ScriptedStreamAttempt::snapshotsOf({"abc"}));
  response = generator.generate("x", tier, 10, false);
  EXPECT_EQ(response.text, "abc");
  EXPECT_EQ(response.tokensPerSecond, std::nullopt);
}

TEST_F(BuiltinModelBackendTest, TwoRequestsStreamAtTheSameTime) {
  auto held = ScriptedStreamAttempt::answer("first answer");
  // Lets the first piece through and stops the stream before the second, which keeps this request
  // open until release is called.
  held.holdBefore = 1;
  platform->enqueueAttempt(held);
  platform->enqueueAttempt(ScriptedStreamAttempt::answer("second answer"));
  auto first = std::async(std::launch::async, [&] { return generator.generate("one", tier, 10, false); });
  // Waiting here ensures that the first request has taken the held attempt. Without it the second
  // call could take that attempt instead and block the test's own thread.
  ASSERT_TRUE(platform->waitUntilHeld());
  // This returns while the first stream is still held. A generator that ran requests one after
  // another would hang here.
  EXPECT_EQ(generator.generate("two", tier, 10, false).text, "second answer");
  platform->release();
  EXPECT_EQ(first.get().text, "first answer");
}

// ---------------------------------------------------------------- errors

TEST_F(BuiltinModelBackendTest, MapsEveryModelErrorToItsSentence) {
  using E = LanguageModelGenerationError::Kind;
  struct Case {
    E kind;
    Kind failureKind;
    std::string sentence;
  };
  // One row for each error kind. Only the window overflow and the missing assets get a failure
  // kind of their own; the others are declines that differ in their sentence.
  const std::vector<Case> cases = {
      {E::exceededContextWindowSize, Kind::contextOverflow,
       "The passage is longer than Apple Intelligence can read at once."},
      {E::assetsUnavailable, Kind::systemModelUnavailable, "Apple Intelligence is still downloading its model."},
      {E::guardrailViolation, Kind::declined, "Apple Intelligence declined this content."},
      {E::unsupportedLanguageOrLocale, Kind::declined, "Apple Intelligence doesn't support this document's language."},
      {E::rateLimited, Kind::declined, "Apple Intelligence is rate limited right now."},
      {E::refusal, Kind::declined, "Apple Intelligence refused this request."},
      {E::concurrentRequests, Kind::declined, couldNotComplete},
      {E::other, Kind::declined, couldNotComplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // The stream delivers "Partial" before it throws, so the mapping is tested in the middle of an
    // answer and not just at its start.
    platform->enqueueAttempt(ScriptedStreamAttempt::failure(LanguageModelGenerationError(c.kind), {"Partial"}));
    std::vector<std::string> pieces;
    auto failure = failureOf([&] {
      generator.generate("x", tier, 10, false, [&](const std::string& p) { pieces.push_back(p); });
    });
    EXPECT_EQ(failure.kind(), c.failureKind);
    EXPECT_EQ(failure.description(), c.sentence);
    // Pieces delivered before the failure stay delivered; nothing is retried.
    EXPECT_EQ(pieces, std::vector<std::string>{"Partial"});
  }
  // One request for each case and no recorded sleep show together that none of these errors leads
  // to a second attempt.
  EXPECT_EQ(platform->requests().size(), cases.size());
  EXPECT_TRUE(sleeper->sleeps().empty());
}

TEST_F(BuiltinModelBackendTest, OtherErrorsBecomeTheGenericDecline) {
  platform->enqueueAttempt(ScriptedStreamAttempt::failure(std::runtime_error("boom")));
  // This error has the code of the busy error but another domain, so it is not retried. Both
  // domain and code have to match.
  platform->enqueueAttempt(ScriptedStreamAttempt::failure(FoundationError("NSCocoaErrorDomain", 1013)));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failureOf([&] { generator.generate("x", tier, 10, false); }),
              GenerationFailure::declined(couldNotComplete));
  }
  EXPECT_TRUE(sleeper->sleeps().empty());
}

// ---------------------------------------------------------------- busy

TEST_F(BuiltinModelBackendTest, BusyOnEveryAttemptWaitsFourTimesThenGivesUp) {
  // Nothing is queued, so this default serves all the attempts and the busy state does not end.
  platform->setDefaultAttempt(ScriptedStreamAttempt::failure(busyFoundationError()));
  auto failure = failureOf([&] { generator.chat("S", {ChatTurn::make(ChatTurn::Role::user, "Q")}, tier, 10, {}); });
  EXPECT_EQ(failure, GenerationFailure::declined(busySentence));
  // A wait lies between two attempts, so five attempts have four waits, 49 seconds in total. No
  // wait follows the fifth attempt, because nothing would come after it.
  EXPECT_EQ(sleeper->sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 5s, 12s, 30s}));
  // Five attempts, all in the one conversation with the same prompt.
  auto requests = platform->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.sessionNumber, requests[0].sessionNumber);
    EXPECT_EQ(request.prompt, "Q");
    EXPECT_EQ(request.instructions, "S");
  }
  EXPECT_EQ(platform->sessionCount(), 1);
}

TEST_F(BuiltinModelBackendTest, BusyThenSuccessStartsTheAnswerAgain) {
  // The busy error arrives after text has already gone out, the case in which a retry overlaps
  // with delivered pieces.
  platform->enqueueAttempt(ScriptedStreamAttempt::failure(busyFoundationError(), {"Hel"}));
  platform->enqueueAttempt(ScriptedStreamAttempt::snapshotsOf({"Hello", "Hello world"}));
  auto [pieces, response] = generateCollecting("x");
  EXPECT_EQ(response.text, "Hello world");
  // The retry measures new text from an empty start, so "Hello" comes whole and not as "lo". A
  // caller that joins the pieces gets "HelHello world"; the response text is the one to keep.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "Hello", " world"}));
  EXPECT_EQ(sleeper->sleeps(), std::vector<std::chrono::nanoseconds>{2s});
}

TEST(BuiltinModelBusyTest, FindsTheBusyErrorWhereverItIsNested) {
  using Pointer = FoundationError::Pointer;
  auto busy = std::make_shared<const FoundationError>(busyFoundationError());
  auto other = std::make_shared<const FoundationError>("NSCocoaErrorDomain", 4);
  // Puts a value into an error whose own domain and code do not count as busy, so that a positive
  // result can only come from the nested value.
  auto wrap = [](FoundationError::Value value, const char* key) {
    return FoundationError("FoundationModels.LanguageModelSession.GenerationError", -1, {{key, std::move(value)}});
  };
  const char* one = FoundationError::underlyingErrorKey;
  const char* many = FoundationError::multipleUnderlyingErrorsKey;
  auto deep = std::make_shared<const FoundationError>(wrap(std::vector<Pointer>{other, busy}, many));
  struct Case {
    const char* name;
    FoundationError error;
    bool busy;
  };
  // The domain needs only to contain the name, while the code must be exactly 1013. Each key is
  // read only with its own type, a single error or a list, so a busy error under the wrong key is
  // not found. Null list entries are skipped, and the search goes on into nested errors: the row
  // two levels down passes through a single error and then a list.
  const std::vector<Case> cases = {
      {"itself", busyFoundationError(), true},
      {"domain only contains the name", FoundationError("x.ModelManagerError.y", 1013), true},
      {"other code", FoundationError("ModelManagerError", 1012), false},
      {"other domain", FoundationError("NSCocoaErrorDomain", 1013), false},
      {"underlying", wrap(busy, one), true},
      {"in the list", wrap(std::vector<Pointer>{other, busy}, many), true},
      {"list under the single key", wrap(std::vector<Pointer>{busy}, one), false},
      {"single under the list key", wrap(busy, many), false},
      {"text under the key", wrap(std::string("ModelManagerError 1013"), one), false},
      {"null entries", wrap(std::vector<Pointer>{nullptr, other}, many), false},
      {"two levels down", wrap(deep, one), true},
      {"no busy error anywhere", wrap(std::vector<Pointer>{other, other}, many), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppleIntelligenceGenerator::isBusy(c.error), c.busy) << c.name;
    // The overload for a caught exception must give the same answer as the one for the error
    // object.
    EXPECT_EQ(AppleIntelligenceGenerator::isBusy(std::make_exception_ptr(c.error)), c.busy) << c.name;
  }
  // The name in the message text is not enough; only a FoundationError has the domain and code
  // that are compared. A null exception pointer gives false as well.
  EXPECT_FALSE(AppleIntelligenceGenerator::isBusy(std::make_exception_ptr(std::runtime_error("ModelManagerError"))));
  EXPECT_FALSE(AppleIntelligenceGenerator::isBusy(std::exception_ptr()));
}

TEST_F(BuiltinModelBackendTest, ANestedBusyErrorIsRetried) {
  auto busy = std::make_shared<const FoundationError>(busyFoundationError());
  // The outer error does not match by itself, so the retry below depends on the search through its
  // list.
  FoundationError wrapped("SomeDomain", 7,
                          {{FoundationError::multipleUnderlyingErrorsKey, std::vector<FoundationError::Pointer>{busy}}});
  platform->enqueueAttempt(ScriptedStreamAttempt::failure(wrapped));
  platform->enqueueAttempt(ScriptedStreamAttempt::answer("Done."));
  EXPECT_EQ(generator.generate("x", tier, 10, false).text, "Done.");
  EXPECT_EQ(sleeper->sleeps().size(), 1u);
}

// ---------------------------------------------------------------- cancellation

TEST_F(BuiltinModelBackendTest, CancellationDuringTheStreamEndsTheRequest) {
  auto held = ScriptedStreamAttempt::answer("one two three");
  held.holdBefore = 1;
  platform->enqueueAttempt(held);
  std::stop_source source;
  std::vector<std::string> pieces;
  auto request = std::async(std::launch::async, [&] {
    // The worker appends to pieces and the test reads it only after get() has returned, which
    // orders the two threads without a lock.
    generator.generate("x", tier, 10, false, [&](const std::string& p) { pieces.push_back(p); },
                       source.get_token());
  });
  ASSERT_TRUE(platform->waitUntilHeld());
  source.request_stop();
  EXPECT_THROW(request.get(), Cancelled);
  // The piece delivered before the stop stays delivered. The stop then ends the stream with
  // Cancelled, which is neither turned into a GenerationFailure nor retried.
  EXPECT_EQ(pieces, std::vector<std::string>{"one "});
  EXPECT_EQ(platform->requests().size(), 1u);
}

TEST_F(BuiltinModelBackendTest, CancellationDuringABusyWaitEndsTheRequest) {
  platform->setDefaultAttempt(ScriptedStreamAttempt::failure(busyFoundationError()));
  std::stop_source source;
  // The stop is requested inside the first wait, at a fixed point and without a second thread. One
  // sleep and one request then show that neither the next wait nor the next attempt begins.
  sleeper->onSleep([&] { source.request_stop(); });
  EXPECT_THROW(generator.generate("x", tier, 10, false, source.get_token()), Cancelled);
  EXPECT_EQ(sleeper->sleeps().size(), 1u);
  EXPECT_EQ(platform->requests().size(), 1u);
}

// ---------------------------------------------------------------- token counts

TEST_F(BuiltinModelBackendTest, CountsKeepTheBatchShapeAndFallBackToTheEstimate) {
  // Ten for each byte is far from the estimate, so the result shows where each count came from.
  platform->setTokenCounter([](const std::string& text) -> std::int64_t {
    if (text == "fails") throw std::runtime_error("no count");
    return static_cast<std::int64_t>(text.size()) * 10;
  });
  auto counts = generator.countTokens({{"a", "bb"}, {}, {"ccc", "fails", "dddd"}}, tier);
  // The text that cannot be counted falls back alone: "fails" has 5 characters, 5 / 4 gives 1, and
  // its neighbours keep 30 and 40. The empty group keeps its place, so callers can match results
  // to texts by position.
  EXPECT_EQ(counts, (std::vector<std::vector<std::int64_t>>{{10, 20}, {}, {30, 1, 40}}));
  EXPECT_EQ(generator.countTokens({}, tier), (std::vector<std::vector<std::int64_t>>{}));
  EXPECT_EQ(generator.countTokens({{}, {}}, tier), (std::vector<std::vector<std::int64_t>>{{}, {}}));
}

TEST_F(BuiltinModelBackendTest, NeverCountsMoreThanEightAtOnce) {
  // Makes the counts last long enough to overlap. Without the delay they could finish one by one
  // and miss the lower bound of 2 below.
  platform->setTokenCountDelay(5ms);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(std::string(static_cast<std::size_t>(i) * 2, 'x'));
  auto counts = generator.countTokens({texts}, tier);
  ASSERT_EQ(counts.size(), 1u);
  // Text i has 2 * i characters and the scripted model counts i, so the check covers the order of
  // the results as well as their values. An estimate would stand out: 20 characters would give 5
  // instead of 10.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(counts[0][i], static_cast<std::int64_t>(i)) << i;
  EXPECT_EQ(platform->tokenCountCalls(), 20);
  EXPECT_LE(platform->maxConcurrentTokenCounts(), 8);
  EXPECT_GE(platform->maxConcurrentTokenCounts(), 2);
}

TEST_F(BuiltinModelBackendTest, WithoutTokenQueriesEveryCountIsTheEstimate) {
  platform->setHasTokenQueries(false);
  auto counts = generator.countTokens({{"abc", std::string(400, 'y')}, {}}, tier);
  EXPECT_EQ(counts, (std::vector<std::vector<std::int64_t>>{{1, 100}, {}}));
  EXPECT_EQ(platform->tokenCountCalls(), 0);
}

// ---------------------------------------------------------------- context size

TEST_F(BuiltinModelBackendTest, ContextSizeIsReadOnceAndKept) {
  platform->setContextSize(8192);
  EXPECT_EQ(generator.contextTokens(tier), 8192);
  platform->setContextSize(1024);
  EXPECT_EQ(generator.contextTokens(tier), 8192);
  // The tier is not looked at: even a downloadable tier gets the size of the built-in model.
  EXPECT_EQ(generator.contextTokens(ModelCatalog::downloadableTiers()[2]), 8192);
  EXPECT_EQ(platform->contextSizeReads(), 1);
}

TEST_F(BuiltinModelBackendTest, ContextSizeDefaultsTo4096) {
  platform->setContextSize(0);
  EXPECT_EQ(generator.contextTokens(tier), 4096);

  platform->setHasTokenQueries(false);
  platform->setContextSize(9000);
  // A new generator is needed because the first one has already settled on its size and would not
  // ask again.
  AppleIntelligenceGenerator older{platform, clock, sleeper};
  EXPECT_EQ(older.contextTokens(tier), 4096);
  // The one read belongs to the first generator. The second has no token queries and takes 4096
  // without asking the model, although 9000 was set.
  EXPECT_EQ(platform->contextSizeReads(), 1);
}

}  // namespace
}  // namespace sorvan
