#include "runtime/generate.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace sorvan::runtime {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void checkPrompt(const TokenModel& model, std::span<const int32_t> tokens) {
  if (tokens.empty()) throw GenerationError("The prompt is empty.");
  if (static_cast<int64_t>(tokens.size()) > model.maxPositions())
    throw GenerationError("The prompt is too long for this model: it has " + std::to_string(tokens.size()) +
                          " tokens and the model reads at most " + std::to_string(model.maxPositions()) + ".");
  for (int32_t id : tokens)
    if (id < 0 || id >= model.vocabSize())
      throw GenerationError("The prompt holds a token the model does not know.");
}

}  // namespace

std::vector<float> prefill(TokenModel& model, std::span<const int32_t> tokens, KVCache& cache,
                           int64_t stepSize, std::stop_token stop) {
  const int64_t step = std::max<int64_t>(1, stepSize);
  std::vector<float> logits;
  const auto total = static_cast<int64_t>(tokens.size());
  for (int64_t begin = 0; begin < total; begin += step) {
    throwIfCancelled(stop);
    const int64_t end = std::min(total, begin + step);
    // Only the final chunk needs logits; earlier chunks just fill the caches.
    model.forward(tokens.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin)), cache,
                  end == total ? LogitRows::Last : LogitRows::None, logits);
  }
  return logits;
}

CompletionInfo generateTokens(TokenModel& model, const GenerationRequest& request, std::stop_token stop,
                              const std::function<void(int32_t)>& onToken) {
  checkPrompt(model, request.promptTokens);
  CompletionInfo info;
  info.promptTokens = static_cast<int64_t>(request.promptTokens.size());
  if (request.maxTokens <= 0) return info;
  throwIfCancelled(stop);

  const auto prefillStart = std::chrono::steady_clock::now();
  KVCache cache = model.newCache();
  std::vector<float> logits = prefill(model, request.promptTokens, cache, request.prefillStepSize, stop);
  info.prefillSeconds = secondsSince(prefillStart);

  const auto generationStart = std::chrono::steady_clock::now();
  Sampler sampler(request.sampling);
  while (true) {
    throwIfCancelled(stop);
    const int32_t token = sampler.sample(logits);
    if (request.stopTokenIds.count(token)) {
      info.stoppedByStopToken = true;
      break;
    }
    ++info.generatedTokens;
    if (onToken) onToken(token);
    if (info.generatedTokens >= request.maxTokens || cache.length() >= model.maxPositions()) break;
    const int32_t next[1] = {token};
    model.forward(next, cache, LogitRows::Last, logits);
  }
  info.generationSeconds = secondsSince(generationStart);
  return info;
}

}  // namespace sorvan::runtime
