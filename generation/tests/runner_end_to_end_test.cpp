// The local model runner with everything real: a tiny Gemma 4 model served by
// a local hub, downloaded by the model download, read by our runtime and
// tokenizer, and answered through the model's chat template.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "generation/mlx_summarizer.h"
#include "generation/tests/tokenizer_fixture.h"
#include "runtime/hub/tests/fake_hub.h"
#include "runtime/tokenizer/tokenizer.h"
#include "tests/support/fake_clock.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using testing::FakeHub;
using testing::ScopedEnv;
using testing::TempDir;

const std::filesystem::path kTestData(SORVAN_TEST_DATA_DIR);
constexpr std::int64_t kTinyVocabulary = 512;

// The tokenizer both the hub serves and the test compares with.
const std::string& tokenizerJson() {
  // Built on the first call and kept, so later calls return the same string without generating it
  // again.
  static const std::string json = testing::gemmaTokenizerBelow(kTinyVocabulary);
  return json;
}

void serveTinyModel(FakeHub& hub) {
  const auto model = kTestData / "fixtures/gemma4/tiny-e2b-like/4bit";
  hub.addFile({"config.json", testing::readFile(model / "config.json")});
  hub.addFile({"model.safetensors.index.json", testing::readFile(model / "model.safetensors.index.json")});
  hub.addFile({"model.safetensors", testing::readFile(model / "model.safetensors"), /*large=*/true});
  hub.addFile({"tokenizer.json", tokenizerJson()});
  hub.addFile({"tokenizer_config.json", testing::tokenizerConfigJson()});
  hub.addFile({"chat_template.jinja",
               testing::readFile(kTestData /
                                 "fixtures/chat-template/templates/gemma4_llamacpp_google-gemma-4-31B-it.jinja")});
  // Present only so that the first test can check that the download leaves it out.
  hub.addFile({"README.md", "not fetched"});
}

// Tiers made here differ only in id and share one repository, so switching between them exercises
// the runner's replacement of a tier without needing a second model.
ModelTier tinyTier(std::string id) {
  ModelTier tier;
  tier.id = std::move(id);
  tier.displayName = "Tiny";
  tier.hfRepoID = "owner/model";
  tier.usableContextTokens = 4096;
  return tier;
}

// Member order matters: the environment values use dir, and timers uses clock, so each must come
// after what it refers to. The runner is declared after them all and is therefore destroyed before
// them.
struct EndToEnd : ::testing::Test {
  FakeHub hub;
  TempDir dir;
  ScopedEnv endpoint{"HF_ENDPOINT", std::string()};
  ScopedEnv token1{"HF_TOKEN", std::nullopt}, token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
  ScopedEnv tokenPath{"HF_TOKEN_PATH", std::nullopt}, hfHome{"HF_HOME", (dir.path() / "hf-home").string()};
  ScopedEnv home{"HOME", (dir.path() / "home").string()};  // no token of the machine reaches the test hub
  testing::FakeClock clock;
  // With background off, the test fires due timers itself through runDue(), so unloading depends
  // on the fake clock and not on real time.
  std::shared_ptr<IdleTimers> timers = std::make_shared<IdleTimers>(clock, 1h, /*background=*/false);
  std::unique_ptr<MLXSummarizer> runner;
  ModelTier first = tinyTier("tiny-a"), second = tinyTier("tiny-b");

  void SetUp() override {
    serveTinyModel(hub);
    // Replaces the placeholder given to the endpoint member with the hub's real address, before
    // the runner is created.
    setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
    runner = std::make_unique<MLXSummarizer>(
        ModelStore(dir.path() / "Models", std::make_shared<SettingsStore>(dir.path() / "settings.json")), 300s,
        timers);
  }
};

