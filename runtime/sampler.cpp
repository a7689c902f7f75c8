#include "runtime/sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "runtime/kernels.h"

namespace sorvan::runtime {

namespace {

float orMinusInfinity(float value) {
  return std::isnan(value) ? -std::numeric_limits<float>::infinity() : value;
}

}  // namespace

std::int32_t argmax(std::span<const float> logits) {
  if (logits.empty()) throw std::invalid_argument("argmax of an empty row");
  // The largest value of each chunk in vector registers (a NaN never
  // compares greater, so it counts as minus infinity), then the first index
  // holding it in the first chunk that has it.
  using Four = float __attribute__((vector_size(16)));
  constexpr std::size_t kChunk = 1024;
  const float* x = logits.data();
  const std::size_t n = logits.size();
  float best = -std::numeric_limits<float>::infinity();
  std::size_t bestChunk = 0;
  for (std::size_t c = 0; c < n; c += kChunk) {
    const std::size_t end = std::min(n, c + kChunk);
    Four m0 = {best, best, best, best}, m1 = m0, m2 = m0, m3 = m0;
    std::size_t i = c;
    for (; i + 16 <= end; i += 16) {
      Four v[4];
      std::memcpy(v, x + i, sizeof v);
      m0 = v[0] > m0 ? v[0] : m0;
      m1 = v[1] > m1 ? v[1] : m1;
      m2 = v[2] > m2 ? v[2] : m2;
      m3 = v[3] > m3 ? v[3] : m3;
    }
    m0 = m1 > m0 ? m1 : m0;
    m2 = m3 > m2 ? m3 : m2;
    m0 = m2 > m0 ? m2 : m0;
    float top = std::max(std::max(m0[0], m0[1]), std::max(m0[2], m0[3]));
    for (; i < end; ++i) top = std::max(top, orMinusInfinity(x[i]));
    if (top > best) {
      best = top;
      bestChunk = c;
    }
  }
  if (best == -std::numeric_limits<float>::infinity()) return 0;
  std::size_t i = bestChunk;
  while (x[i] != best) ++i;
  return static_cast<std::int32_t>(i);
}

Sampler::Sampler(const SamplingSettings& settings) : settings_(settings) {
  if (settings.seed) {
    engine_.seed(*settings.seed);
  } else {
    std::random_device device;
    engine_.seed((static_cast<std::uint64_t>(device()) << 32) ^ device());
  }
}

std::int32_t Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) throw std::invalid_argument("sampling from an empty row");
  if (!(settings_.temperature > 0.0f)) return argmax(logits);
  return sampleFiltered(logits);
}

// Builds the candidate list in descending logit order only when a filter needs
// an order (top-k, top-p); min-p and plain sampling work on the whole row.
std::int32_t Sampler::sampleFiltered(std::span<const float> logits) {
  const std::size_t vocab = logits.size();
  const double invT = 1.0 / settings_.temperature;
  const float maxLogit = logits[static_cast<std::size_t>(argmax(logits))];
  if (!std::isfinite(maxLogit)) return argmax(logits);

  order_.clear();
  weights_.clear();
  // Probabilities relative to the most likely token: exp((l - max) / T),
  // over the whole vocabulary at once with the vector exponential.
  const double minRelative = settings_.minP > 0.0f ? settings_.minP : 0.0;
  const auto invTf = static_cast<float>(invT);
  scaled_.resize(vocab);
  for (std::size_t i = 0; i < vocab; ++i) scaled_[i] = (logits[i] - maxLogit) * invTf;
  expShifted(scaled_.data(), static_cast<std::int64_t>(vocab), 0.0f);
  for (std::size_t i = 0; i < vocab; ++i) {
    // A non-finite logit (NaN, minus infinity) has no chance at all.
    if (!(logits[i] > -std::numeric_limits<float>::infinity())) continue;
    const double w = scaled_[i];
    if (w <= 0.0 || w < minRelative) continue;
    order_.push_back(static_cast<std::int32_t>(i));
    weights_.push_back(w);
  }

  const bool useTopK = settings_.topK > 0 && static_cast<std::size_t>(settings_.topK) < order_.size();
  const bool useTopP = settings_.topP > 0.0f && settings_.topP < 1.0f;
  if (useTopK || useTopP) {
    std::vector<std::size_t> idx(order_.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return weights_[a] > weights_[b]; });
    std::size_t keep = idx.size();
    if (useTopK) keep = static_cast<std::size_t>(settings_.topK);
    if (useTopP) {
      double total = 0.0;
      for (std::size_t i = 0; i < keep; ++i) total += weights_[idx[i]];
      double running = 0.0;
      std::size_t n = 0;
      while (n < keep) {
        running += weights_[idx[n]];
        ++n;
        if (running >= settings_.topP * total) break;
      }
      keep = n;
    }
    std::vector<std::int32_t> ids(keep);
    std::vector<double> ws(keep);
    for (std::size_t i = 0; i < keep; ++i) {
      ids[i] = order_[idx[i]];
      ws[i] = weights_[idx[i]];
    }
    order_ = std::move(ids);
    weights_ = std::move(ws);
  }

  double total = 0.0;
  for (double w : weights_) total += w;
  std::uniform_real_distribution<double> uniform(0.0, total);
  const double target = uniform(engine_);
  double running = 0.0;
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    running += weights_[i];
    if (target < running) return order_[i];
  }
  return order_.back();
}

}  // namespace sorvan::runtime
