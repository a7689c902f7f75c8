// Continuing a prompt from the caches a model kept of its previous request:
// the logits equal those of a fresh run, only what differs is prefilled,
// and a cancelled or failed request leaves nothing half-written behind.
#include "runtime/prompt_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <random>
#include <stop_token>
#include <vector>

#include "runtime/gemma4_model.h"
#include "tests/support/temp_dir.h"

namespace sorvan::runtime {
namespace {

// The fixture's tolerance for logits (its README): 1e-3.
constexpr float kLogitTolerance = 1e-3f;

// The tiny E2B-like fixture (sliding window 8, KV-shared layers) that
// records every logits row it writes and the tokens it runs, and can ask
// to stop or fail after a number of forward passes. It computes in float32:
// with integer activations a resumed prompt rounds some activations to the
// neighbouring code where a fresh one does not (their float inputs differ
// in the last bits), and over 600 positions of random weights that moves
// the logits by up to about 2e-3, beyond the 1e-3 this test holds the
// caches to.
class RecordingModel : public TokenModel {
 public:
  RecordingModel()
      : model_(Gemma4Model::load(sorvan::testing::testDataDir() / "fixtures" / "gemma4" / "tiny-e2b-like" / "4bit",
                                 std::make_shared<ThreadPool>(2))) {
    model_->setActivations(Activations::Float32);
  }
  int32_t vocabSize() const override { return model_->vocabSize(); }
  int64_t maxPositions() const override { return model_->maxPositions(); }
  KVCache newCache() const override { return model_->newCache(); }
  void forward(std::span<const int32_t> tokens, KVCache& cache, LogitRows rows,
               std::vector<float>& logits) override {
    model_->forward(tokens, cache, rows, logits);
    ran += static_cast<int64_t>(tokens.size());
    if (rows != LogitRows::None) written.push_back(logits);
    if (--passesLeft == 0) {
      if (failing) throw std::bad_alloc();  // as if memory ran out after the caches grew
      stopper.request_stop();
    }
  }

  std::vector<std::vector<float>> written;
  int64_t ran = 0;
  int64_t passesLeft = -1;
  bool failing = false;
  std::stop_source stopper;

 private:
  std::unique_ptr<Gemma4Model> model_;
};

std::vector<int32_t> randomTokens(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> id(3, 500);
  std::vector<int32_t> out(n);
  for (int32_t& t : out) t = id(random);
  return out;
}

std::vector<int32_t> joined(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

GenerationRequest greedy(std::vector<int32_t> prompt, std::vector<int64_t> keep = {}) {
  GenerationRequest request;
  request.promptTokens = std::move(prompt);
  request.sampling.temperature = 0.0f;
  request.maxTokens = 3;
  request.prefillStepSize = 64;
  request.keepPositions = std::move(keep);
  return request;
}

// Runs `request` (continuing from `kept` when given) and returns the logits
// rows it wrote: the prompt's last position, then each decode step.
std::vector<std::vector<float>> logitsOf(RecordingModel& model, const GenerationRequest& request,
                                         PromptCache* kept, CompletionInfo* info = nullptr) {
  model.written.clear();
  const CompletionInfo result = generateTokens(model, request, {}, {}, kept);
  if (info) *info = result;
  return model.written;
}

void expectClose(const std::vector<std::vector<float>>& expected, const std::vector<std::vector<float>>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t row = 0; row < expected.size(); ++row) {
    ASSERT_EQ(expected[row].size(), actual[row].size());
    float worst = 0.0f;
    for (size_t i = 0; i < expected[row].size(); ++i)
      worst = std::max(worst, std::fabs(expected[row][i] - actual[row][i]));
    EXPECT_LE(worst, kLogitTolerance) << "row " << row;
  }
}

// A conversation of requests on one kept cache: each one's logits match a
// fresh run, and the prompt tokens it takes from the kept caches are those
// expected. Prompts reach past several 256-position blocks with a window of
// 8, so the kept end state alone cannot serve an earlier prefix.
TEST(PromptCacheTest, ContinuesFromTheLongestRestorablePrefixWithTheLogitsOfAFreshRun) {
  const std::vector<int32_t> book = randomTokens(600, 1);
  const std::vector<int32_t> other = randomTokens(600, 2);
  auto head = [&](size_t n) { return std::vector<int32_t>(book.begin(), book.begin() + static_cast<std::ptrdiff_t>(n)); };
  std::vector<int32_t> changed = book;
  changed[100] = changed[100] == 7 ? 8 : 7;
  struct Step {
    GenerationRequest request;
    int64_t reused;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // The second request parts inside a freed window: nothing to resume
      // from, but the parting point is kept, and the third resumes there.
      {"learns where requests part",
       {{greedy(book), 0}, {greedy(joined(head(450), randomTokens(70, 3))), 0},
        {greedy(joined(head(450), randomTokens(80, 4))), 450}}},
      // A boundary the first request named serves a later parting point.
      {"resumes at a kept boundary",
       {{greedy(book, {300}), 0}, {greedy(joined(head(450), randomTokens(70, 3))), 300}}},
      // A follow-up after the whole previous prompt resumes from the end state.
      {"continues after the previous prompt", {{greedy(book), 0}, {greedy(joined(book, randomTokens(40, 5))), 600}}},
      // One differing token ends what is shared; the same prompt again runs only its last token.
      {"a differing token invalidates", {{greedy(book, {50}), 0}, {greedy(changed), 50}, {greedy(changed), 599}}},
      // Another prompt shares nothing; the kept state is replaced.
      {"an unrelated prompt", {{greedy(book), 0}, {greedy(other), 0}, {greedy(joined(other, head(20))), 600}}},
  };
  RecordingModel model;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptCache kept;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      const auto fresh = logitsOf(model, step.request, nullptr);
      model.ran = 0;
      CompletionInfo info;
      const auto reused = logitsOf(model, step.request, &kept, &info);
      expectClose(fresh, reused);
      EXPECT_EQ(info.reusedTokens, step.reused);
      // Only the rest of the prompt and the decode steps ran.
      EXPECT_EQ(model.ran, static_cast<int64_t>(step.request.promptTokens.size()) - step.reused + 2);
      EXPECT_LE(kept.snapshotPositions().size(), PromptCache::kMaxSnapshots);
    }
  }
}

