/*
 * Checks how FallbackGenerator routes requests between a built-in back end and a local runner, and
 * how the largest downloaded tier is chosen. A request for the system tier goes to the built-in
 * back end first; if that fails in a way that allows a fallback, a callback is asked for a tier
 * and the local runner gets the same request. Most tests script both back ends and count their
 * calls, while a few put the real AppleIntelligenceGenerator over a scripted platform to cover the
 * whole chain. The last tests cover the choice of tier, first with a plain predicate and then with
 * a models folder on disk.
 */
#include "generation/fallback_generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "generation/builtin_model_backend.h"
#include "tests/support/scripted_system_language_model.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_generator_conformance.h"

namespace sorvan {
namespace {

using testing::ScriptedReply;
using testing::ScriptedTextGenerator;
using CallKind = ScriptedTextGenerator::CallKind;

// An error of the local runner, such as a failed load.
class LoadError : public UserFacingError {
 public:
  using UserFacingError::UserFacingError;
};

const ModelTier& systemTier() { return ModelCatalog::systemTier(); }
// The lookup is dereferenced without a check, so the id must be one the catalog knows. That
// includes "apple-intelligence", which the case table passes here.
const ModelTier& tierNamed(const std::string& id) { return *ModelCatalog::tier(id); }

// The callback made in make() captures this, so the fixture must outlive its generators and stay
// where it is. It reads fallback at each call, which lets a test set the tier before or after
// making the generator.
struct Fixture {
  std::shared_ptr<ScriptedTextGenerator> system = std::make_shared<ScriptedTextGenerator>();
  std::shared_ptr<ScriptedTextGenerator> local = std::make_shared<ScriptedTextGenerator>();
  std::optional<ModelTier> fallback{};
  std::atomic<int> fallbackAsked{0};

