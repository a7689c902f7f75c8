/*
 * Drives MLXSummarizer with a fake runtime and checks when it loads, shares, replaces and drops
 * its one model, and what it sends to that model. FakeRuntime creates FakeModels that refer back
 * to it, and both record their calls under the runtime's mutex for the tests to read. Gates hold a
 * load or an operation at a known point so that a second caller can be tried meanwhile. A gate has
 * to be set before the thread that meets it starts and opened before that thread is joined. Idle
 * time passes when a test advances the fake clock.
 */
#include "generation/mlx_summarizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/import_error.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_generator_conformance.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

// A door a thread waits at until the test opens it.
class Gate {
 public:
  // The arrival is counted before the wait, so waitForArrivals returns once the thread has really
  // reached the gate. One condition variable serves both the arrival count and the opening, hence
  // notify_all. An opened gate stays open, and later callers walk through.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void waitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A type of its own lets a test see that the runner hands on the very exception the load threw.
class FakeLoadError : public UserFacingError {
 public:
  FakeLoadError() : UserFacingError("The fake model could not be read.") {}
};

struct FakeRuntime;

// The constructor and destructor adjust runtime.liveModels, so that count shows how many models
// exist at any moment. The model keeps a plain reference, so the runtime has to outlive it.
struct FakeModel final : LoadedModel {
  FakeModel(FakeRuntime& runtime, std::string repo);
  ~FakeModel() override;
  void generate(const runtime::UserInput& input, const runtime::GenerateParameters& parameters, std::stop_token stop,
                const std::function<void(const runtime::GenerationEvent&)>& onEvent) override;
  std::vector<std::vector<std::int64_t>> countTokens(const std::vector<std::vector<std::string>>& batches) override;

  FakeRuntime& runtime;
  std::string repo;
};

struct FakeRuntime final : LocalRuntime {
  std::shared_ptr<LoadedModel> load(const runtime::ModelConfiguration& configuration, runtime::Downloader& downloader,
                                    runtime::TokenizerLoader&, const runtime::ProgressHandler& progress) override {
    {
      std::lock_guard lock(mutex);
      loads.push_back(configuration);
      // Sampled as the load begins, so the old model must already be destroyed and its operation
      // finished by then. Dropping it after the new load would set the flag.
      if (runningOperations > 0 || liveModels > 0) loadOverlappedModel = true;
    }
    // The lock is released by now. A thread held at the gate would otherwise block loadsSoFar, and
    // the FakeModel constructor below takes the same mutex, which is not recursive.
    if (callDownloader) downloader.fetchFiles(configuration.id, configuration.revision, {"*.json"}, false, progress);
    // The load was recorded before this point, so a test that has seen the arrival can rely on
    // finding it in loads.
    if (loadGate) loadGate->pass();
    // Counts the failures still to come. A failed attempt stays in loads, as the tests that count
    // loads expect.
    if (failLoads > 0) {
      --failLoads;
      throw FakeLoadError();
    }
    return std::make_shared<FakeModel>(*this, configuration.id);
  }

  std::vector<runtime::ModelConfiguration> loadsSoFar() {
    std::lock_guard lock(mutex);
    return loads;
  }

