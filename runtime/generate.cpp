/*
 * Turns a validated prompt into tokens. The uncached part of the prompt runs through the model in
 * chunks, then a loop samples from the current logits, hands the token to the caller and feeds it
 * back for the next logits. One KV cache is shared by both phases, and its length is the position
 * of the next pass. When a prompt cache is supplied, a token sequence grows in step with the KV
 * cache, and both are handed over at the end, on success or on an exception.
 */
#include "runtime/generate.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace sorvan::runtime {

namespace {

// Uses the steady clock, so adjusting the system time cannot distort a measured duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A prompt of exactly maxPositions() tokens passes. Generation then yields at most one token,
// because the position check after sampling ends the loop before another pass.
void checkPrompt(const TokenModel& model, std::span<const int32_t> tokens) {
  if (tokens.empty()) throw GenerationError("The prompt is empty.");
  if (static_cast<int64_t>(tokens.size()) > model.maxPositions())
    throw GenerationError("The prompt is too long for this model: it has " + std::to_string(tokens.size()) +
                          " tokens and the model reads at most " + std::to_string(model.maxPositions()) + ".");
  for (int32_t id : tokens)
    if (id < 0 || id >= model.vocabSize())
      throw GenerationError("The prompt holds a token the model does not know.");
}

// Runs `tokens` at positions cache.length() onwards in chunks of `stepSize`
// that also end at each of `stops` (ascending absolute positions), checking
// `stop` before each chunk and calling done(chunk) after each; the last
// chunk writes the last position's logits.
void prefillChunks(TokenModel& model, std::span<const int32_t> tokens, KVCache& cache, int64_t stepSize,
                   std::stop_token stop, std::span<const int64_t> stops,
                   const std::function<void(std::span<const int32_t>)>& done, std::vector<float>& logits) {
  // Raising a zero or negative step to 1 guarantees that the loop advances.
  const int64_t step = std::max<int64_t>(1, stepSize);
  // Stops are absolute positions while begin and end index into `tokens`, so the offset is
  // subtracted. With offset 100, 1000 tokens, step 512 and stops 300 and 1100, the chunks hold
  // 200, 512 and 288 tokens.
  const int64_t offset = cache.length();
  const auto total = static_cast<int64_t>(tokens.size());
  auto nextStop = stops.begin();
  for (int64_t begin = 0; begin < total;) {
    // Stops at or before `begin` are passed over first; otherwise `end` could equal `begin` and
    // the chunk would be empty.
    throwIfCancelled(stop);
    while (nextStop != stops.end() && *nextStop - offset <= begin) ++nextStop;
    int64_t end = std::min(total, begin + step);
    if (nextStop != stops.end()) end = std::min(end, *nextStop - offset);
    const auto chunk = tokens.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    // Only the final chunk needs logits; earlier chunks just fill the caches.
    model.forward(chunk, cache, end == total ? LogitRows::Last : LogitRows::None, logits);
    if (done) done(chunk);
    begin = end;
  }
}

}  // namespace

// With empty `tokens` no pass runs and the returned vector is empty.
std::vector<float> prefill(TokenModel& model, std::span<const int32_t> tokens, KVCache& cache,
                           int64_t stepSize, std::stop_token stop) {
  std::vector<float> logits;
  prefillChunks(model, tokens, cache, stepSize, stop, {}, {}, logits);
  return logits;
}

CompletionInfo generateTokens(TokenModel& model, const GenerationRequest& request, std::stop_token stop,
                              const std::function<void(int32_t)>& onToken, PromptCache* kept) {
  const std::vector<int32_t>& prompt = request.promptTokens;
  checkPrompt(model, prompt);
  CompletionInfo info;
  info.promptTokens = static_cast<int64_t>(prompt.size());
  // The prompt is validated even when nothing is to be generated, but `kept` stays untouched on
  // this return.
  if (request.maxTokens <= 0) return info;
  throwIfCancelled(stop);

  const auto prefillStart = std::chrono::steady_clock::now();
  // At least one prompt token has to remain after start.position: an empty remainder runs no pass
  // and would leave the sampler without logits.
  PromptCache::Start start = kept ? kept->resume(model, prompt) : PromptCache::Start{model.newCache(), 0};
  KVCache& cache = start.cache;
  info.reusedTokens = start.position;
  // What the caches hold, and the snapshots made on the way, for `kept`.
  const int64_t shared = kept ? kept->sharedPrefix(prompt) : 0;
  std::vector<int32_t> sequence;
  std::vector<KVCache> snapshots;
  std::vector<int64_t> stops;
  if (kept) {
    sequence.assign(prompt.begin(), prompt.begin() + start.position);
    // The request's own boundaries, where it parted from the previous one
    // (the next may part there too: the same instructions before another
    // text) and the end of the prompt.
    stops = request.keepPositions;
    stops.push_back(shared);
    stops.push_back(info.promptTokens);
    // Positions already in the resumed cache or beyond the prompt can't be reached by prefill.
    // Resuming at 40 with a 100-token prompt and candidates 20, 60, 40 and 100 leaves 60 and 100.
    // Sorting serves both prefillChunks and the binary search below.
    std::erase_if(stops, [&](int64_t p) { return p <= start.position || p > info.promptTokens; });
    std::sort(stops.begin(), stops.end());
    stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  }
  // Runs after a forward pass has returned, so a pass that throws adds nothing to `sequence`. No
  // stop lies past the prompt, so decode steps extend the sequence without taking snapshots.
  auto afterStep = [&](std::span<const int32_t> ran) {
    if (!kept) return;
    sequence.insert(sequence.end(), ran.begin(), ran.end());
    if (std::binary_search(stops.begin(), stops.end(), cache.length()))
      snapshots.push_back(cache.prefix(cache.length()));
  };

  try {
    std::vector<float> logits;
    prefillChunks(model, std::span(prompt).subspan(static_cast<size_t>(start.position)), cache,
                  request.prefillStepSize, stop, stops, afterStep, logits);
    info.prefillSeconds = secondsSince(prefillStart);

    const auto generationStart = std::chrono::steady_clock::now();
    Sampler sampler(request.sampling);
    while (true) {
      throwIfCancelled(stop);
      const int32_t token = sampler.sample(logits);
      // A stop token is neither counted, reported through onToken nor run through the model.
      if (request.stopTokenIds.count(token)) {
        info.stoppedByStopToken = true;
        break;
      }
      ++info.generatedTokens;
      if (onToken) onToken(token);
      // Leaving here skips the pass for the token just reported, so the cache ends one token short
      // of the output: a 10-token prompt with 3 generated tokens leaves 12 positions.
      if (info.generatedTokens >= request.maxTokens || cache.length() >= model.maxPositions()) break;
      const int32_t next[1] = {token};
      model.forward(next, cache, LogitRows::Last, logits);
      afterStep(next);
    }
    info.generationSeconds = secondsSince(generationStart);
  } catch (...) {
    // Covers cancellation as well as errors from the model, the sampler or onToken. The steps
    // finished so far are handed over before the exception continues to the caller.
    if (kept) kept->keep(model, std::move(sequence), std::move(cache), shared, std::move(snapshots));
    throw;
  }
  if (kept) kept->keep(model, std::move(sequence), std::move(cache), shared, std::move(snapshots));
  return info;
}

}  // namespace sorvan::runtime
