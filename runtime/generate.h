// Token generation: prefill a prompt in chunks, then sample one token at a
// time through the KV caches until a stop id or the token limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <stop_token>
#include <vector>

#include "core/errors.h"
#include "runtime/kv_cache.h"
#include "runtime/prompt_cache.h"
#include "runtime/sampler.h"

namespace sorvan::runtime {

// A generation request the model cannot serve (an empty prompt, one longer
// than the model's positions, an unknown token id). what() is one sentence.
class GenerationError : public UserFacingError {
 public:
  explicit GenerationError(const std::string& sentence) : UserFacingError(sentence) {}
};

// Which logits a forward pass writes.
enum class LogitRows {
  None,  // none: the pass only fills the caches (a prompt chunk before the last)
  Last,  // the last position's [vocab] row
  All,   // [tokens.size()][vocab]
};

// What the generator needs of a causal language model.
// Thread contract: one forward pass at a time per model object.
class TokenModel {
 public:
  virtual ~TokenModel() = default;
  virtual int32_t vocabSize() const = 0;
  // Largest number of positions (prompt plus generated tokens).
  virtual int64_t maxPositions() const = 0;
  // Fresh, empty caches for one sequence.
  virtual KVCache newCache() const = 0;
  // Runs `tokens` at positions cache.length() onwards, appends them to the
  // caches and writes the logits `rows` asks for (empty for None). Throws
  // GenerationError for an id outside the vocabulary or positions past the
  // maximum (before touching the caches), std::bad_alloc when memory runs
  // out (the caches are then unusable).
  virtual void forward(std::span<const int32_t> tokens, KVCache& cache, LogitRows rows,
                       std::vector<float>& logits) = 0;
};

struct GenerationRequest {
  std::vector<int32_t> promptTokens;
  SamplingSettings sampling;
  // Largest number of tokens to generate; the stop id is not counted.
  int64_t maxTokens = 256;
  // Generation ends, without reporting it, at the first of these ids.
  std::set<int32_t> stopTokenIds;
  // Prompt tokens per prefill forward pass.
  int64_t prefillStepSize = 512;
  // Prompt positions worth continuing from in a later request (message
  // boundaries): with a PromptCache, the caches at these positions are kept.
  std::vector<int64_t> keepPositions;
};

// How a generation went.
struct CompletionInfo {
  int64_t promptTokens = 0;
  int64_t generatedTokens = 0;
  double prefillSeconds = 0.0;     // prompt processing up to the first token's logits
  double generationSeconds = 0.0;  // from the first logits to the end
  bool stoppedByStopToken = false;
  // Prompt tokens whose caches came from the previous request (not prefilled).
  int64_t reusedTokens = 0;
  int64_t prefilledTokens() const { return promptTokens - reusedTokens; }
  double promptTokensPerSecond() const { return prefillSeconds > 0 ? prefilledTokens() / prefillSeconds : 0.0; }
  double tokensPerSecond() const { return generationSeconds > 0 ? generatedTokens / generationSeconds : 0.0; }
};

// Generates from `request` on `model`, calling onToken(id) for each new token
// on the calling thread as soon as it is chosen. Checks `stop` between
// prefill chunks and between tokens and throws Cancelled. Throws
// GenerationError before any work when the prompt is empty, holds an unknown
// id or is longer than the model's positions; stops quietly when the
// sequence reaches the last position.
// With `kept`, the prompt continues from the caches it keeps of the previous
// request (only the tokens after the shared opening are prefilled; the
// logits are those of a fresh run within rounding) and afterwards it keeps
// this request's caches, also after a cancellation or another error, as far
// as they hold whole steps (caches a failed step left half-written are
// dropped).
CompletionInfo generateTokens(TokenModel& model, const GenerationRequest& request, std::stop_token stop,
                              const std::function<void(int32_t)>& onToken, PromptCache* kept = nullptr);

// Prefills `tokens` in chunks of `stepSize` into `cache`, checking `stop`
// before each chunk, and returns the last position's logits.
std::vector<float> prefill(TokenModel& model, std::span<const int32_t> tokens, KVCache& cache,
                           int64_t stepSize, std::stop_token stop);

}  // namespace sorvan::runtime