// A request stopped during its prompt keeps the whole chunks it ran; the
// next continues after them. Another model starts afresh. One that fails
// inside a step keeps nothing.
TEST(PromptCacheTest, CancelledRequestsKeepWholeStepsAndFailedStepsKeepNothing) {
  RecordingModel model;
  const std::vector<int32_t> prompt = randomTokens(600, 6);
  const auto fresh = logitsOf(model, greedy(prompt), nullptr);

  PromptCache kept;
  model.passesLeft = 5;  // stop after five 64-token chunks
  EXPECT_THROW(generateTokens(model, greedy(prompt), model.stopper.get_token(), {}, &kept), Cancelled);
  EXPECT_EQ(kept.sequence().size(), 320u);
  model.passesLeft = -1;
  CompletionInfo info;
  expectClose(fresh, logitsOf(model, greedy(prompt), &kept, &info));
  EXPECT_EQ(info.reusedTokens, 320);

  // Caches kept of one model are never continued on another.
  RecordingModel another;
  expectClose(fresh, logitsOf(another, greedy(prompt), &kept, &info));
  EXPECT_EQ(info.reusedTokens, 0);
  EXPECT_EQ(logitsOf(model, greedy(prompt), &kept, &info).size(), 3u);
  EXPECT_EQ(info.reusedTokens, 0);

  model.passesLeft = 3;
  model.failing = true;
  EXPECT_THROW(logitsOf(model, greedy(joined(prompt, randomTokens(200, 7))), &kept), std::bad_alloc);
  EXPECT_TRUE(kept.empty());
  model.passesLeft = -1;
  expectClose(fresh, logitsOf(model, greedy(prompt), &kept, &info));
  EXPECT_EQ(info.reusedTokens, 0);
}

// Over the limit, the snapshots closest after another go: an early boundary
// (the end of a system prompt) outlives the turns after it.
TEST(PromptCacheTest, KeepsTheSnapshotsThatAreFarthestApart) {
  RecordingModel model;
  auto cacheOf = [&](int64_t length) {
    KVCache cache = model.newCache();
    for (size_t l = 0; l < cache.layerCount(); ++l) {
      LayerKVCache& layer = cache.layer(l);
      const std::vector<float> zeros(static_cast<size_t>(length * layer.kvHeads() * layer.headDim()), 0.0f);
      layer.append(zeros.data(), zeros.data(), length);
    }
    return cache;
  };
  std::vector<KVCache> snapshots;
  for (int64_t at : {3, 100, 103, 250, 300, 310, 500}) snapshots.push_back(cacheOf(at));
  PromptCache kept;
  kept.keep(model, randomTokens(400, 8), cacheOf(400), 0, std::move(snapshots));
  EXPECT_EQ(kept.snapshotPositions(), (std::vector<int64_t>{100, 250, 300, 310}));
  EXPECT_EQ(kept.sequence().size(), 400u);
  // Caches that do not hold the sequence are not kept.
  kept.keep(model, randomTokens(400, 8), cacheOf(399), 0, {});
  EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace sorvan::runtime