  FallbackGenerator make(bool withSystem = true) {
    return FallbackGenerator(withSystem ? system : nullptr, local, [this] {
      ++fallbackAsked;
      return fallback;
    });
  }
};

// What a completion ended with: the response, or the error's description (or
// "Cancelled").
struct Outcome {
  std::optional<GeneratedResponse> response{};
  // Stays empty when the request succeeds; the case table uses the same convention to tell an
  // expected answer from an expected error.
  std::string error{};
  std::exception_ptr thrown{};
};

enum class Request { generate, chat };

// Sends one fixed request as generate or chat and turns whatever is thrown into a value, so one
// table can describe answers and errors alike. The fixed texts, the limit of 77 and the reasoning
// flag are what later tests look for in the local runner's calls.
Outcome run(FallbackGenerator& generator, Request request, const ModelTier& tier,
            const TokenCallback& onToken = {}, std::stop_token stop = {}) {
  Outcome outcome;
  try {
    if (request == Request::generate) {
      outcome.response = generator.generate("Summarise.", tier, 77, true, onToken, stop);
    } else {
      outcome.response = generator.chat("System.", {ChatTurn::make(ChatTurn::Role::user, "Why?")}, tier, 77,
                                        onToken, stop);
    }
  } catch (const Cancelled&) {
    // Handled ahead of the general case so that a cancellation gets a fixed word, whatever its own
    // message says.
    outcome.error = "Cancelled";
    outcome.thrown = std::current_exception();
  } catch (const std::exception& e) {
    outcome.error = e.what();
    outcome.thrown = std::current_exception();
  }
  return outcome;
}

// ---------------------------------------------------------------- completion with fallback

TEST(FallbackGeneratorTest, FallsBackOnlyWhenTheRulesAllow) {
  const std::string noFallback = GenerationFailure::declinedWithNoFallbackSentence();
  struct Case {
    const char* name;
    std::string tierID;
    bool withSystem;
    std::function<void(Fixture&)> script;  // what the back ends do
    std::optional<std::string> fallbackID;
    // Expected: the tier that answered, or the error's description.
    std::string answeredBy;
    std::string error;
    // Whether the fallback callback is consulted at all. It tells a failure that was passed on
    // directly from one where a fallback was looked for and not found.
    bool asked;
    // The tier the local runner has active afterwards; absent when it was not called or when its
    // completion failed.
    std::optional<std::string> localActiveAfter;
  };
  // Takes the error by its concrete type, since the routing depends on that type: a Cancelled or a
  // runtime_error must reach the generator as such.
  auto systemFails = [](auto error) { return [error](Fixture& f) { f.system->failAtCall(1, error); }; };
  // Three failures of the built-in back end open the way to a fallback: declined, unavailable and
  // context overflow. Cancellation, declinedWithNoFallback and foreign errors are passed on
  // without asking. A request that starts at the local runner has no fallback, even if it is
  // declined, and this includes the system tier when no built-in back end exists.
  const std::vector<Case> cases = {
      {"built-in answers", "apple-intelligence", true, [](Fixture&) {}, "gemma4-12b", "apple-intelligence", "",
       false, std::nullopt},
      {"declined, 12B downloaded", "apple-intelligence", true,
       systemFails(GenerationFailure::declined("Apple Intelligence declined this content.")), "gemma4-12b",
       "gemma4-12b", "", true, "gemma4-12b"},
      {"unavailable, e2b downloaded", "apple-intelligence", true,
       systemFails(GenerationFailure::systemModelUnavailable("Apple Intelligence is still downloading its model.")),
       "gemma4-e2b", "gemma4-e2b", "", true, "gemma4-e2b"},
      {"context overflow, nothing downloaded", "apple-intelligence", true,
       systemFails(GenerationFailure::contextOverflow("The passage is longer than Apple Intelligence can read at once.")),
       std::nullopt, "", noFallback, true, std::nullopt},
      {"cancelled during the built-in attempt", "apple-intelligence", true, systemFails(Cancelled()), "gemma4-12b",
       "", "Cancelled", false, std::nullopt},
      {"declinedWithNoFallback is passed on", "apple-intelligence", true,
       systemFails(GenerationFailure::declinedWithNoFallback()), "gemma4-12b", "", noFallback, false, std::nullopt},
      {"an error of another type is passed on", "apple-intelligence", true,
       systemFails(std::runtime_error("odd failure")), "gemma4-12b", "", "odd failure", false, std::nullopt},
      {"the fallback's load error is passed on", "apple-intelligence", true,
       [](Fixture& f) {
         // Both back ends fail here: the first failure opens the fallback, and the user sees the
         // second one, which says what stopped the last attempt.
         f.system->failAtCall(1, GenerationFailure::declined("Apple Intelligence refused this request."));
         f.local->failAtCall(1, LoadError("The model could not be loaded."));
       },
       "gemma4-31b", "", "The model could not be loaded.", true, std::nullopt},
      {"the fallback declining is not retried", "apple-intelligence", true,
       [](Fixture& f) {
         // A decline would normally allow a fallback, but the second one comes from the fallback
         // itself and ends the request, so the chain cannot loop.
         f.system->failAtCall(1, GenerationFailure::declined("Apple Intelligence refused this request."));
         f.local->failAtCall(1, GenerationFailure::declined("Local refusal."));
       },
       "gemma4-31b", "", "Local refusal.", true, std::nullopt},
      {"local tier whose load fails", "gemma4-e4b", true,
       [](Fixture& f) { f.local->failAtCall(1, LoadError("The model could not be loaded.")); }, "gemma4-12b", "",
       "The model could not be loaded.", false, std::nullopt},
      {"local tier declining", "gemma4-e4b", true,
       [](Fixture& f) { f.local->failAtCall(1, GenerationFailure::declined("No.")); }, "gemma4-12b", "", "No.",
       false, std::nullopt},
      {"local tier answers", "gemma4-e4b", true, [](Fixture&) {}, "gemma4-12b", "gemma4-e4b", "", false,
       "gemma4-e4b"},
      {"system tier without a built-in model", "apple-intelligence", false,
       [](Fixture& f) { f.local->failAtCall(1, LoadError("The repository id is invalid.")); }, "gemma4-12b", "",
       "The repository id is invalid.", false, std::nullopt},
      {"system tier without a built-in model, declined locally", "apple-intelligence", false,
       [](Fixture& f) { f.local->failAtCall(1, GenerationFailure::declined("No.")); }, "gemma4-12b", "", "No.", false,
       std::nullopt},
  };
  // Generate and chat have to follow the same rules, so each row runs through both.
  for (Request request : {Request::generate, Request::chat}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (request == Request::generate ? " (generate)" : " (chat)"));
      // A new fixture for each row, because the scripted failures count calls from 1 and the
      // active tier and the ask counter must start empty.
      Fixture f;
      c.script(f);
      // Without an id the callback returns no tier, and an error that would allow a fallback
      // becomes declinedWithNoFallback.
      if (c.fallbackID) f.fallback = tierNamed(*c.fallbackID);
      auto generator = f.make(c.withSystem);
      Outcome outcome = run(generator, request, tierNamed(c.tierID));
      if (c.error.empty()) {
        ASSERT_TRUE(outcome.response.has_value()) << outcome.error;
        EXPECT_EQ(outcome.response->producedByTierID, c.answeredBy);
      } else {
        EXPECT_FALSE(outcome.response.has_value());
        EXPECT_EQ(outcome.error, c.error);
      }
      EXPECT_EQ(f.fallbackAsked.load(), c.asked ? 1 : 0);
      EXPECT_EQ(f.local->activeTierID(), c.localActiveAfter);
      // The same request reaches each back end at most once: no second fallback.
      EXPECT_LE(f.system->completionCount(), 1);
      EXPECT_LE(f.local->completionCount(), 1);
    }
  }
}

