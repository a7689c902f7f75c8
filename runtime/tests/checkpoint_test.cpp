// Checkpoint folders: configuration, weight lookup and the fixture models.
#include "runtime/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "runtime/runtime_error.h"
#include "tests/support/temp_dir.h"

namespace sorvan::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Laid out as config/variant folders, with one golden.json per config shared by its variants.
fs::path fixtures() { return sorvan::testing::testDataDir() / "fixtures/gemma4"; }

// `variant` is both the subfolder name and the key under "variants" in golden.json, so the two
// must match.
struct Variant {
  std::string config, variant;
};

class FixtureModels : public ::testing::TestWithParam<Variant> {};

// Compares in both directions: the loop finds golden tensors that are absent or misshapen, and the
// set comparison at the end also finds names that textTensorNames() lists but the golden file does
// not.
TEST_P(FixtureModels, TextTensorsAreExactlyThoseTheReferenceLoads) {
  const auto& [config, variant] = GetParam();
  const json golden =
      json::parse(sorvan::testing::readFile(fixtures() / config / "golden.json"));
  const json& parameters = golden["variants"][variant]["parameters"];
  const Checkpoint checkpoint(fixtures() / config / variant);
  EXPECT_EQ(checkpoint.prefix(), "language_model.model.");
  std::set<std::string> ours, theirs;
  // The golden keys carry the full prefix while textTensorNames() leaves it off, so it is put back
  // before comparing.
  for (const auto& name : checkpoint.textTensorNames()) ours.insert(checkpoint.prefix() + name);
  for (const auto& [name, entry] : parameters.items()) {
    theirs.insert(name);
    const TensorView* view = checkpoint.tensors().find(name);
    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(view, nullptr) << name;
    // The second item of a golden entry is the shape.
    EXPECT_EQ(view->shape(), entry[1].get<std::vector<int64_t>>()) << name;
  }
  EXPECT_EQ(ours, theirs);
}

// Rows are a matrix's outputs and columns its inputs, so each expected shape follows from the
// configuration. Head size and key-value head count are asked per layer because they can differ
// between layers.
TEST_P(FixtureModels, EveryLinearModuleBuildsAMatrixOfTheRightShape) {
  const auto& [config, variant] = GetParam();
  const Checkpoint checkpoint(fixtures() / config / variant);
  const TextConfig& text = checkpoint.text();
  const auto embed = checkpoint.matrix("embed_tokens");
  EXPECT_EQ(embed.rows, text.vocabSize);
  EXPECT_EQ(embed.cols, text.hiddenSize);
  // Both 4-bit layouts must give a quantized embedding; only the "bf16" folders hold a dense one.
  EXPECT_EQ(embed.quantized(), variant != "bf16");
  for (int64_t layer = 0; layer < text.numHiddenLayers; ++layer) {
    const std::string base = "layers." + std::to_string(layer) + ".";
    const auto q = checkpoint.matrix(base + "self_attn.q_proj");
    EXPECT_EQ(q.rows, text.numAttentionHeads * text.headDimOf(layer));
    EXPECT_EQ(q.cols, text.hiddenSize);
    // A layer that shares keys and values takes them from another layer, so its own k_proj is not
    // required here.
    if (!text.isKvShared(layer)) {
      EXPECT_EQ(checkpoint.matrix(base + "self_attn.k_proj").rows,
                text.kvHeadsOf(layer) * text.headDimOf(layer));
    }
    // The output projection takes the joined heads that q_proj produces, so its input width must
    // equal q's output width.
    EXPECT_EQ(checkpoint.matrix(base + "self_attn.o_proj").cols, q.rows);
    EXPECT_EQ(checkpoint.floatTensor(base + "layer_scalar").size(), 1u);
    if (text.enableMoeBlock) {
      const auto gate = checkpoint.matrix(base + "experts.switch_glu.gate_proj");
      EXPECT_EQ(checkpoint.expertCount(base + "experts.switch_glu.gate_proj"), text.numExperts);
      // The experts are stacked along the rows of one matrix, so the row count is experts times
      // the width of one expert.
      EXPECT_EQ(gate.rows, text.numExperts * text.moeIntermediateSize);
      const auto router = checkpoint.matrix(base + "router.proj");
      // Dense folders skip this check. Where the router is quantized it must have 8 bits, even in
      // a folder named "4bit".
      if (router.quantized()) {
        EXPECT_EQ(router.bits, 8);
      }
    }
  }
}

