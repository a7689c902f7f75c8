// The forward pass against the reference outputs of the tiny Gemma 4
// fixtures (random weights, the MLX checkpoint layout): final logits, top-5
// at every prompt position and greedy continuations through the KV caches,
// for every stored variant of each configuration.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/gemma4_model.h"
#include "runtime/runtime_error.h"
#include "runtime/sampler.h"
#include "runtime/tests/safetensors_builder.h"
#include "tests/support/temp_dir.h"

namespace sorvan::runtime {
namespace {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;

// The float32 path: tolerances from the fixtures' README, logits within
// 1e-3 (logit std about 3.5), the top-1 equal wherever the reference margin
// exceeds 1e-3.
constexpr float kLogitTolerance = 1e-3f;
constexpr float kMarginFloor = 1e-3f;
// The default (integer-activation) path may move the largest logit
// difference by at most this fraction of what the reference's own native
// precision (BF16 activations) moves it from its float32 run, on the same
// configuration and prompt.
constexpr float kNativeFraction = 0.1f;

std::vector<float> floats(dom::element e) {
  std::vector<float> out;
  for (dom::element v : dom::array(e)) out.push_back(static_cast<float>(double(v)));
  return out;
}

std::vector<int32_t> ints(dom::element e) {
  std::vector<int32_t> out;
  for (dom::element v : dom::array(e)) out.push_back(static_cast<int32_t>(int64_t(v)));
  return out;
}

float maxAbsDiff(const std::vector<float>& a, const float* b) {
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

struct Case {
  std::string config;
  std::string variant;
  KernelPath path = KernelPath::Scalar;
  Activations activations = Activations::Float32;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.config << " " << c.variant << " " << kernelPathName(c.path) << " "
      << (c.activations == Activations::Float32 ? "float32" : "integer");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = info.param.config + "_" + info.param.variant + "_" + std::string(kernelPathName(info.param.path)) +
                     (info.param.activations == Activations::Float32 ? "_float32" : "_integer");
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

dom::element parseGolden(const std::string& config, simdjson::padded_string& text, dom::parser& parser) {
  const fs::path file = sorvan::testing::testDataDir() / "fixtures" / "gemma4" / config / "golden.json";
  text = simdjson::padded_string::load(file.string()).value();
  return parser.parse(text).value();
}

// Largest |native - float32| of the final logits of the reference's BF16
// model on `prompt`, or nullopt where it has no native run (the MoE model:
// MLX's CPU gather_mm takes float32 only).
std::optional<float> nativeDifference(dom::element doc, std::string_view prompt) {
  dom::object compute;
  if (doc["variants"]["bf16"]["compute"].get(compute) != simdjson::SUCCESS) return std::nullopt;
  dom::object native;
  if (compute["native"][prompt].get(native) != simdjson::SUCCESS) return std::nullopt;
  const std::vector<float> reference = floats(compute["float32"][prompt]["final_logits"]);
  return maxAbsDiff(reference, floats(native["final_logits"]).data());
}

// The smallest native difference over every configuration and prompt that
// has one: the bound for a configuration without a native run.
float smallestNativeDifference() {
  static const float smallest = [] {
    float out = INFINITY;
    for (const char* config : {"tiny-e2b-like", "tiny-31b-like", "tiny-26b-a4b-like"}) {
      simdjson::padded_string text;
      dom::parser parser;
      const dom::element doc = parseGolden(config, text, parser);
      for (dom::element prompt : dom::array(doc["prompts"]))
        if (auto d = nativeDifference(doc, std::string_view(prompt["name"]))) out = std::min(out, *d);
    }
    return out;
  }();
  return smallest;
}

class Gemma4GoldenTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const fs::path root = sorvan::testing::testDataDir() / "fixtures" / "gemma4" / GetParam().config;
    doc_ = parseGolden(GetParam().config, golden_, parser_);
    pool_ = std::make_shared<ThreadPool>(2);
    model_ = Gemma4Model::load(root / GetParam().variant, pool_);
    model_->setKernelPath(GetParam().path);
    model_->setActivations(GetParam().activations);
  }

  bool integer() const { return GetParam().activations == Activations::Integer; }
  // How far this case's logits may lie from the float32 reference on `prompt`.
  float tolerance(std::string_view prompt) {
    if (!integer()) return kLogitTolerance;
    return kNativeFraction * nativeDifference(doc_, prompt).value_or(smallestNativeDifference());
  }
  // Top-1 choices at prompt positions must agree where the reference's
  // margin exceeds this (two logits may each move by the tolerance).
  float marginFloor(std::string_view prompt) { return integer() ? 2 * tolerance(prompt) : kMarginFloor; }

  dom::object results() {
    return doc_["variants"][GetParam().variant]["compute"]["float32"].get_object().value();
  }

  simdjson::padded_string golden_;
  dom::parser parser_;
  dom::element doc_;
  std::shared_ptr<ThreadPool> pool_;
  std::unique_ptr<Gemma4Model> model_;
};

// Calls `check(position, ids, logits)` with the reference's top five ids and
// logits at every prompt position, in order; returns the number of positions.
template <typename Check>
size_t forEachTopFive(dom::object expected, Check check) {
  size_t position = 0;
  dom::array topLogits = expected["top5_logits"].get_array().value();
  auto topLogitsIt = topLogits.begin();
  for (dom::element ids : dom::array(expected["top5_ids"])) {
    check(position, ints(ids), floats(*topLogitsIt));
    ++topLogitsIt;
    ++position;
  }
  return position;
}

// One forward pass over the whole prompt: logits at every position.
TEST_P(Gemma4GoldenTest, PromptLogitsAndTopFiveAtEveryPosition) {
  for (dom::element prompt : dom::array(doc_["prompts"])) {
    const std::string name{std::string_view(prompt["name"])};
    SCOPED_TRACE(name);
    const std::vector<int32_t> tokens = ints(prompt["tokens"]);
    dom::object expected = results()[name].get_object().value();
    KVCache cache = model_->newCache();
    std::vector<float> logits;
    model_->forward(tokens, cache, LogitRows::All, logits);
    const size_t vocab = static_cast<size_t>(model_->vocabSize());
    ASSERT_EQ(logits.size(), tokens.size() * vocab);

    const float tol = tolerance(name), floor = marginFloor(name);
    const std::vector<float> finalLogits = floats(expected["final_logits"]);
    ASSERT_EQ(finalLogits.size(), vocab);
    const float error = maxAbsDiff(finalLogits, logits.data() + (tokens.size() - 1) * vocab);
    EXPECT_LE(error, tol);
    std::printf("[ logits   ] %s %s: largest difference %.2e (bound %.2e)\n", caseName({GetParam(), 0}).c_str(),
                name.c_str(), error, tol);

    const size_t positions = forEachTopFive(expected, [&](size_t position, const std::vector<int32_t>& goldenIds,
                                                          const std::vector<float>& goldenLogits) {
      const float* row = logits.data() + position * vocab;
      // Our logit at each of the reference's top five ids matches its value.
      for (size_t k = 0; k < goldenIds.size(); ++k)
        EXPECT_NEAR(row[goldenIds[k]], goldenLogits[k], tol) << "position " << position;
      if (goldenLogits[0] - goldenLogits[1] > floor) {
        EXPECT_EQ(argmax(std::span<const float>(row, vocab)), goldenIds[0]) << "position " << position;
      }
    });
    EXPECT_EQ(positions, tokens.size());
  }
}

// Prefill in small chunks (so chunks straddle the sliding window), then
// greedy decoding one token at a time through the caches.
TEST_P(Gemma4GoldenTest, ChunkedPrefillAndGreedyContinuation) {
  for (dom::element prompt : dom::array(doc_["prompts"])) {
    const std::string name{std::string_view(prompt["name"])};
    SCOPED_TRACE(name);
    const std::vector<int32_t> tokens = ints(prompt["tokens"]);
    dom::object expected = results()[name].get_object().value();
    const float tol = tolerance(name);
    for (int64_t step : {int64_t{3}}) {
      KVCache cache = model_->newCache();
      std::vector<float> logits = prefill(*model_, tokens, cache, step, {});
      EXPECT_LE(maxAbsDiff(floats(expected["final_logits"]), logits.data()), tol) << "step " << step;

      const std::vector<int32_t> greedy = ints(expected["greedy_tokens"]);
      const std::vector<float> margins = floats(expected["greedy_step_top1_margin"]);
      for (size_t i = 0; i < greedy.size(); ++i) {
        const int32_t next = argmax(logits);
        // The integer path keeps every greedy choice of the float32 run.
        if (integer() || margins[i] > kMarginFloor) {
          ASSERT_EQ(next, greedy[i]) << "greedy step " << i << " (chunk " << step << ")";
        }
        if (i + 1 < greedy.size()) {
          const int32_t one[1] = {greedy[i]};
          model_->forward(one, cache, LogitRows::Last, logits);
        }
      }
      const float error = maxAbsDiff(floats(expected["greedy_last_step_logits"]), logits.data());
      EXPECT_LE(error, tol) << "step " << step;
      std::printf("[ decoded  ] %s %s: largest difference %.2e (bound %.2e)\n", caseName({GetParam(), 0}).c_str(),
                  name.c_str(), error, tol);
    }
  }
}

// With int16 activations (the integer path's products, decode and
// prefill alike) the logits move by up to about 5e-3 on these models; the
// greedy choice holds wherever the reference has a clear margin.
class Gemma4IntegerGoldenTest : public Gemma4GoldenTest {};

TEST_P(Gemma4IntegerGoldenTest, Int16ActivationsStayCloseToTheReference) {
  constexpr float kLooseTolerance = 1e-2f;
  for (dom::element prompt : dom::array(doc_["prompts"])) {
    const std::string name{std::string_view(prompt["name"])};
    SCOPED_TRACE(name);
    const std::vector<int32_t> tokens = ints(prompt["tokens"]);
    dom::object expected = results()[name].get_object().value();
    KVCache cache = model_->newCache();
    std::vector<float> logits;
    model_->forward(tokens, cache, LogitRows::All, logits);
    const size_t vocab = static_cast<size_t>(model_->vocabSize());
    const std::vector<float> finalLogits = floats(expected["final_logits"]);
    EXPECT_LE(maxAbsDiff(finalLogits, logits.data() + (tokens.size() - 1) * vocab), kLooseTolerance);
    forEachTopFive(expected, [&](size_t position, const std::vector<int32_t>& goldenIds,
                                 const std::vector<float>& goldenLogits) {
      const float* row = logits.data() + position * vocab;
      if (goldenLogits[0] - goldenLogits[1] > 2 * kLooseTolerance) {
        EXPECT_EQ(argmax(std::span<const float>(row, vocab)), goldenIds[0]) << "position " << position;
      }
    });
  }
}

// Every stored variant on every kernel path the processor has, with float32
// and with integer activations.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const char* config : {"tiny-e2b-like", "tiny-31b-like", "tiny-26b-a4b-like"}) {
    const fs::path root = sorvan::testing::testDataDir() / "fixtures" / "gemma4" / config;
    for (const char* variant : {"bf16", "4bit", "4bit-legacy-layout"}) {
      if (!fs::exists(root / variant / "config.json")) continue;
      for (KernelPath path : availableKernelPaths())
        for (Activations activations : {Activations::Float32, Activations::Integer})
          cases.push_back({config, variant, path, activations});
    }
  }
  return cases;
}