TEST(FallbackGeneratorTest, TheFallbackRepeatsTheSameRequestOnTheFallbackTier) {
  Fixture f;
  f.fallback = tierNamed("gemma4-26b-a4b");
  // A default reply rather than one for a numbered call, because the built-in back end has to
  // decline both the generate and the chat request.
  f.system->setDefaultReply(ScriptedReply::failure(GenerationFailure::declined("x")));
  auto generator = f.make();
  std::vector<std::string> pieces;
  TokenCallback collect = [&](const std::string& p) { pieces.push_back(p); };
  run(generator, Request::generate, systemTier(), collect);
  run(generator, Request::chat, systemTier(), collect);
  auto calls = f.local->completionCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, CallKind::generate);
  EXPECT_EQ(calls[0].prompt, "Summarise.");
  // The tier is the one thing that changes on the way to the local runner; prompt, limit,
  // reasoning flag and token callback arrive as the caller gave them.
  EXPECT_EQ(calls[0].tierID, "gemma4-26b-a4b");
  EXPECT_EQ(calls[0].maxTokens, 77);
  EXPECT_TRUE(calls[0].reasoning);
  EXPECT_TRUE(calls[0].hadTokenCallback);
  EXPECT_EQ(calls[1].kind, CallKind::chat);
  EXPECT_EQ(calls[1].system, "System.");
  ASSERT_EQ(calls[1].turns.size(), 1u);
  EXPECT_EQ(calls[1].turns[0].text, "Why?");
  EXPECT_EQ(calls[1].tierID, "gemma4-26b-a4b");
  EXPECT_EQ(calls[1].maxTokens, 77);
  // The callback is asked anew for each request, so a tier downloaded or removed in between is
  // taken into account.
  EXPECT_EQ(f.fallbackAsked.load(), 2);
}

