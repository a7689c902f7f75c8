// Greedy choice and the filters of temperature sampling.
#include "runtime/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace sorvan::runtime {
namespace {

// Settings come in by value, so fixing the seed leaves the caller's copy alone and makes the
// counts repeatable. An id that is never drawn gets no entry, so size() is the number of distinct
// ids drawn.
std::map<int32_t, int> histogram(SamplingSettings settings, const std::vector<float>& logits, int draws) {
  settings.seed = 1234;
  Sampler sampler(settings);
  std::map<int32_t, int> counts;
  for (int i = 0; i < draws; ++i) ++counts[sampler.sample(logits)];
  return counts;
}

TEST(SamplerTest, TemperatureZeroIsArgmaxWithLowestIdOnTies) {
  Sampler sampler(SamplingSettings{});
  EXPECT_EQ(sampler.sample(std::vector<float>{1, 3, 3, 2}), 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A scan that started from the NaN at id 0 would keep it, since each comparison with NaN is
  // false; -5 must still win.
  EXPECT_EQ(sampler.sample(std::vector<float>{nan, -5, nan}), 1);
  EXPECT_THROW(sampler.sample(std::vector<float>{}), std::invalid_argument);
}

// Rows as long as a vocabulary: ties across chunks and vector lanes, NaNs,
// the largest value in the unaligned tail, nothing but NaN and -inf.
TEST(SamplerTest, ArgmaxOfLongRowsIsTheFirstLargestValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The pattern stays between 0 and 0.999, so a planted value of 2 or more is the row's maximum.
  // It repeats every 1000 items, which is why the last case has ties at 321, 1321 and 2321.
  const auto row = [](size_t n, std::vector<std::pair<size_t, float>> set) {
    std::vector<float> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    for (auto [at, value] : set) r[at] = value;
    return r;
  };
  struct Case {
    std::vector<float> logits;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {row(5003, {{3000, 2.0f}, {1030, 2.0f}, {4000, 2.0f}}), 1030},
      {row(5003, {{17, 5.0f}, {18, 5.0f}, {16, nan}}), 17},
      {row(5003, {{5002, 9.0f}, {5001, nan}}), 5002},
      {row(2048, {{1024, inf}, {2047, inf}}), 1024},
      {std::vector<float>(3000, nan), 0},
      {row(3000, {{0, -inf}}), 321},  // the pattern's first 0.999
  };
  for (const Case& c : cases) EXPECT_EQ(argmax(c.logits), c.expected);
  std::vector<float> allLow(1500, -inf);
  allLow[700] = nan;
  EXPECT_EQ(argmax(allLow), 0);
}

TEST(SamplerTest, PlainTemperatureSamplingFollowsTheSoftmax) {
  // p = softmax(l / T) with l = log(1,2,1) and T = 1: 0.25, 0.5, 0.25.
  const std::vector<float> logits{0.0f, std::log(2.0f), 0.0f};
  SamplingSettings s;
  s.temperature = 1.0f;
  // With 20000 draws the standard deviation of a share is at most about 0.0035, so a tolerance of
  // 0.02 leaves more than five of them.
  const auto counts = histogram(s, logits, 20000);
  EXPECT_NEAR(counts.at(0) / 20000.0, 0.25, 0.02);
  EXPECT_NEAR(counts.at(1) / 20000.0, 0.50, 0.02);
  EXPECT_NEAR(counts.at(2) / 20000.0, 0.25, 0.02);
}

TEST(SamplerTest, LowTemperatureSharpens) {
  const std::vector<float> logits{0.0f, 1.0f};
  SamplingSettings s;
  s.temperature = 0.1f;  // odds e^10 : 1
  const auto counts = histogram(s, logits, 2000);
  // Id 0 has a chance of about 1 in 22000, so 2000 draws should hold about 0.09 of it; up to nine
  // are tolerated.
  EXPECT_GT(counts.at(1), 1990);
}

struct FilterCase {
  const char* name;
  SamplingSettings settings;
  std::vector<int32_t> allowed;
};

TEST(SamplerTest, FiltersKeepOnlyTheirCandidates) {
  // Probabilities at T = 1: about 0.64, 0.24, 0.09, 0.03.
  const std::vector<float> logits{3.0f, 2.0f, 1.0f, 0.0f};
  // Top-p 0.7 needs id 1 because 0.64 alone falls short. Min-p is relative to the best candidate:
  // 0.3 x 0.64 is about 0.19, which 0.24 passes and 0.09 does not.
  const std::vector<FilterCase> cases = {
      {"top-k 2", {1.0f, 1.0f, 2, 0.0f, {}}, {0, 1}},
      {"top-p 0.7", {1.0f, 0.7f, 0, 0.0f, {}}, {0, 1}},
      {"top-p 0.5", {1.0f, 0.5f, 0, 0.0f, {}}, {0}},
      {"min-p 0.3", {1.0f, 1.0f, 0, 0.3f, {}}, {0, 1}},
      {"min-p 0.1 and top-k 1", {1.0f, 1.0f, 1, 0.1f, {}}, {0}},
      {"no filter", {1.0f, 1.0f, 0, 0.0f, {}}, {0, 1, 2, 3}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counts = histogram(c.settings, logits, 4000);
    for (const auto& [id, count] : counts)
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), id), c.allowed.end()) << id;
    // Together with the loop this demands that each allowed id is drawn. The rarest, at 0.03, is
    // expected about 128 times in 4000 draws.
    EXPECT_EQ(counts.size(), c.allowed.size());
  }
}

TEST(SamplerTest, SameSeedSameDraws) {
  std::vector<float> logits(100);
  for (size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 7) * 0.3f;
  SamplingSettings s;
  s.temperature = 0.8f;
  s.seed = 99;
  Sampler a(s), b(s);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.sample(logits), b.sample(logits));
}

}  // namespace
}  // namespace sorvan::runtime