TEST_F(EndToEnd, PrepareDownloadsAndLoadsThenGenerateChatAndCountWork) {
  std::vector<Progress> reports;
  // Guards reports in case progress arrives on another thread. The reads below come after
  // prepare() has returned.
  std::mutex reportsMutex;
  runner->prepare(first, [&](const Progress& p) {
    std::lock_guard lock(reportsMutex);
    reports.push_back(p);
  });
  EXPECT_EQ(runner->activeTierID(), "tiny-a");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), (Progress{1, 1}));
  // The folder name is built from the repository, owner/model becoming models--owner--model, and
  // the snapshot is named after the hub's commit.
  const auto snapshot = dir.path() / "Models" / "models--owner--model" / "snapshots" / hub.commit();
  EXPECT_TRUE(std::filesystem::exists(snapshot / "model.safetensors"));
  EXPECT_FALSE(std::filesystem::exists(snapshot / "README.md"));

  std::string streamed;
  const auto answer = runner->generate("Say hello.", first, 12, true, [&](const std::string& p) { streamed += p; });
  EXPECT_EQ(answer.text, streamed);
  EXPECT_EQ(answer.producedByTierID, "tiny-a");
  // A tiny model may end its answer at once, so a speed is required only when there is text.
  EXPECT_TRUE(answer.tokensPerSecond.has_value() || answer.text.empty());

  std::string chatted;
  const auto reply = runner->chat("Be brief.",
                                  {ChatTurn::make(ChatTurn::Role::user, "Hi"),
                                   ChatTurn::make(ChatTurn::Role::assistant, "Hello."),
                                   ChatTurn::make(ChatTurn::Role::user, "Again?")},
                                  first, 12, [&](const std::string& p) { chatted += p; });
  EXPECT_EQ(reply.text, chatted);

  const auto tokenizer = Tokenizer::fromJson(tokenizerJson(), testing::tokenizerConfigJson());
  const std::vector<std::string> texts{"Hello world", "", "Ünïcödé text"};
  std::vector<std::int64_t> expected;
  for (const auto& t : texts) expected.push_back(static_cast<std::int64_t>(tokenizer->encode(t, true).size()));
  // Counts keep the shape of the input: one list per group, and an empty group gives an empty
  // list.
  EXPECT_EQ(runner->countTokens({texts, {}}, first), (std::vector<std::vector<std::int64_t>>{expected, {}}));
  // The empty string encodes to a single token, which can only be a special one.
  EXPECT_EQ(expected[1], 1) << "special tokens are added";

  // Exactly the runner's idle limit of 300 s, so the timer must be due at the limit and not only
  // after it. The model is then unloaded and no tier is active.
  clock.advance(300s);
  EXPECT_GE(timers->runDue(), 1u);
  EXPECT_EQ(runner->activeTierID(), std::nullopt);
}

// Holds an operation on the first tier open inside its token callback, asks for the second tier
// from another thread, and checks that the switch happens only once the first has ended.
TEST_F(EndToEnd, SecondTierWaitsForTheFirstTiersOperationAndReplacesIt) {
  runner->prepare(first);
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  GeneratedResponse answer;
  std::thread operation([&] {
    answer = runner->generate("Count to three.", first, 6, false, [&](const std::string&) {
      std::unique_lock lock(mutex);
      started = true;
      cv.notify_all();
      // Blocks generation at its first piece. Since release stays true once set, later pieces pass
      // straight through.
      cv.wait(lock, [&] { return release; });
    });
    std::lock_guard lock(mutex);
    // Wakes the main thread if the model answers without any piece; waiting on started alone would
    // then never end.
    finished = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started || finished; });
  }
  std::thread other([&] { runner->prepare(second); });
  // If no piece came, the first operation is already over and the second tier may rightly be
  // active, so there is nothing to check.
  if (started) {
    std::this_thread::sleep_for(30ms);  // room for a wrongly started load
    EXPECT_EQ(runner->activeTierID(), "tiny-a") << "the other tier did not wait for the operation";
  }
  {
    std::lock_guard lock(mutex);
    // Must happen before the joins, since the operation cannot finish while its callback is
    // waiting.
    release = true;
    cv.notify_all();
  }
  operation.join();
  other.join();
  EXPECT_EQ(answer.producedByTierID, "tiny-a");
  EXPECT_EQ(runner->activeTierID(), "tiny-b");
  // Shows that the second tier is usable after the switch, not merely named as active.
  const auto counts = runner->countTokens({{"Hello"}}, second);
  EXPECT_EQ(counts.size(), 1u);
}

}  // namespace
}  // namespace sorvan