TEST(FallbackGeneratorTest, BuiltInPiecesStayAndTheLocalAnswerFollows) {
  Fixture f;
  f.fallback = tierNamed("gemma4-e2b");
  ScriptedReply failing = ScriptedReply::failure(GenerationFailure::declined("x"));
  // These pieces go out before the failure is raised, so the caller has already received part of
  // an answer when the fallback starts.
  failing.pieces = {"Half ", "an "};
  f.system->replyAtCall(1, failing);
  ScriptedReply local = ScriptedReply::answer("Whole answer.");
  local.pieces = {"Whole ", "answer."};
  f.local->replyAtCall(1, local);
  auto generator = f.make();
  std::vector<std::string> pieces;
  auto outcome = run(generator, Request::generate, systemTier(), [&](const std::string& p) { pieces.push_back(p); });
  ASSERT_TRUE(outcome.response.has_value());
  EXPECT_EQ(outcome.response->text, "Whole answer.");
  // Nothing withdraws the pieces of the failed attempt, and the local ones simply follow. The
  // response text holds the local answer alone, so it is the text to keep.
  EXPECT_EQ(pieces, (std::vector<std::string>{"Half ", "an ", "Whole ", "answer."}));
}

// The whole chain over the real built-in back end: a stop requested while the
// built-in model streams ends the call without asking for a fallback tier.
TEST(FallbackGeneratorTest, CancellationDuringTheBuiltInStreamNeverFallsBack) {
  auto platform = std::make_shared<testing::ScriptedSystemLanguageModel>();
  auto held = testing::ScriptedStreamAttempt::answer("one two");
  // Stops the stream after its first piece, so the request below is certain to be inside the
  // built-in model when the stop comes.
  held.holdBefore = 1;
  platform->enqueueAttempt(held);
  testing::FakeClock clock;
  auto builtIn = std::make_shared<AppleIntelligenceGenerator>(platform, clock,
                                                              std::make_shared<testing::RecordingSleeper>(&clock));
  auto local = std::make_shared<ScriptedTextGenerator>();
  std::atomic<int> asked{0};
  FallbackGenerator generator(builtIn, local, [&]() -> std::optional<ModelTier> {
    ++asked;
    return tierNamed("gemma4-e2b");
  });
  std::stop_source source;
  auto request = std::async(std::launch::async, [&] {
    return generator.generate("x", systemTier(), 10, false, source.get_token());
  });
  ASSERT_TRUE(platform->waitUntilHeld());
  source.request_stop();
  EXPECT_THROW(request.get(), Cancelled);
  // The stop leaves the real back end as Cancelled and not as a decline. As a decline it would
  // open the fallback and start a local model for a request nobody waits for.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(local->completionCount(), 0);
}

TEST(FallbackGeneratorTest, AnUnavailableBuiltInModelFallsBackThroughTheRealBackEnd) {
  auto platform = std::make_shared<testing::ScriptedSystemLanguageModel>();
  // The back end turns this error into a systemModelUnavailable failure, one of the kinds that
  // allow a fallback. The model's own error type would not be recognised as one.
  platform->enqueueAttempt(testing::ScriptedStreamAttempt::failure(
      LanguageModelGenerationError(LanguageModelGenerationError::Kind::assetsUnavailable)));
  testing::FakeClock clock;
  auto builtIn = std::make_shared<AppleIntelligenceGenerator>(platform, clock,
                                                              std::make_shared<testing::RecordingSleeper>(&clock));
  auto local = std::make_shared<ScriptedTextGenerator>();
  local->setDefaultReply(ScriptedReply::answer("From Gemma."));
  FallbackGenerator generator(builtIn, local, [] { return std::optional<ModelTier>(tierNamed("gemma4-12b")); });
  auto response = generator.generate("x", systemTier(), 10, false);
  EXPECT_EQ(response.text, "From Gemma.");
  EXPECT_EQ(response.producedByTierID, "gemma4-12b");
  // The local runner answered, so its tier is now the active one, although the request named the
  // system tier.
  EXPECT_EQ(generator.activeTierID(), "gemma4-12b");
}

// ---------------------------------------------------------------- other requirements

