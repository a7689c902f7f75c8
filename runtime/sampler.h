// Picks the next token from a row of logits: greedy, or temperature sampling
// narrowed by top-k, min-p and top-p.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace sorvan::runtime {

// How the next token is chosen. Temperature 0 means greedy (arg-max, lowest id
// on ties). Otherwise the logits are divided by the temperature and a token is
// drawn from their softmax, restricted to the candidates that survive every
// enabled filter: top-k (k > 0 keeps the k most likely), min-p (p > 0 keeps
// tokens whose probability is at least p times the most likely one's) and
// top-p (0 < p < 1 keeps the smallest most-likely set whose mass reaches p).
// The settings temperature t, top-p 1, top-k 0, min-p 0 are plain temperature
// sampling over the whole vocabulary.
struct SamplingSettings {
  float temperature = 0.0f;
  float topP = 1.0f;
  int topK = 0;
  float minP = 0.0f;
  // Fixed seed for reproducible draws; none seeds from the system's entropy.
  std::optional<std::uint64_t> seed;
};

// Stateful sampler (its random engine advances with every draw).
// Thread contract: one thread at a time.
class Sampler {
 public:
  explicit Sampler(const SamplingSettings& settings);

  // Returns the chosen token id. `logits` must not be empty; non-finite
  // logits never win (NaN is treated as minus infinity).
  std::int32_t sample(std::span<const float> logits);

  const SamplingSettings& settings() const { return settings_; }

 private:
  std::int32_t sampleFiltered(std::span<const float> logits);

  SamplingSettings settings_;
  std::mt19937_64 engine_;
  std::vector<std::int32_t> order_;  // candidate ids, reused between calls
  std::vector<double> weights_;      // their unnormalised probabilities
  std::vector<float> scaled_;        // (logit - max) / T, then its exponential
};

// Index of the largest value (lowest index on ties; NaN never wins).
std::int32_t argmax(std::span<const float> logits);

}  // namespace sorvan::runtime
