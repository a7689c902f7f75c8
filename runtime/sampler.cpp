#include "runtime/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sorvan::runtime {

namespace {

float orMinusInfinity(float value) {
  return std::isnan(value) ? -std::numeric_limits<float>::infinity() : value;
}

}  // namespace

std::int32_t argmax(std::span<const float> logits) {
  if (logits.empty()) throw std::invalid_argument("argmax of an empty row");
  std::size_t best = 0;
  float bestValue = orMinusInfinity(logits[0]);
  for (std::size_t i = 1; i < logits.size(); ++i) {
    const float value = orMinusInfinity(logits[i]);
    if (value > bestValue) {
      bestValue = value;
      best = i;
    }
  }
  return static_cast<std::int32_t>(best);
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
  // Probabilities relative to the most likely token: exp((l - max) / T).
  const double minRelative = settings_.minP > 0.0f ? settings_.minP : 0.0;
  for (std::size_t i = 0; i < vocab; ++i) {
    const float l = orMinusInfinity(logits[i]);
    const double w = std::exp((static_cast<double>(l) - maxLogit) * invT);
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