  std::mutex mutex;
  std::vector<runtime::ModelConfiguration> loads;
  std::vector<runtime::UserInput> inputs;
  std::vector<runtime::GenerateParameters> parameters;
  std::vector<runtime::GenerationEvent> script{runtime::TextPiece{"Hello"}, runtime::TextPiece{", world"},
                                               runtime::CompletionInfo{3, 10, 0.1, 2.0, true}};
  // A null gate holds nobody up.
  std::shared_ptr<Gate> loadGate, operationGate;
  std::atomic<int> failLoads{0};
  bool callDownloader = false;
  int runningOperations = 0, liveModels = 0, operations = 0;
  bool loadOverlappedModel = false;
};

FakeModel::FakeModel(FakeRuntime& r, std::string id) : runtime(r), repo(std::move(id)) {
  std::lock_guard lock(runtime.mutex);
  ++runtime.liveModels;
}
FakeModel::~FakeModel() {
  std::lock_guard lock(runtime.mutex);
  --runtime.liveModels;
}

// The stop token is ignored and the whole script is played, so in the cancellation tests it is the
// runner that has to stop delivering text.
void FakeModel::generate(const runtime::UserInput& input, const runtime::GenerateParameters& parameters,
                         std::stop_token, const std::function<void(const runtime::GenerationEvent&)>& onEvent) {
  std::vector<runtime::GenerationEvent> script;
  {
    // Input, parameters and counters are recorded before the gate, so they are in place once a
    // test sees the arrival. The script is copied so that the events go out without the lock.
    std::lock_guard lock(runtime.mutex);
    runtime.inputs.push_back(input);
    runtime.parameters.push_back(parameters);
    ++runtime.runningOperations;
    ++runtime.operations;
    script = runtime.script;
  }
  if (runtime.operationGate) runtime.operationGate->pass();
  for (const auto& event : script) onEvent(event);
  std::lock_guard lock(runtime.mutex);
  --runtime.runningOperations;
}

// A text counts as many tokens as it has bytes, so "bb" gives 2. An empty batch still gets its
// empty row, which keeps rows and batches aligned, and the whole call counts as one operation.
std::vector<std::vector<std::int64_t>> FakeModel::countTokens(const std::vector<std::vector<std::string>>& batches) {
  std::lock_guard lock(runtime.mutex);
  ++runtime.operations;
  std::vector<std::vector<std::int64_t>> counts;
  for (const auto& batch : batches) {
    auto& row = counts.emplace_back();
    for (const auto& text : batch) row.push_back(static_cast<std::int64_t>(text.size()));
  }
  return counts;
}

ModelTier tier(std::string id, std::string repo) {
  ModelTier t;
  t.id = std::move(id);
  // Copied from t.id because the parameter id has just been moved from.
  t.displayName = t.id;
  t.hfRepoID = std::move(repo);
  t.usableContextTokens = 8192;
  return t;
}

// The member order matters: the runner uses the folder, the timers and the runtime, and the timers
// use the clock, so each is built before its user and destroyed after it. With the background
// thread off, timer actions run when a test calls runDue.
struct Fixture {
  TempDir dir;
  FakeClock clock;
  std::shared_ptr<IdleTimers> timers = std::make_shared<IdleTimers>(clock, 1h, /*background=*/false);
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  MLXSummarizer runner{ModelStore(dir.path() / "Models", std::make_shared<SettingsStore>(dir.path() / "s.json")),
                       300s, timers, runtime};
  ModelTier a = tier("small", "owner/small-model");
  ModelTier b = tier("large", "owner/large-model");
};

TEST(MLXSummarizer, PrepareLoadsTheTierOnceWithItsRepositoryAndMain) {
  Fixture f;
  EXPECT_EQ(f.runner.activeTierID(), std::nullopt);
  f.runner.prepare(f.a);
  f.runner.prepare(f.a);
  EXPECT_EQ(f.runner.activeTierID(), "small");
  const auto loads = f.runtime->loadsSoFar();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].id, "owner/small-model");
  EXPECT_EQ(loads[0].revision, "main");
  EXPECT_FALSE(loads[0].tokenizerId.has_value());
  EXPECT_TRUE(loads[0].defaultPrompt.empty());
  EXPECT_TRUE(loads[0].extraEOSTokens.empty());
  EXPECT_EQ(f.timers->pending(), 0u) << "a load arms no timer";
}

TEST(MLXSummarizer, ResidentTierAnswersAtOnceWhileAnOperationRuns) {
  Fixture f;
  f.runner.prepare(f.a);
  f.runtime->operationGate = std::make_shared<Gate>();
  // The gate was set after prepare and holds operations, not loads. Waiting for the arrival makes
  // sure the operation is running before prepare is called again.
  std::thread op([&] { f.runner.generate("q", f.a, 10, false); });
  f.runtime->operationGate->waitForArrivals(1);
  f.runner.prepare(f.a);  // would hang if it waited for the operation
  EXPECT_EQ(f.runtime->loadsSoFar().size(), 1u);
  f.runtime->operationGate->open();
  op.join();
}

