/*
 * Turns the JSON text of a model folder's two configuration files into plain structs, and refuses
 * values outside fixed limits. The read functions check and load a file, then hand its text to the
 * parse functions, which walk the JSON through small typed field helpers. Those helpers treat an
 * absent field and a null one alike, and report a wrong type as a ModelFileError. Defaults flow
 * downwards: text fields may fall back to the root object, and module overrides to the global
 * quantisation settings. The TextConfig methods then answer per-layer questions from the parsed
 * layer types.
 */
#include "runtime/checkpoint_config.h"

#include <simdjson.h>

#include <fstream>
#include <sstream>

#include "runtime/runtime_error.h"

namespace sorvan::runtime {
namespace {

using simdjson::dom::element;

// Configuration files are a few kilobytes; anything this big is not one.
constexpr uintmax_t kMaxConfigBytes = 16u << 20;
using simdjson::dom::object;

[[noreturn]] void badConfig(const std::string& detail) {
  throw ModelFileError("The model configuration is invalid: " + detail + ".");
}

// A failed lookup counts as null, so callers can test this first and treat a later get error as a
// wrong type.
bool isNull(object obj, const char* key) {
  element value;
  return obj[key].get(value) != simdjson::SUCCESS || value.is_null();
}

// An integer field within [low, high]; `fallback` when absent or null.
int64_t intField(object obj, const char* key, int64_t fallback, int64_t low, int64_t high) {
  if (isNull(obj, key)) return fallback;
  int64_t value;
  // A non-zero error code means failure. A number written as 4.0 is stored as a double and is
  // rejected here too. The range test below covers only values from the file, not the fallback.
  if (obj[key].get(value)) badConfig(std::string(key) + " is not a whole number");
  if (value < low || value > high) badConfig(std::string(key) + " is out of range");
  return value;
}

int64_t requiredInt(object obj, const char* key, int64_t low, int64_t high) {
  if (isNull(obj, key)) badConfig(std::string(key) + " is missing");
  // The fallback of 0 is never returned, because the null case has already thrown.
  return intField(obj, key, 0, low, high);
}

double doubleField(object obj, const char* key, double fallback) {
  if (isNull(obj, key)) return fallback;
  double value;
  if (obj[key].get(value)) badConfig(std::string(key) + " is not a number");
  return value;
}

bool boolField(object obj, const char* key, bool fallback) {
  if (isNull(obj, key)) return fallback;
  bool value;
  if (obj[key].get(value)) badConfig(std::string(key) + " is not true or false");
  return value;
}

std::string stringField(object obj, const char* key, const std::string& fallback) {
  if (isNull(obj, key)) return fallback;
  std::string_view value;
  if (obj[key].get(value)) badConfig(std::string(key) + " is not text");
  // The view points into memory owned by the parser, so the text is copied out before the parser
  // goes away.
  return std::string(value);
}

// "eos_token_id": a number or a list of numbers.
std::vector<int64_t> tokenIds(object obj, const char* key) {
  std::vector<int64_t> ids;
  if (isNull(obj, key)) return ids;
  int64_t single;
  simdjson::dom::array list;
  // The get calls return zero on success, so a lone number is tried first and a list second.
  if (!obj[key].get(single)) {
    ids.push_back(single);
  } else if (!obj[key].get(list)) {
    for (element item : list) {
      int64_t id;
      if (item.get(id) || id < 0) badConfig(std::string(key) + " holds an invalid token");
      ids.push_back(id);
    }
  } else {
    badConfig(std::string(key) + " is not a token or a list of tokens");
  }
  return ids;
}

std::optional<int64_t> optionalId(object obj, const char* key) {
  if (isNull(obj, key)) return std::nullopt;
  return intField(obj, key, 0, 0, INT32_MAX);
}

// Missing bits or group size come from the fallback, so an override of {"bits": 8} under a global
// group size of 64 gives 8 and 64. The mode is not inherited: when absent it counts as "affine".
QuantSettings parseQuantSettings(object obj, QuantSettings fallback) {
  QuantSettings settings;
  settings.bits = static_cast<int>(intField(obj, "bits", fallback.bits, 1, 64));
  settings.groupSize = static_cast<int>(intField(obj, "group_size", fallback.groupSize, 1, 1 << 20));
  const std::string mode = stringField(obj, "mode", "affine");
  if (mode != "affine") {
    throw ModelFileError("The model uses the quantisation mode " + mode.substr(0, 32) +
                         ", which is not supported.");
  }
  if (settings.bits != 4 && settings.bits != 8) {
    throw ModelFileError("The model is quantised with " + std::to_string(settings.bits) +
                         " bits, which is not supported.");
  }
  if (settings.groupSize != 32 && settings.groupSize != 64 && settings.groupSize != 128) {
    badConfig("the quantisation group size is not supported");
  }
  return settings;
}

QuantizationConfig parseQuantization(object root) {
  QuantizationConfig config;
  object block;
  // The second key is tried only if the first holds no object. When both fail, present stays false
  // and Checkpoint infers the bits from tensor shapes.
  if (root["quantization"].get(block) && root["quantization_config"].get(block)) return config;
  if (!isNull(block, "quant_method")) {
    throw ModelFileError("The model uses a quantisation method that is not supported.");
  }
  config.present = true;
  // The global settings must be parsed before the loop, since each override takes its missing
  // values from them.
  config.global = parseQuantSettings(block, QuantSettings{});
  for (auto field : block) {
    object entry;
    if (field.value.get(entry)) continue;  // bits, group_size, mode
    config.overrides[std::string(field.key)] = parseQuantSettings(entry, config.global);
  }
  return config;
}

RopeConfig parseRope(object params, const char* layerKey, RopeConfig fallback) {
  object entry;
  if (params[layerKey].get(entry)) return fallback;
  RopeConfig rope = fallback;
  rope.type = stringField(entry, "rope_type", fallback.type);
  rope.theta = doubleField(entry, "rope_theta", fallback.theta);
  // The fallback fraction only suits the proportional type. A full-attention entry of type
  // "default" without a fraction therefore gets 1.0, not the 0.25 that the fallback carries.
  rope.partialRotaryFactor = doubleField(entry, "partial_rotary_factor",
                                         rope.type == "proportional" ? fallback.partialRotaryFactor
                                                                     : 1.0);
  // The comparisons are negated so that a NaN would fail them as well.
  if (!(rope.theta > 0) || !(rope.partialRotaryFactor >= 0 && rope.partialRotaryFactor <= 1)) {
    badConfig("the rotary embedding settings are out of range");
  }
  if (rope.type != "default" && rope.type != "proportional") {
    badConfig("the rotary embedding type is not supported");
  }
  return rope;
}

std::vector<LayerType> parseLayerTypes(object text, int64_t layers) {
  std::vector<LayerType> types;
  simdjson::dom::array list;
  if (!text["layer_types"].get(list)) {
    for (element item : list) {
      std::string_view name;
      if (item.get(name)) badConfig("layer_types holds a non-text entry");
      if (name == "sliding_attention") {
        types.push_back(LayerType::Sliding);
      } else if (name == "full_attention") {
        types.push_back(LayerType::Full);
      } else {
        badConfig("layer_types names an unknown attention type");
      }
    }
    // The per-layer methods index this list by layer number without a bounds check, so its length
    // must equal the layer count.
    if (static_cast<int64_t>(types.size()) != layers) badConfig("layer_types has the wrong length");
    return types;
  }
  // Older files give a period instead; the last layer is always full.
  const int64_t pattern = intField(text, "sliding_window_pattern", 6, 1, 1024);
  for (int64_t i = 0; i < layers; ++i) {
    // With a period of 6 and 8 layers, the layers at index 5 and 7 are full: the first because 6 %
    // 6 is 0, the second because it is last.
    types.push_back((i + 1) % pattern == 0 || i + 1 == layers ? LayerType::Full
                                                              : LayerType::Sliding);
  }
  return types;
}

TextConfig parseText(object text, object root) {
  TextConfig c;
  c.modelType = stringField(text, "model_type", "gemma4_text");
  c.hiddenSize = requiredInt(text, "hidden_size", 1, 65536);
  // The layer count is read early because the layer types and the limit on shared layers below
  // depend on it.
  c.numHiddenLayers = requiredInt(text, "num_hidden_layers", 1, 1024);
  c.intermediateSize = intField(text, "intermediate_size", 0, 0, 1 << 20);
  c.numAttentionHeads = requiredInt(text, "num_attention_heads", 1, 1024);
  c.numKeyValueHeads = intField(text, "num_key_value_heads", c.numAttentionHeads, 1, 1024);
  c.numGlobalKeyValueHeads = intField(text, "num_global_key_value_heads", 0, 0, 1024);
  c.headDim = intField(text, "head_dim", 256, 1, 4096);
  c.globalHeadDim = intField(text, "global_head_dim", 512, 1, 4096);
  c.attentionKEqV = boolField(text, "attention_k_eq_v", false);
  c.layerTypes = parseLayerTypes(text, c.numHiddenLayers);
  c.slidingWindow = intField(text, "sliding_window", 512, 1, INT32_MAX);
  // The upper limit leaves at least one layer that is not shared, so firstKvSharedLayer is 1 or
  // more.
  c.numKvSharedLayers = intField(text, "num_kv_shared_layers", 0, 0, c.numHiddenLayers - 1);
  c.useDoubleWideMlp = boolField(text, "use_double_wide_mlp", false);
  c.hiddenSizePerLayerInput = intField(text, "hidden_size_per_layer_input", 0, 0, 65536);
  c.vocabSizePerLayerInput = intField(text, "vocab_size_per_layer_input", 0, 0, 1 << 24);
  c.enableMoeBlock = boolField(text, "enable_moe_block", false);
  c.numExperts = intField(text, "num_experts", 0, 0, 4096);
  c.topKExperts = intField(text, "top_k_experts", 0, 0, 4096);
  c.moeIntermediateSize = intField(text, "moe_intermediate_size", 0, 0, 1 << 20);
  c.maxPositionEmbeddings = intField(text, "max_position_embeddings", 131072, 1, INT32_MAX);
  c.finalLogitSoftcapping = doubleField(text, "final_logit_softcapping", 0.0);
  c.rmsNormEps = doubleField(text, "rms_norm_eps", 1e-6);
  // The root value is evaluated first as the fallback, so an invalid root vocab_size throws even
  // if the text part has its own.
  c.vocabSize = intField(text, "vocab_size", intField(root, "vocab_size", 262144, 1, 1 << 24), 1,
                         1 << 24);
  c.tieWordEmbeddings =
      boolField(text, "tie_word_embeddings", boolField(root, "tie_word_embeddings", true));
  c.hiddenActivation = stringField(text, "hidden_activation", "gelu_pytorch_tanh");
  // When the expert block is on, both counts must be given: their defaults of 0 fail this test.
  if (c.enableMoeBlock && (c.topKExperts < 1 || c.topKExperts > c.numExperts)) {
    badConfig("the expert counts are inconsistent");
  }
  // The divisor cannot be 0, as the key/value count is at least 1 or copies the head count, which
  // is.
  if (c.numAttentionHeads % c.numKeyValueHeads != 0) badConfig("the head counts are inconsistent");
  if (!(c.rmsNormEps > 0) || c.finalLogitSoftcapping < 0) badConfig("a norm setting is out of range");
  object rope;
  if (!text["rope_parameters"].get(rope)) {
    // The current settings serve as fallback, so a missing entry or field keeps the defaults of
    // TextConfig.
    c.slidingRope = parseRope(rope, "sliding_attention", c.slidingRope);
    c.fullRope = parseRope(rope, "full_attention", c.fullRope);
  }
  return c;
}

// The returned object refers to the document held by the parser. The parser must outlive it and
// must not parse anything else meanwhile. A root that is not an object gives the same error as
// broken JSON.
object parseRoot(simdjson::dom::parser& parser, const simdjson::padded_string& json) {
  object root;
  if (parser.parse(json).get(root)) {
    throw ModelFileError("The model configuration file is not valid JSON.");
  }
  return root;
}

std::string readText(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // If the size cannot be determined, the check is skipped and opening the file decides.
  if (!error && size > kMaxConfigBytes) {
    throw ModelFileError("The model file " + path.filename().string() + " is too large.");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelFileError("The model file " + path.filename().string() + " could not be read.");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

QuantSettings QuantizationConfig::forModule(const std::string& modulePath) const {
  const auto it = overrides.find(modulePath);
  return it == overrides.end() ? global : it->second;
}

int64_t TextConfig::kvSourceLayer(int64_t layer) const {
  if (!isKvShared(layer)) return layer;
  // Walks back from the last layer that is not shared. With types S S S S S F S F and two shared
  // layers, layer 6 reads from 4 and layer 7 from 5.
  for (int64_t i = firstKvSharedLayer() - 1; i >= 0; --i) {
    if (layerTypes[static_cast<size_t>(i)] == layerTypes[static_cast<size_t>(layer)]) return i;
  }
  return -1;
}

int64_t TextConfig::headDimOf(int64_t layer) const {
  return layerTypes[static_cast<size_t>(layer)] == LayerType::Full ? globalHeadDim : headDim;
}

int64_t TextConfig::kvHeadsOf(int64_t layer) const {
  const bool full = layerTypes[static_cast<size_t>(layer)] == LayerType::Full;
  // The global count applies only if all three conditions hold; a count of 0 means it was not
  // given.
  if (full && attentionKEqV && numGlobalKeyValueHeads > 0) return numGlobalKeyValueHeads;
  return numKeyValueHeads;
}

// The reference points into this TextConfig and is valid only as long as it lives.
const RopeConfig& TextConfig::ropeOf(int64_t layer) const {
  return layerTypes[static_cast<size_t>(layer)] == LayerType::Full ? fullRope : slidingRope;
}

ModelConfig parseModelConfig(std::string_view text) {
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input, so the text is copied into a buffer with padding.
  const simdjson::padded_string json(text);
  const object root = parseRoot(parser, json);
  ModelConfig config;
  config.modelType = stringField(root, "model_type", "");
  object textObject;
  if (config.modelType == "gemma4" || config.modelType == "gemma4_unified") {
    if (root["text_config"].get(textObject)) badConfig("text_config is missing");
  } else if (config.modelType == "gemma4_text" || config.modelType == "gemma4_unified_text") {
    // In a text-only configuration the root is itself the text part, so the fallbacks from root to
    // text below look in the same object twice.
    textObject = root;
  } else {
    throw ModelFileError("The model type " + config.modelType.substr(0, 40) +
                         " is not supported; a Gemma 4 model is needed.");
  }
  config.text = parseText(textObject, root);
  config.quantization = parseQuantization(root);
  config.eosTokenIds = tokenIds(root, "eos_token_id");
  // Root tokens take precedence; the text part is consulted only when the root yields none.
  if (config.eosTokenIds.empty()) config.eosTokenIds = tokenIds(textObject, "eos_token_id");
  config.bosTokenId = optionalId(root, "bos_token_id");
  if (!config.bosTokenId) config.bosTokenId = optionalId(textObject, "bos_token_id");
  config.padTokenId = optionalId(root, "pad_token_id");
  if (!config.padTokenId) config.padTokenId = optionalId(textObject, "pad_token_id");
  return config;
}

ModelConfig readModelConfig(const std::filesystem::path& folder) {
  const auto path = folder / "config.json";
  std::error_code error;
  // With an error code the check does not throw, so a path that cannot be examined is reported as
  // missing, and so is a directory.
  if (!std::filesystem::is_regular_file(path, error)) {
    throw ModelFileError("The model folder has no configuration file.");
  }
  return parseModelConfig(readText(path));
}

GenerationConfig parseGenerationConfig(std::string_view text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string json(text);
  const object root = parseRoot(parser, json);
  GenerationConfig config;
  config.eosTokenIds = tokenIds(root, "eos_token_id");
  config.bosTokenId = optionalId(root, "bos_token_id");
  config.padTokenId = optionalId(root, "pad_token_id");
  // The null tests leave absent fields as nullopt, which keeps "not given" apart from an explicit
  // false or 0. The fallback values passed here are therefore never used.
  if (!isNull(root, "do_sample")) config.doSample = boolField(root, "do_sample", false);
  if (!isNull(root, "temperature")) config.temperature = doubleField(root, "temperature", 1.0);
  if (!isNull(root, "top_p")) config.topP = doubleField(root, "top_p", 1.0);
  if (!isNull(root, "top_k")) config.topK = intField(root, "top_k", 0, 0, INT32_MAX);
  return config;
}

GenerationConfig readGenerationConfig(const std::filesystem::path& folder) {
  const auto path = folder / "generation_config.json";
  std::error_code error;
  // Only absence, or a failed existence check, gives the empty result; a file that exists but
  // cannot be read or parsed still throws.
  if (!std::filesystem::exists(path, error)) return {};
  return parseGenerationConfig(readText(path));
}

}  // namespace sorvan::runtime