std::vector<Case> integerCases() {
  std::vector<Case> cases = allCases();
  std::erase_if(cases, [](const Case& c) { return c.activations != Activations::Integer; });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Gemma4GoldenTest, ::testing::ValuesIn(allCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Fixtures, Gemma4IntegerGoldenTest, ::testing::ValuesIn(integerCases()), caseName);

// On a model with KV sharing, a prompt runs the shared layers for its last
// position only (in the last chunk; earlier chunks skip them): the caches,
// the last position's logits and the next decode step match a pass that
// computes every position.
TEST(Gemma4ModelTest, PromptsSkipTheKvSharedLayersWhereNoLogitsAreAsked) {
  const fs::path root = sorvan::testing::testDataDir() / "fixtures" / "gemma4" / "tiny-e2b-like";
  auto model = Gemma4Model::load(root / "4bit", std::make_shared<ThreadPool>(2));
  ASSERT_LT(model->text().firstKvSharedLayer(), model->text().numHiddenLayers);
  const auto golden = simdjson::padded_string::load((root / "golden.json").string()).value();
  dom::parser parser;
  const dom::element doc = parser.parse(golden).value();
  const size_t vocab = static_cast<size_t>(model->vocabSize());
  // The next step's logits after the prompt, through the caches `cache` holds.
  auto nextStep = [&](KVCache& cache, const std::vector<float>& last) {
    std::vector<float> logits;
    const int32_t one[1] = {argmax(last)};
    model->forward(one, cache, LogitRows::Last, logits);
    return logits;
  };
  for (dom::element prompt : dom::array(doc["prompts"])) {
    const std::vector<int32_t> tokens = ints(prompt["tokens"]);
    SCOPED_TRACE(tokens.size());
    KVCache full = model->newCache();
    std::vector<float> all;
    model->forward(tokens, full, LogitRows::All, all);
    const std::vector<float> last(all.end() - static_cast<std::ptrdiff_t>(vocab), all.end());
    for (int64_t step : {static_cast<int64_t>(tokens.size()), int64_t{3}}) {
      SCOPED_TRACE(step);
      KVCache pruned = model->newCache();
      const std::vector<float> logits = prefill(*model, tokens, pruned, step, {});
      ASSERT_EQ(logits.size(), vocab);
      EXPECT_LE(maxAbsDiff(last, logits.data()), 1e-4f);
      ASSERT_EQ(pruned.length(), full.length());
      for (size_t l = 0; l < pruned.layerCount(); ++l) {
        const LayerKVCache& a = full.layer(l);
        const LayerKVCache& b = pruned.layer(l);
        ASSERT_EQ(a.firstHeld(), b.firstHeld());
        float worst = 0.0f;
        for (int64_t pos = a.firstHeld(); pos < a.length(); ++pos)
          for (int h = 0; h < a.kvHeads(); ++h)
            for (int d = 0; d < a.headDim(); ++d)
              worst = std::max({worst, std::fabs(a.keyAt(pos, h, d) - b.keyAt(pos, h, d)),
                                std::fabs(a.value(pos, h)[d] - b.value(pos, h)[d])});
        EXPECT_LE(worst, step == static_cast<int64_t>(tokens.size()) ? 0.0f : 1e-4f) << "layer " << l;
      }
      KVCache unpruned = model->newCache();
      model->forward(tokens, unpruned, LogitRows::All, all);
      EXPECT_LE(maxAbsDiff(nextStep(unpruned, last), nextStep(pruned, logits).data()), 1e-4f);
    }
  }
}

TEST(Gemma4ModelTest, RejectsPositionsPastTheMaximumAndUnknownIds) {
  const fs::path dir = sorvan::testing::testDataDir() / "fixtures" / "gemma4" / "tiny-31b-like" / "4bit";
  auto model = Gemma4Model::load(dir, std::make_shared<ThreadPool>(1));
  KVCache cache = model->newCache();
  std::vector<float> logits;
  const int32_t unknown[2] = {2, model->vocabSize()};
  EXPECT_THROW(model->forward(unknown, cache, LogitRows::Last, logits), GenerationError);
  EXPECT_EQ(cache.length(), 0);
  std::vector<int32_t> tooLong(static_cast<size_t>(model->maxPositions()) + 1, 2);
  EXPECT_THROW(model->forward(tooLong, cache, LogitRows::Last, logits), GenerationError);
  EXPECT_EQ(cache.length(), 0);
}

}  // namespace
}  // namespace sorvan::runtime