// Seven folders run through two parameterized tests, giving fourteen test cases. A new fixture
// folder needs an entry here to be covered.
INSTANTIATE_TEST_SUITE_P(
    All, FixtureModels,
    ::testing::Values(Variant{"tiny-e2b-like", "bf16"}, Variant{"tiny-e2b-like", "4bit"},
                      Variant{"tiny-e2b-like", "4bit-legacy-layout"},
                      Variant{"tiny-31b-like", "bf16"}, Variant{"tiny-31b-like", "4bit"},
                      Variant{"tiny-26b-a4b-like", "bf16"}, Variant{"tiny-26b-a4b-like", "4bit"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "tiny-31b-like" with "4bit"
      // becomes "tiny_31b_like_4bit". The names must also stay unique within the suite.
      std::string name = info.param.config + "_" + info.param.variant;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// Sharing starts at layer 3 in this model. Layer 4's k_proj is therefore present in the file yet
// ignored, while layer 2 still needs its own. hasModule() reports what is stored, whether or not
// it is ignored.
TEST(Checkpoint, LegacyLayoutHasADenseProjectionAndIgnoresSharedKeyValues) {
  const Checkpoint checkpoint(fixtures() / "tiny-e2b-like/4bit-legacy-layout");
  EXPECT_FALSE(checkpoint.matrix("per_layer_model_projection").quantized());
  EXPECT_TRUE(checkpoint.matrix("layers.0.self_attn.q_proj").quantized());
  EXPECT_TRUE(checkpoint.hasModule("layers.4.self_attn.k_proj"));  // stored but unused
  EXPECT_TRUE(checkpoint.isIgnoredTensor("layers.4.self_attn.k_proj.weight"));
  EXPECT_FALSE(checkpoint.isIgnoredTensor("layers.2.self_attn.k_proj.weight"));
  const TextConfig& text = checkpoint.text();
  EXPECT_EQ(text.firstKvSharedLayer(), 3);
  // A shared layer borrows from an unshared layer of its own attention kind: sliding layer 3 from
  // layer 1, full layer 5 from layer 2. An unshared layer, such as 1, is its own source.
  EXPECT_EQ(text.kvSourceLayer(3), 1);  // sliding
  EXPECT_EQ(text.kvSourceLayer(5), 2);  // full
  EXPECT_EQ(text.kvSourceLayer(1), 1);
}

// Builds a new file from a fixture by renaming the header keys and leaving the tensor data as it
// was. The configuration is copied unchanged, so the different prefix can be learned only from the
// tensor names.
TEST(Checkpoint, ReadsTheOriginalLayoutPrefixAndSkipsTowers) {
  sorvan::testing::TempDir dir;
  const fs::path source = fixtures() / "tiny-31b-like/bf16";
  fs::copy_file(source / "config.json", dir.path() / "config.json");
  // Re-key a real file: "model.language_model." plus a vision tower tensor.
  const std::string original = sorvan::testing::readFile(source / "model.safetensors");
  uint64_t headerSize = 0;
  // Reads from the highest byte down so that byte 0 ends up lowest: bytes 10 02 00... in hex give
  // 0x210, or 528. The cast to uint8_t keeps a byte above 0x7f from being sign-extended where char
  // is signed.
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | static_cast<uint8_t>(original[static_cast<size_t>(i)]);
  json header = json::parse(original.substr(8, headerSize));
  json renamed;
  for (auto& [name, entry] : header.items()) {
    // This entry is not a tensor, so its key must survive the renaming.
    if (name == "__metadata__") {
      renamed[name] = entry;
      continue;
    }
    std::string key = name;
    // Replaces by length without looking at the old text, which relies on every tensor in this
    // fixture starting with that prefix. "language_model.model.embed_tokens.weight" becomes
    // "model.language_model.embed_tokens.weight".
    key.replace(0, std::string("language_model.model.").size(), "model.language_model.");
    renamed[key] = entry;
  }
  const std::string text = renamed.dump();
  std::string file(8, '\0');
  // The reverse of the loop above: the low byte of the new header length goes first.
  for (int i = 0; i < 8; ++i) file[static_cast<size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
  // Offsets count from the start of the data buffer, so they stay right even if the new header has
  // another length. The data must be cut from the old file with the old header size.
  dir.write("model.safetensors", file + text + original.substr(8 + headerSize));
  const Checkpoint checkpoint(dir.path());
  EXPECT_EQ(checkpoint.prefix(), "model.language_model.");
  EXPECT_EQ(checkpoint.matrix("embed_tokens").rows, 768);
}

// Each case damages either the configuration or the weights and keeps the other intact, so a
// rejection can be traced to one cause. The index is always the good one.
TEST(Checkpoint, CorruptedCopiesFailWithASentence) {
  const fs::path source = fixtures() / "tiny-e2b-like/4bit";
  const std::string weights = sorvan::testing::readFile(source / "model.safetensors");
  const std::string config = sorvan::testing::readFile(source / "config.json");
  const std::string index = sorvan::testing::readFile(source / "model.safetensors.index.json");
  struct Case {
    const char* what;
    std::string config, weights;
  };
  std::string badOffset = weights;
  // Finds the text only if the header is written without spaces around the colon; the assertion
  // below stops the test if it is not.
  const size_t at = badOffset.find("\"data_offsets\":[");
  ASSERT_NE(at, std::string::npos);
  // The search text is 16 characters long, so this overwrites the first digit of a begin offset:
  // 128 would become 928. One character replaces another, so the header length field stays correct
  // and only the offset is wrong.
  badOffset.replace(at + 16, 1, "9");  // first offset of some tensor gains a digit 9
  // Cutting 100 bytes off the end leaves the header whole but makes the tensor data shorter than
  // its offsets claim.
  const std::vector<Case> cases = {
      {"truncated weights", config, weights.substr(0, weights.size() - 100)},
      {"offset moved", config, badOffset},
      {"bad config JSON", config.substr(0, config.size() / 2), weights},
      {"not a Gemma config", R"({"model_type":"llama","hidden_size":8})", weights},
      {"3-bit quantisation",
       R"({"model_type":"gemma4","text_config":{"hidden_size":256,"num_hidden_layers":6,"num_attention_heads":4},"quantization":{"bits":3,"group_size":64}})",
       weights},
      {"mxfp4 mode",
       R"({"model_type":"gemma4","text_config":{"hidden_size":256,"num_hidden_layers":6,"num_attention_heads":4},"quantization":{"bits":4,"group_size":32,"mode":"mxfp4"}})",
       weights},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps files of one case from reaching the next.
    sorvan::testing::TempDir dir;
    dir.write("config.json", c.config);
    dir.write("model.safetensors", c.weights);
    dir.write("model.safetensors.index.json", index);
    try {
      Checkpoint checkpoint(dir.path());
      // Reached only when the constructor did not throw. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const ModelFileError& error) {
      EXPECT_EQ(std::string(error.what()).back(), '.') << c.what;
    }
  }
}

// Uses the "quantization_config" key, where the damaged-copy cases use "quantization". Several
// values checked below are not in the JSON and so must come from defaults.
TEST(ModelConfig, ReadsQuantisationOverridesAndUnifiedType) {
  const ModelConfig config = parseModelConfig(R"({
    "model_type": "gemma4_unified", "eos_token_id": [1, 106],
    "text_config": {"model_type": "gemma4_unified_text", "hidden_size": 3840,
      "num_hidden_layers": 2, "num_attention_heads": 16, "num_key_value_heads": 8,
      "num_global_key_value_heads": 1, "attention_k_eq_v": true,
      "layer_types": ["sliding_attention", "full_attention"]},
    "quantization_config": {"group_size": 64, "bits": 4,
      "language_model.model.layers.0.mlp.down_proj": {"group_size": 64, "bits": 8}}})");
  EXPECT_EQ(config.modelType, "gemma4_unified");
  EXPECT_EQ(config.text.hiddenSize, 3840);
  EXPECT_EQ(config.text.kvHeadsOf(0), 8);
  // Layer 1 uses full attention and takes the global count, while sliding layer 0 takes the
  // ordinary one.
  EXPECT_EQ(config.text.kvHeadsOf(1), 1);
  // Not given in the JSON, and not hidden size over heads either, which would be 3840 / 16 = 240.
  EXPECT_EQ(config.text.headDimOf(1), 512);
  EXPECT_EQ(config.text.vocabSize, 262144);
  EXPECT_EQ(config.eosTokenIds, (std::vector<int64_t>{1, 106}));
  ASSERT_TRUE(config.quantization.present);
  // Overrides are keyed by the full module name, prefix included. The sibling up_proj has no entry
  // and falls back to the general 4 bits.
  EXPECT_EQ(config.quantization.forModule("language_model.model.layers.0.mlp.down_proj").bits, 8);
  EXPECT_EQ(config.quantization.forModule("language_model.model.layers.0.mlp.up_proj").bits, 4);
  EXPECT_EQ(config.text.fullRope.partialRotaryFactor, 0.25);
}

TEST(ModelConfig, RejectsBadValues) {
  // In order: an array instead of an object, no text_config, a negative size, text where a number
  // belongs, two layers with one layer type, and 3 attention heads that 2 key-value heads do not
  // divide evenly.
  for (const char* bad : {
           R"([])",
           R"({"model_type":"gemma4"})",
           R"({"model_type":"gemma4","text_config":{"hidden_size":-4,"num_hidden_layers":1,"num_attention_heads":1}})",
           R"({"model_type":"gemma4","text_config":{"hidden_size":"big","num_hidden_layers":1,"num_attention_heads":1}})",
           R"({"model_type":"gemma4","text_config":{"hidden_size":8,"num_hidden_layers":2,"num_attention_heads":1,"layer_types":["full_attention"]}})",
           R"({"model_type":"gemma4","text_config":{"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":3,"num_key_value_heads":2}})",
       }) {
    EXPECT_THROW(parseModelConfig(bad), ModelFileError) << bad;
  }
}

TEST(GenerationConfig, ReadsStopTokensAndSampling) {
  const GenerationConfig config = parseGenerationConfig(
      R"({"bos_token_id": 2, "eos_token_id": [1, 106, 50], "do_sample": true, "temperature": 1.0, "top_k": 64, "top_p": 0.95})");
  EXPECT_EQ(config.eosTokenIds, (std::vector<int64_t>{1, 106, 50}));
  EXPECT_EQ(config.topK, 64);
  EXPECT_DOUBLE_EQ(*config.topP, 0.95);
  // A single number is accepted as well as a list and becomes a list of one.
  EXPECT_EQ(parseGenerationConfig(R"({"eos_token_id": 1})").eosTokenIds, std::vector<int64_t>{1});
  EXPECT_THROW(parseGenerationConfig(R"({"top_k": "x"})"), ModelFileError);
  sorvan::testing::TempDir empty;
  // A folder with no generation settings is not an error; it yields no stop tokens.
  EXPECT_TRUE(readGenerationConfig(empty.path()).eosTokenIds.empty());
}

}  // namespace
}  // namespace sorvan::runtime
