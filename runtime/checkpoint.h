// A Gemma 4 checkpoint folder opened for inference: configuration, mapped
// weights and the lookup of text-model weights by module name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/checkpoint_config.h"
#include "runtime/kernels.h"
#include "runtime/safetensors.h"

namespace sorvan::runtime {

// Names given to this class are relative to the text model's root, as in
// "embed_tokens", "layers.3.self_attn.q_proj" (modules) or "norm.weight",
// "layers.0.layer_scalar" (tensors). The stored prefix is found once:
// "language_model.model." (MLX repositories), "model.language_model."
// (original layout), "model." or none. Vision and audio towers are never
// looked at. A module is quantised exactly when "<module>.scales" exists;
// its bits and group size come from the configuration's per-module override
// or the global block.
// Immutable after construction; thread-safe to read. Views stay valid while
// the object lives.
class Checkpoint {
 public:
  // Reads config.json, generation_config.json (optional) and the weights.
  // Throws ModelFileError when any of them is missing, damaged or
  // unsupported, or when no text-model embedding is found.
  explicit Checkpoint(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  const ModelConfig& config() const { return config_; }
  const TextConfig& text() const { return config_.text; }
  const GenerationConfig& generationConfig() const { return generation_; }
  const TensorSet& tensors() const { return tensors_; }
  // The stored prefix of text-model names, e.g. "language_model.model.".
  const std::string& prefix() const { return prefix_; }

  // The tensor `name` (relative), or nullptr when absent.
  const TensorView* findTensor(const std::string& name) const;
  // As findTensor; throws ModelFileError naming the tensor when absent.
  const TensorView& tensor(const std::string& name) const;
  // A floating tensor converted to float32 (norm weights, scalars).
  // Throws ModelFileError when absent or not floating.
  std::vector<float> floatTensor(const std::string& name) const;

  // True when "<module>.weight" exists.
  bool hasModule(const std::string& module) const;
  // The weight of a linear, embedding or expert module as a matrix (rank-3
  // expert weights fold experts into rows), quantised or dense; nullopt when
  // "<module>.weight" is absent. Throws ModelFileError for inconsistent
  // shapes, a missing ".biases" or unsupported quantisation.
  std::optional<WeightMatrix> findMatrix(const std::string& module) const;
  // As findMatrix; throws ModelFileError when absent.
  WeightMatrix matrix(const std::string& module) const;
  // Leading (expert) extent of a module's weight: dims[0] for rank 3, else 1.
  int64_t expertCount(const std::string& module) const;

  // Relative names of the stored tensors the text model uses: without
  // vision/audio parts, rotary buffers, clip bounds and the unused key/value
  // tensors of KV-shared layers.
  std::vector<std::string> textTensorNames() const;
  // True for relative names a forward pass never reads (see above).
  bool isIgnoredTensor(const std::string& relativeName) const;

 private:
  std::filesystem::path folder_;
  ModelConfig config_;
  GenerationConfig generation_;
  TensorSet tensors_;
  std::string prefix_;
};

}  // namespace sorvan::runtime
