// Configuration of a Gemma 4 checkpoint folder: config.json (text part,
// quantisation block) and generation_config.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sorvan::runtime {

// Bits and group size of one affine-quantised module.
struct QuantSettings {
  int bits = 4;
  int groupSize = 64;
};

// The "quantization" (or "quantization_config") block. Only the affine mode
// with 4 or 8 bits is accepted. Whether a module is quantised at all is
// decided by the presence of its ".scales" tensor, not by this block.
struct QuantizationConfig {
  bool present = false;
  QuantSettings global;
  // Per-module overrides keyed by module path as stored in the weights
  // (weight name minus ".weight"), e.g. "language_model.model.layers.3.router.proj".
  std::map<std::string, QuantSettings> overrides;

  // The override for `modulePath` when present, else the global settings.
  QuantSettings forModule(const std::string& modulePath) const;
};

enum class LayerType { Sliding, Full };

// RoPE settings of one layer type.
struct RopeConfig {
  double theta = 10000.0;
  // Fraction of the head's frequency pairs that rotate (1 for "default",
  // 0.25 for the "proportional" full-attention RoPE of Gemma 4).
  double partialRotaryFactor = 1.0;
  std::string type = "default";
};

// The text model's hyperparameters (config.json "text_config"). Widths that
// the weights also carry (intermediate sizes, head counts of full layers)
// should be taken from the tensor shapes; these fields are the declared values.
struct TextConfig {
  std::string modelType;  // "gemma4_text" / "gemma4_unified_text"
  int64_t hiddenSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t numGlobalKeyValueHeads = 0;  // 0 when null: use numKeyValueHeads
  int64_t headDim = 256;
  int64_t globalHeadDim = 512;
  bool attentionKEqV = false;
  std::vector<LayerType> layerTypes;  // one per layer
  int64_t slidingWindow = 512;
  int64_t numKvSharedLayers = 0;
  bool useDoubleWideMlp = false;
  int64_t hiddenSizePerLayerInput = 0;  // 0: no per-layer embeddings
  int64_t vocabSizePerLayerInput = 0;
  bool enableMoeBlock = false;
  int64_t numExperts = 0;
  int64_t topKExperts = 0;
  int64_t moeIntermediateSize = 0;
  int64_t maxPositionEmbeddings = 131072;
  double finalLogitSoftcapping = 0.0;  // 0: none
  double rmsNormEps = 1e-6;
  int64_t vocabSize = 262144;
  bool tieWordEmbeddings = true;
  std::string hiddenActivation = "gelu_pytorch_tanh";
  RopeConfig slidingRope;                               // theta 1e4, default
  RopeConfig fullRope{1e6, 0.25, "proportional"};       // proportional

  // First layer that reuses another layer's keys and values
  // (numHiddenLayers - numKvSharedLayers).
  int64_t firstKvSharedLayer() const { return numHiddenLayers - numKvSharedLayers; }
  bool isKvShared(int64_t layer) const { return layer >= firstKvSharedLayer(); }
  // The layer whose cache a KV-shared layer reads: the last non-shared layer
  // of the same type; -1 when there is none. Returns `layer` itself for
  // non-shared layers.
  int64_t kvSourceLayer(int64_t layer) const;
  int64_t headDimOf(int64_t layer) const;
  // Key/value heads of `layer` (global count on full k_eq_v layers).
  int64_t kvHeadsOf(int64_t layer) const;
  const RopeConfig& ropeOf(int64_t layer) const;
};

// config.json of a checkpoint.
struct ModelConfig {
  std::string modelType;  // "gemma4" or "gemma4_unified"
  TextConfig text;
  QuantizationConfig quantization;
  std::vector<int64_t> eosTokenIds;
  std::optional<int64_t> bosTokenId, padTokenId;
};

// generation_config.json; every field optional.
struct GenerationConfig {
  std::vector<int64_t> eosTokenIds;
  std::optional<int64_t> bosTokenId, padTokenId;
  std::optional<bool> doSample;
  std::optional<double> temperature, topP;
  std::optional<int64_t> topK;
};

// Parses config.json text. Throws ModelFileError for bad JSON, a model type
// other than gemma4/gemma4_unified (or their text types), missing required
// sizes, absurd values, or a quantisation mode other than affine with 4 or 8
// bits.
ModelConfig parseModelConfig(std::string_view json);
// Reads `folder`/config.json. Throws ModelFileError as above or when missing.
ModelConfig readModelConfig(const std::filesystem::path& folder);

// Parses generation_config.json text. Throws ModelFileError for bad JSON or
// wrongly typed fields.
GenerationConfig parseGenerationConfig(std::string_view json);
// Reads `folder`/generation_config.json; an absent file gives an empty config.
GenerationConfig readGenerationConfig(const std::filesystem::path& folder);

}  // namespace sorvan::runtime