TEST(MLXSummarizer, AnotherTierWaitsForTheRunningOperationThenReplacesTheModel) {
  Fixture f;
  f.runner.prepare(f.a);
  f.runtime->operationGate = std::make_shared<Gate>();
  std::string answer;
  std::thread op([&] { answer = f.runner.generate("q", f.a, 10, false).text; });
  f.runtime->operationGate->waitForArrivals(1);
  std::thread other([&] { f.runner.prepare(f.b); });
  std::this_thread::sleep_for(30ms);  // room for a wrongly started load
  EXPECT_EQ(f.runtime->loadsSoFar().size(), 1u);
  // The waiting caller must not drop the old model early: it stays resident until its operation
  // has ended.
  EXPECT_EQ(f.runner.activeTierID(), "small");
  f.runtime->operationGate->open();
  op.join();
  other.join();
  EXPECT_EQ(answer, "Hello, world");
  EXPECT_EQ(f.runner.activeTierID(), "large");
  EXPECT_EQ(f.runtime->loadsSoFar().size(), 2u);
  EXPECT_FALSE(f.runtime->loadOverlappedModel) << "two models were in memory at once";
}

TEST(MLXSummarizer, TwoCallersOfTheSameTierDuringItsLoadShareOneLoad) {
  Fixture f;
  f.runtime->loadGate = std::make_shared<Gate>();
  std::thread first([&] { f.runner.prepare(f.a); });
  f.runtime->loadGate->waitForArrivals(1);
  EXPECT_EQ(f.runner.activeTierID(), std::nullopt) << "nothing is resident during a load";
  GeneratedResponse second;
  std::thread waiter([&] { second = f.runner.generate("q", f.a, 10, false); });
  // Gives the second caller time to join the wait. If it comes later it finds the model resident,
  // and the expected count is one load either way.
  std::this_thread::sleep_for(20ms);
  f.runtime->loadGate->open();
  first.join();
  waiter.join();
  EXPECT_EQ(f.runtime->loadsSoFar().size(), 1u);
  EXPECT_EQ(second.producedByTierID, "small");
}