namespace sorvan::runtime {
namespace {

// A configuration that does not fit the stored weights (or is unusable in
// itself) fails the load with ModelFileError, never a crash.
TEST(Gemma4ModelTest, ConfigurationsThatDoNotFitTheWeightsFailTheLoad) {
  const fs::path source = sorvan::testing::testDataDir() / "fixtures" / "gemma4" / "tiny-e2b-like" / "4bit";
  const std::string config = sorvan::testing::readFile(source / "config.json");
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"\"num_attention_heads\": 4", "\"num_attention_heads\": 8"},   // q_proj too small
      {"\"head_dim\": 64", "\"head_dim\": 32"},                       // norms of the wrong size
      {"\"hidden_size_per_layer_input\": 64", "\"hidden_size_per_layer_input\": 32"},
      {"\"num_kv_shared_layers\": 3", "\"num_kv_shared_layers\": 1"},  // k_proj of layer 3 is missing
      {"\"sliding_window\": 8", "\"sliding_window\": 0"},
  };
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(to);
    const size_t at = config.find(from);
    ASSERT_NE(at, std::string::npos);
    std::string edited = config;
    edited.replace(at, from.size(), to);
    sorvan::testing::TempDir dir;
    dir.write("config.json", edited);
    fs::copy_file(source / "model.safetensors", dir.path() / "model.safetensors");
    EXPECT_THROW(Gemma4Model::load(dir.path(), nullptr), ModelFileError);
  }
}