TEST(FallbackGeneratorTest, PrepareAndCountTokensGoToTheTargetWithoutFallback) {
  Fixture f;
  f.fallback = tierNamed("gemma4-e2b");
  // Errors of a kind that would trigger a fallback in a completion. A fallback tier is set as
  // well, so only the rule for these two methods keeps the callback from being asked.
  f.system->setPrepareError(std::make_exception_ptr(
      GenerationFailure::systemModelUnavailable("Apple Intelligence is turned off in System Settings.")));
  f.system->setCountTokensError(std::make_exception_ptr(GenerationFailure::declined("x")));
  // Values that do not look like steady progress, to show that the reports are passed through
  // unchanged and in order.
  f.local->setPrepareProgress({Progress{10, 5}, Progress{1, 1}});
  auto generator = f.make();

  // The inner catch checks the sentence and then throws again, because EXPECT_THROW has to see the
  // exception to check its type.
  EXPECT_THROW(
      {
        try {
          generator.prepare(systemTier());
        } catch (const GenerationFailure& failure) {
          EXPECT_EQ(failure.description(), "Apple Intelligence is turned off in System Settings.");
          throw;
        }
      },
      GenerationFailure);
  EXPECT_THROW(generator.countTokens({{"a"}}, systemTier()), GenerationFailure);

  std::vector<Progress> reports;
  generator.prepare(tierNamed("gemma4-e4b"), [&](const Progress& p) { reports.push_back(p); });
  EXPECT_EQ(reports, (std::vector<Progress>{{10, 5}, {1, 1}}));
  EXPECT_EQ(generator.countTokens({{"abcdefgh"}}, tierNamed("gemma4-e4b")),
            (std::vector<std::vector<std::int64_t>>{{2}}));
  // Covers all the calls above: neither the failed ones for the system tier nor the local ones
  // looked for a fallback.
  EXPECT_EQ(f.fallbackAsked.load(), 0);
  EXPECT_EQ(f.local->completionCount(), 0);
}

TEST(FallbackGeneratorTest, ActiveTierIsAlwaysTheLocalRunnersAndUnloadClearsBoth) {
  Fixture f;
  auto generator = f.make();
  // Set to a value that would show up in the result if the built-in back end were asked.
  f.system->setActiveTierID("apple-intelligence");
  EXPECT_EQ(generator.activeTierID(), std::nullopt);
  f.local->setActiveTierID("gemma4-e4b");
  EXPECT_EQ(generator.activeTierID(), "gemma4-e4b");

  generator.unload();
  EXPECT_EQ(generator.activeTierID(), std::nullopt);
  // Counts the unload calls in a back end's call log, which also holds its other calls.
  auto unloads = [](const ScriptedTextGenerator& g) {
    int n = 0;
    for (const auto& call : g.calls()) n += call.kind == CallKind::unload ? 1 : 0;
    return n;
  };
  EXPECT_EQ(unloads(*f.local), 1);
  EXPECT_EQ(unloads(*f.system), 1);
  // The result alone could not show this: the built-in back end must not even be asked for its
  // active tier.
  for (const auto& call : f.system->calls()) EXPECT_NE(call.kind, CallKind::activeTierID);

  // Without a built-in back end the system pointer is null, and unload has to skip it.
  auto withoutSystem = f.make(false);
  EXPECT_NO_THROW(withoutSystem.unload());
}

TEST(FallbackGeneratorTest, ContextOfTheBuiltInRowComesFromTheBuiltInModelWhenThereIsOne) {
  auto platform = std::make_shared<testing::ScriptedSystemLanguageModel>();
  platform->setContextSize(6144);
  auto builtIn = std::make_shared<AppleIntelligenceGenerator>(platform);
  auto local = std::make_shared<ScriptedTextGenerator>();
  FallbackGenerator withSystem(builtIn, local, [] { return std::optional<ModelTier>(); });
  FallbackGenerator withoutSystem(nullptr, local, [] { return std::optional<ModelTier>(); });
  // The same tier gives 6144 or 4096 depending on whether a built-in back end is present. A local
  // tier, in the last check, keeps its own 32768 even beside one.
  EXPECT_EQ(withSystem.contextTokens(systemTier()), 6144);
  EXPECT_EQ(withoutSystem.contextTokens(systemTier()), 4096);
  EXPECT_EQ(withSystem.contextTokens(tierNamed("gemma4-12b")), 32768);
}