TEST(MLXSummarizer, ACancelledCallerStopsWaitingForAnotherLoadWhichGoesOn) {
  Fixture f;
  f.runtime->loadGate = std::make_shared<Gate>();
  std::thread loading([&] { f.runner.prepare(f.a); });
  f.runtime->loadGate->waitForArrivals(1);
  // Both entry points are tried against the same load, which stays held at its gate throughout.
  for (bool prepare : {false, true}) {
    SCOPED_TRACE(prepare);
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
    std::thread waiter([&] {
      try {
        if (prepare) {
          f.runner.prepare(f.b, stop.get_token());
        } else {
          f.runner.generate("q", f.b, 10, false, stop.get_token());
        }
      } catch (const Cancelled&) {
        cancelled = true;
      }
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    // Waits up to 200 times 10 ms, about two seconds, so a stuck waiter is reported as a failure.
    for (int i = 0; i < 200 && !cancelled; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cancelled) << "the wait for the other load did not end";
    // Opening the gate lets a waiter that ignored its token finish, so the join below does not
    // hang.
    if (!cancelled) f.runtime->loadGate->open();
    waiter.join();
  }
  f.runtime->loadGate->open();
  loading.join();
  EXPECT_EQ(f.runner.activeTierID(), "small");
}

TEST(MLXSummarizer, FailedLoadLeavesNothingResidentAndTheNextCallerLoadsAgain) {
  Fixture f;
  f.runner.prepare(f.b);
  f.runtime->failLoads = 1;
  EXPECT_THROW(f.runner.generate("q", f.a, 10, false), FakeLoadError);
  // The large model was resident before the failed load and is gone too, because it was dropped to
  // make room.
  EXPECT_EQ(f.runner.activeTierID(), std::nullopt);
  EXPECT_EQ(f.timers->pending(), 0u);
  f.runner.prepare(f.a);
  EXPECT_EQ(f.runner.activeTierID(), "small");
  // The three loads are the large model, the failed attempt and the retry.
  EXPECT_EQ(f.runtime->loadsSoFar().size(), 3u);
}

TEST(MLXSummarizer, ContextTokensNeedNoModel) {
  Fixture f;
  EXPECT_EQ(f.runner.contextTokens(f.a), 8192);
  EXPECT_TRUE(f.runtime->loadsSoFar().empty());
}

TEST(MLXSummarizer, PromptCarriesThinkingContextOnlyWhenReasoning) {
  Fixture f;
  f.runner.generate("Summarise.", f.a, 321, false);
  f.runner.generate("Summarise.", f.a, 321, true);
  ASSERT_EQ(f.runtime->inputs.size(), 2u);
  for (const auto& input : f.runtime->inputs) {
    ASSERT_EQ(input.messages.size(), 1u);
    EXPECT_EQ(input.messages[0].role, runtime::ChatRole::User);
    EXPECT_EQ(input.messages[0].content, "Summarise.");
  }
  // Without reasoning no dictionary is sent at all, rather than one that holds false.
  EXPECT_FALSE(f.runtime->inputs[0].additionalContext.has_value());
  EXPECT_EQ(f.runtime->inputs[1].additionalContext,
            (runtime::TemplateDictionary{{"enable_thinking", runtime::TemplateValue(true)}}));
  for (const auto& p : f.runtime->parameters) {
    EXPECT_EQ(p.maxTokens, 321);
    // Single prompts run at 0.3, while chat uses 0.4.
    EXPECT_FLOAT_EQ(p.sampling.temperature, 0.3f);
    EXPECT_FLOAT_EQ(p.sampling.topP, 1.0f);
    EXPECT_EQ(p.sampling.topK, 0);
    EXPECT_FLOAT_EQ(p.sampling.minP, 0.0f);
    EXPECT_FALSE(p.sampling.seed.has_value());
    EXPECT_FALSE(p.prefillStepSize.has_value());
  }
}

TEST(MLXSummarizer, ChatSendsTheSystemMessageFirstAndTheTurnsWithoutSources) {
  Fixture f;
  const std::vector<ChatTurn> turns{
      ChatTurn::make(ChatTurn::Role::user, "Who?", {Passage{}}),
      ChatTurn::make(ChatTurn::Role::assistant, "Her."),
      ChatTurn::make(ChatTurn::Role::user, "Why?"),
  };
  f.runner.chat("", turns, f.a, 50, nullptr);
  ASSERT_EQ(f.runtime->inputs.size(), 1u);
  const auto& input = f.runtime->inputs[0];
  // The empty system text is still sent as a message of its own, and the passage attached to the
  // first turn leaves no trace in its content.
  const std::vector<std::pair<runtime::ChatRole, std::string>> expected{{runtime::ChatRole::System, ""},
                                                                        {runtime::ChatRole::User, "Who?"},
                                                                        {runtime::ChatRole::Assistant, "Her."},
                                                                        {runtime::ChatRole::User, "Why?"}};
  ASSERT_EQ(input.messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(input.messages[i].role, expected[i].first) << i;
    EXPECT_EQ(input.messages[i].content, expected[i].second) << i;
  }
  EXPECT_FALSE(input.additionalContext.has_value());
  EXPECT_FLOAT_EQ(f.runtime->parameters[0].sampling.temperature, 0.4f);
  EXPECT_EQ(f.runtime->parameters[0].maxTokens, 50);
}

TEST(MLXSummarizer, StreamsPiecesAndMeasuresSpeedFromTheLastCompletionRecord) {
  struct Case {
    std::vector<runtime::GenerationEvent> script;
    std::optional<double> speed;
  };
  // In the first case the tool call adds no text and the speed is 10 tokens / 2.0 s = 5.0. The
  // second has no completion record and so no speed. In the third the earlier record would give 4
  // / 1.0 = 4.0, but the last one counts, and its time of zero yields no speed instead of a
  // division by zero.
  const std::vector<Case> cases{
      {{runtime::TextPiece{"Hello"}, runtime::ToolCall{"f", "{}"}, runtime::TextPiece{", world"},
        runtime::CompletionInfo{3, 10, 0.1, 2.0, true}},
       5.0},
      {{runtime::TextPiece{"Hello"}, runtime::TextPiece{", world"}}, std::nullopt},
      {{runtime::TextPiece{"Hello"}, runtime::CompletionInfo{3, 4, 0.1, 1.0, false}, runtime::TextPiece{", world"},
        runtime::CompletionInfo{3, 10, 0.1, 0.0, true}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runtime->script = c.script;
    std::vector<std::string> pieces;
    const auto response = f.runner.generate("q", f.a, 10, false, [&](const std::string& p) { pieces.push_back(p); });
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", ", world"}));
    EXPECT_EQ(response.text, "Hello, world");
    EXPECT_EQ(response.tokensPerSecond, c.speed);
    EXPECT_EQ(response.producedByTierID, "small");
  }
}

TEST(MLXSummarizer, CancellationStopsReadingAndDropsTheText) {
  Fixture f;
  std::stop_source source;
  std::vector<std::string> pieces;
  EXPECT_THROW(f.runner.generate(
                   "q", f.a, 10, false,
                   [&](const std::string& p) {
                     pieces.push_back(p);
                     // Stop is requested from inside the first callback. The fake still sends ",
                     // world", which must not reach the callback.
                     source.request_stop();
                   },
                   source.get_token()),
               Cancelled);
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello"}));
  EXPECT_EQ(f.timers->pending(), 1u) << "the timer is armed after a failed operation too";
  f.runner.prepare(f.b);  // the counters were restored: a load of another tier may start
  EXPECT_EQ(f.runner.activeTierID(), "large");
}

TEST(MLXSummarizer, ACancelledWaiterLeavesWhileTheOperationGoesOn) {
  Fixture f;
  f.runner.prepare(f.a);
  f.runtime->operationGate = std::make_shared<Gate>();
  std::thread op([&] { f.runner.generate("q", f.a, 10, false); });
  f.runtime->operationGate->waitForArrivals(1);
  std::stop_source source;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_THROW(f.runner.generate("q", f.b, 10, false, source.get_token()), Cancelled);
    returned = true;
  });
  // The stop may come before or after the waiter has begun to wait; both must end in Cancelled.
  source.request_stop();
  for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned) << "the waiter stayed until the runner was free";
  // Opened after the check above, so the waiter's return cannot be due to the operation ending.
  f.runtime->operationGate->open();
  op.join();
  waiter.join();
  EXPECT_EQ(f.runner.activeTierID(), "small");
}

TEST(MLXSummarizer, CountsAllBatchesInOneOperation) {
  Fixture f;
  f.runner.prepare(f.a);
  EXPECT_EQ(f.runner.countTokens({{"a", "bb"}, {}, {"ccc"}}, f.a),
            (std::vector<std::vector<std::int64_t>>{{1, 2}, {}, {3}}));
  EXPECT_EQ(f.runtime->operations, 1);
  EXPECT_EQ(f.runner.tokenCount("four", f.a), 4);
}

// The first operation sets a deadline at 300 s, the second, at 299 s, one at 599 s. At 300 s the
// first action runs but finds that a later operation has begun and leaves the model alone. The
// reload by prepare arms no timer and starts no operation, so at 599 s the second action is still
// the latest and drops the reloaded model.
TEST(MLXSummarizer, IdleTimerDropsTheModelOnlyWhenNoLaterOperationBegan) {
  Fixture f;
  f.runner.generate("q", f.a, 10, false);  // generation 1
  f.clock.advance(299s);
  EXPECT_EQ(f.timers->runDue(), 0u);
  f.runner.generate("q", f.a, 10, false);  // generation 2 keeps the model past the first timer
  f.clock.advance(1s);
  EXPECT_EQ(f.timers->runDue(), 1u);
  EXPECT_EQ(f.runner.activeTierID(), "small");
  // Dropped and loaded again by prepare: the second timer still drops it.
  f.runner.unload();
  f.runner.prepare(f.a);
  f.clock.advance(299s);
  EXPECT_EQ(f.timers->runDue(), 1u);
  EXPECT_EQ(f.runner.activeTierID(), std::nullopt);
}

TEST(MLXSummarizer, IdleTimerLeavesAModelThatIsInUse) {
  Fixture f;
  f.runner.generate("q", f.a, 10, false);
  f.runtime->operationGate = std::make_shared<Gate>();
  std::thread op([&] { f.runner.generate("q", f.a, 10, false); });
  f.runtime->operationGate->waitForArrivals(1);
  f.clock.advance(300s);
  // The result counts actions that ran, not models dropped: the action is used up here although
  // the model stays.
  EXPECT_EQ(f.timers->runDue(), 1u);
  EXPECT_EQ(f.runner.activeTierID(), "small");
  f.runtime->operationGate->open();
  op.join();
}

TEST(MLXSummarizer, UnloadDuringAnOperationLetsItFinish) {
  Fixture f;
  f.runtime->operationGate = std::make_shared<Gate>();
  GeneratedResponse response;
  std::thread op([&] { response = f.runner.generate("q", f.a, 10, false); });
  f.runtime->operationGate->waitForArrivals(1);
  // unload empties the runner at once, but the running operation holds its own reference, so the
  // model lives on until the text is complete.
  f.runner.unload();
  EXPECT_EQ(f.runner.activeTierID(), std::nullopt);
  f.runtime->operationGate->open();
  op.join();
  EXPECT_EQ(response.text, "Hello, world");
  EXPECT_EQ(f.runtime->liveModels, 0) << "the operation's reference went with it";
}

TEST(MLXSummarizer, BuiltInRowReachesTheDownloaderWhichRefusesIt) {
  Fixture f;
  // Makes the fake load call the downloader it was given, so the empty name meets the real check
  // and comes back in the error unchanged.
  f.runtime->callDownloader = true;
  try {
    f.runner.prepare(tier("apple-builtin", ""));
    ADD_FAILURE() << "the empty identifier was accepted";
  } catch (const HFDownloaderError& e) {
    EXPECT_EQ(e.repositoryID(), "");
  }
  EXPECT_EQ(f.runner.activeTierID(), std::nullopt);
}

// Every download the runner starts tells the store when it has ended,
// whatever its outcome, so the models shown as on disk can be read again.
TEST(MLXSummarizer, EachDownloadTellsTheStoreWhenItEnds) {
  TempDir dir;
  FakeClock clock;
  auto runtime = std::make_shared<FakeRuntime>();
  runtime->callDownloader = true;
  const ModelStore store(dir.path() / "Models", std::make_shared<SettingsStore>(dir.path() / "s.json"));
  std::atomic<int> heard{0};
  // Set on the store before the runner is built from it, so the runner's first download is already
  // heard.
  store.setModelFilesHandler([&] { ++heard; });
  MLXSummarizer runner(store, 300s, std::make_shared<IdleTimers>(clock, 1h, /*background=*/false), runtime);
  // The downloader refuses an empty repository name before any transfer.
  EXPECT_THROW(runner.prepare(tier("apple-builtin", "")), HFDownloaderError);
  EXPECT_EQ(heard, 1);
  // From here on the fake loads without calling the downloader, so a successful load alone must
  // not trigger the handler.
  runtime->callDownloader = false;
  runner.prepare(tier("small", "owner/small-model"));
  EXPECT_EQ(heard, 1) << "no download, nothing to hear";
}

TEST(MLXSummarizer, BackgroundTimerFollowsTheContinuousClock) {
  TempDir dir;
  FakeClock clock;
  auto runtime = std::make_shared<FakeRuntime>();
  MLXSummarizer runner(ModelStore(dir.path() / "Models", std::make_shared<SettingsStore>(dir.path() / "s.json")),
                       300s, std::make_shared<IdleTimers>(clock, 2ms), runtime);
  const ModelTier t = tier("small", "owner/small-model");
  runner.generate("q", t, 10, false);
  clock.advance(300s);
  // The clock has already jumped past the timeout. This waits up to about two seconds of real time
  // for the timer thread, which polls every 2 ms, to drop the model.
  for (int i = 0; i < 2000 && runner.activeTierID(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runner.activeTierID(), std::nullopt);
}

TEST(MLXSummarizer, ConformsToTextGenerator) {
  Fixture f;
  // Runs the shared checks on the runner, with the fake's default script supplying the answers.
  testing::expectTextGeneratorConformance(f.runner, f.a);
}

}  // namespace
}  // namespace sorvan