// The token embedding is multiplied by sqrt(hidden_size) as a float32 (the
// float32 reference's value), not rounded to BF16 first: 17.888544 for a
// hidden size of 320, where BF16 would give 17.875. The model has one layer
// whose blocks add nothing (zero projections) and a large norm epsilon, so
// its logits are embed · (s·e / sqrt(s²·mean(e²) + eps)) and show the scale s.
TEST(Gemma4ModelTest, ScalesTheEmbeddingByTheFloat32RootOfTheHiddenSize) {
  namespace files = sorvan::runtime::testing;
  constexpr int64_t kHidden = 320, kVocab = 4, kHeadDim = 32, kWidth = 8;
  constexpr double kEps = 1.0;
  std::vector<float> embed(static_cast<size_t>(kVocab * kHidden));
  uint32_t state = 12345;
  for (float& value : embed) {
    state = state * 1664525u + 1013904223u;
    value = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
  }
  auto dense = [](const std::string& name, std::vector<int64_t> shape, float value) {
    int64_t size = 1;
    for (int64_t d : shape) size *= d;
    return files::FakeTensor{name, "F32", shape,
                             files::bytesOf(std::vector<float>(static_cast<size_t>(size), value))};
  };
  std::vector<files::FakeTensor> tensors = {
      {"embed_tokens.weight", "F32", {kVocab, kHidden}, files::bytesOf(embed)},
      dense("norm.weight", {kHidden}, 1.0f)};
  const std::string p = "layers.0.";
  for (const char* name : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"})
    tensors.push_back(dense(p + name + ".weight", {kHeadDim, kHidden}, 0.0f));
  tensors.push_back(dense(p + "self_attn.o_proj.weight", {kHidden, kHeadDim}, 0.0f));
  for (const char* name : {"self_attn.q_norm", "self_attn.k_norm"})
    tensors.push_back(dense(p + name + ".weight", {kHeadDim}, 1.0f));
  for (const char* name : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                           "post_feedforward_layernorm"})
    tensors.push_back(dense(p + name + ".weight", {kHidden}, 1.0f));
  for (const char* name : {"mlp.gate_proj", "mlp.up_proj"})
    tensors.push_back(dense(p + name + ".weight", {kWidth, kHidden}, 0.0f));
  tensors.push_back(dense(p + "mlp.down_proj.weight", {kHidden, kWidth}, 0.0f));
  sorvan::testing::TempDir dir;
  dir.write("config.json",
            R"({"model_type": "gemma4_text", "hidden_size": 320, "num_hidden_layers": 1,
                "layer_types": ["sliding_attention"], "sliding_window": 8, "num_attention_heads": 1,
                "num_key_value_heads": 1, "head_dim": 32, "intermediate_size": 8, "vocab_size": 4,
                "rms_norm_eps": 1.0})");
  dir.write("model.safetensors", files::buildSafetensors(tensors));
  auto model = Gemma4Model::load(dir.path(), nullptr);

  // Logits of the model with embedding scale `s`, in double precision.
  auto expected = [&](int32_t token, double s) {
    const float* e = embed.data() + token * kHidden;
    double squares = 0.0;
    for (int64_t i = 0; i < kHidden; ++i) squares += s * e[i] * s * e[i];
    const double inv = 1.0 / std::sqrt(squares / kHidden + kEps);
    std::vector<double> out(kVocab);
    for (int64_t v = 0; v < kVocab; ++v)
      for (int64_t i = 0; i < kHidden; ++i) out[static_cast<size_t>(v)] += embed[v * kHidden + i] * s * e[i] * inv;
    return out;
  };
  const double exact = static_cast<float>(std::sqrt(320.0));
  const double bf16 = 17.875;
  for (int32_t token = 0; token < kVocab; ++token) {
    SCOPED_TRACE(token);
    KVCache cache = model->newCache();
    std::vector<float> logits;
    const int32_t one[1] = {token};
    model->forward(one, cache, LogitRows::Last, logits);
    ASSERT_EQ(logits.size(), static_cast<size_t>(kVocab));
    const std::vector<double> want = expected(token, exact), rounded = expected(token, bf16);
    // The BF16-rounded scale would move the token's own logit by more than 1e-3.
    EXPECT_GT(std::fabs(want[static_cast<size_t>(token)] - rounded[static_cast<size_t>(token)]), 1e-3);
    for (size_t v = 0; v < want.size(); ++v) EXPECT_NEAR(logits[v], want[v], 1e-5) << "logit " << v;
  }
}

}  // namespace
}  // namespace sorvan::runtime