TEST(FallbackGeneratorTest, ConformsToTextGenerator) {
  Fixture f;
  f.fallback = tierNamed("gemma4-e2b");
  f.system->setDefaultReply(ScriptedReply::answer("Built-in answer."));
  f.local->setDefaultReply(ScriptedReply::answer("Local answer."));
  auto generator = f.make();
  // The contract is checked on each route: the system tier through the built-in back end, a local
  // tier beside it, and a local tier with no built-in back end at all.
  testing::expectTextGeneratorConformance(generator, systemTier());
  testing::expectTextGeneratorConformance(generator, tierNamed("gemma4-e4b"));
  auto withoutSystem = f.make(false);
  testing::expectTextGeneratorConformance(withoutSystem, tierNamed("gemma4-e2b"));
}

// ---------------------------------------------------------------- fallback tier

TEST(LargestDownloadedTierTest, PicksTheLargestCompleteTier) {
  struct Case {
    std::vector<std::string> downloaded;
    std::optional<std::string> expected;
  };
  // The third row lists a larger tier ahead of a smaller one, so the result must come from the
  // catalog's order and not from the order of the list.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"gemma4-e4b"}, "gemma4-e4b"},
      {{"gemma4-e2b", "gemma4-12b"}, "gemma4-12b"},
      {{"gemma4-31b", "gemma4-e2b"}, "gemma4-31b"},
      {{"gemma4-e2b", "gemma4-e4b", "gemma4-12b", "gemma4-26b-a4b", "gemma4-31b"}, "gemma4-31b"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The predicate notes each tier it is asked about, which makes the order of the questions
    // visible as well as the result.
    auto tier = largestDownloadedTier([&](const ModelTier& t) {
      asked.push_back(t.id);
      return std::find(c.downloaded.begin(), c.downloaded.end(), t.id) != c.downloaded.end();
    });
    EXPECT_EQ(tier ? std::optional<std::string>(tier->id) : std::nullopt, c.expected);
    // All five tiers are asked from the smallest to the largest, even when an early one is
    // present, and the last yes wins: e2b and 12b present gives 12b.
    EXPECT_EQ(asked, (std::vector<std::string>{"gemma4-e2b", "gemma4-e4b", "gemma4-12b", "gemma4-26b-a4b",
                                               "gemma4-31b"}));
  }
}

TEST(LargestDownloadedTierTest, ReadsTheModelsFolderAfreshEachTime) {
  testing::TempDir dir;
  ModelStore store(dir.path() / "Models", std::make_shared<SettingsStore>(dir.path() / "settings.json"));
  // The models folder does not exist yet, and that must count as nothing downloaded rather than as
  // an error.
  EXPECT_EQ(largestDownloadedTier(store), std::nullopt);
  dir.write("Models/models--mlx-community--gemma-4-e4b-it-4bit/snapshots/main/model.safetensors", "w");
  dir.write("Models/models--mlx-community--gemma-4-31b-it-4bit/snapshots/main/model.safetensors", "w");
  // A leftover .incomplete file marks the download as unfinished, even though a snapshot with a
  // weights file exists. The larger tier is therefore passed over, and e4b is chosen.
  dir.write("Models/models--mlx-community--gemma-4-31b-it-4bit/blobs/abc.incomplete", "");
  ASSERT_TRUE(largestDownloadedTier(store).has_value());
  EXPECT_EQ(largestDownloadedTier(store)->id, "gemma4-e4b");
  std::filesystem::remove(dir.path() / "Models/models--mlx-community--gemma-4-31b-it-4bit/blobs/abc.incomplete");
  // The same store now gives another answer after only a file was removed, so no earlier result
  // may be kept between calls.
  EXPECT_EQ(largestDownloadedTier(store)->id, "gemma4-31b");
}

}  // namespace
}  // namespace sorvan
