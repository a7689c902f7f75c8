// The token generator over a scripted model: prefill chunks, stop ids, the
// token limit, the position limit and cancellation.
#include "runtime/generate.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvan::runtime {
namespace {

// A model whose most likely next token is (last token + 1) % vocab. It
// records the size of every forward call and the logits it asked for.
class CountingModel : public TokenModel {
 public:
  explicit CountingModel(int64_t maxPositions = 64) : maxPositions_(maxPositions) {}
  int32_t vocabSize() const override { return 10; }
  int64_t maxPositions() const override { return maxPositions_; }
  KVCache newCache() const override {
    std::vector<LayerKVCache> layers;
    // One head of width 1 and no window, so a position takes a single float for its key and one
    // for its value.
    layers.emplace_back(1, 1, std::nullopt);
    return KVCache(std::move(layers));
  }
  void forward(std::span<const int32_t> tokens, KVCache& cache, LogitRows rows,
               std::vector<float>& logits) override {
    calls.push_back(static_cast<int64_t>(tokens.size()));
    asked.push_back(rows);
    std::vector<float> zeros(tokens.size(), 0.0f);
    // The cache has to grow by one position per token, as with a real model, or its length would
    // not show how far the sequence has come. The contents are irrelevant, so one zero buffer
    // serves as keys and values.
    cache.layer(0).append(zeros.data(), zeros.data(), static_cast<int64_t>(tokens.size()));
    // Logits are written whatever rows asks for, so only the asked record shows which calls wanted
    // them.
    logits.assign(10, 0.0f);
    // A single peak leaves no tie for the most likely token, and the modulo wraps id 9 round to 0.
    logits[static_cast<size_t>((tokens.back() + 1) % 10)] = 5.0f;
  }
  std::vector<int64_t> calls;
  std::vector<LogitRows> asked;

 private:
  int64_t maxPositions_;
};

std::vector<int32_t> run(TokenModel& model, const GenerationRequest& request, CompletionInfo* info = nullptr,
                         std::stop_token stop = {}) {
  std::vector<int32_t> out;
  // If generation throws, the collected ids are lost and info stays unwritten.
  CompletionInfo result = generateTokens(model, request, stop, [&](int32_t id) { out.push_back(id); });
  if (info) *info = result;
  return out;
}

TEST(GenerateTest, PrefillsInChunksThenDecodesOneTokenAtATime) {
  CountingModel model;
  GenerationRequest request;
  request.promptTokens = {1, 2, 3, 4, 5, 6, 7};
  request.prefillStepSize = 3;
  request.maxTokens = 4;
  CompletionInfo info;
  EXPECT_EQ(run(model, request, &info), (std::vector<int32_t>{8, 9, 0, 1}));
  // Seven prompt tokens in steps of 3 give chunks of 3, 3 and 1. The first generated token comes
  // from the last chunk's logits and the fourth is never fed back, so 4 tokens take only 3 further
  // calls.
  EXPECT_EQ(model.calls, (std::vector<int64_t>{3, 3, 1, 1, 1, 1}));
  // Chunks before the last only fill the caches.
  using enum LogitRows;
  EXPECT_EQ(model.asked, (std::vector<LogitRows>{None, None, Last, Last, Last, Last}));
  EXPECT_EQ(info.promptTokens, 7);
  EXPECT_EQ(info.generatedTokens, 4);
  EXPECT_FALSE(info.stoppedByStopToken);
}

TEST(GenerateTest, StopsAtAStopIdWithoutReportingIt) {
  CountingModel model;
  GenerationRequest request;
  request.promptTokens = {5};
  request.maxTokens = 100;
  request.stopTokenIds = {8};
  CompletionInfo info;
  // From 5 the model yields 6, 7 and then 8, which ends the run and is left out of both the output
  // and generatedTokens.
  EXPECT_EQ(run(model, request, &info), (std::vector<int32_t>{6, 7}));
  EXPECT_TRUE(info.stoppedByStopToken);
  EXPECT_EQ(info.generatedTokens, 2);
}

TEST(GenerateTest, RefusesBadPromptsBeforeAnyWork) {
  CountingModel model(8);
  GenerationRequest request;
  request.promptTokens = {};
  EXPECT_THROW(run(model, request), GenerationError);
  // Nine tokens are one more than the 8 positions of this model.
  request.promptTokens = std::vector<int32_t>(9, 1);
  EXPECT_THROW(run(model, request), GenerationError);
  // Ids run from 0 to 9, so 10 is the first one outside the vocabulary.
  request.promptTokens = {1, 10};
  EXPECT_THROW(run(model, request), GenerationError);
  EXPECT_TRUE(model.calls.empty());
}

TEST(GenerateTest, EndsQuietlyAtTheLastPosition) {
  CountingModel model(8);
  GenerationRequest request;
  request.promptTokens = std::vector<int32_t>(6, 1);
  request.maxTokens = 100;
  // Positions 6 and 7 hold generated tokens; the token chosen from position
  // 7's logits is reported too, but never fed back.
  EXPECT_EQ(run(model, request).size(), 3u);
}

TEST(GenerateTest, CancellationIsCheckedBetweenChunksAndTokens) {
  CountingModel model;
  GenerationRequest request;
  request.promptTokens = {1, 2, 3, 4};
  request.prefillStepSize = 2;
  // Four prompt tokens and 50 generated ones fit in the 64 positions, so neither limit can end the
  // run before the stop request does.
  request.maxTokens = 50;
  std::stop_source source;
  std::vector<int32_t> seen;
  // Called directly rather than through run(), because seen must outlive the exception to be
  // counted.
  EXPECT_THROW(generateTokens(model, request, source.get_token(),
                              [&](int32_t id) {
                                seen.push_back(id);
                                // The stop is requested from inside the callback for the third
                                // token, so a fourth would mean the request went unnoticed before
                                // the next token.
                                if (seen.size() == 3) source.request_stop();
                              }),
               Cancelled);
  EXPECT_EQ(seen.size(), 3u);

  std::stop_source stopped;
  stopped.request_stop();
  // The first half left its calls recorded; clearing them lets the last check prove that a stop
  // requested beforehand prevents even the first prefill chunk.
  model.calls.clear();
  EXPECT_THROW(run(model, request, nullptr, stopped.get_token()), Cancelled);
  EXPECT_TRUE(model.calls.empty());
}

}  // namespace
}  // namespace sorvan::runtime
