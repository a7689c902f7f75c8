/*
 * Opens a model folder and answers lookups of its text weights by short names, turning stored
 * tensors into dense or quantised matrices. The constructor reads both configurations and the
 * weights, then settles one name prefix, which findTensor puts before the names it is given. The
 * matrix, float and module lookups all go through findTensor, so they depend on that prefix.
 * textTensorNames runs the other way: it strips the prefix from stored names and drops those the
 * text model does not use.
 */
#include "runtime/checkpoint.h"

#include "runtime/runtime_error.h"

namespace sorvan::runtime {
namespace {

constexpr const char* kPrefixes[] = {"language_model.model.", "model.language_model.", "model.",
                                     "language_model.", ""};

bool startsWith(const std::string& text, std::string_view head) {
  return text.compare(0, head.size(), head) == 0;
}

// The size test must come first: with a longer tail the subtraction would wrap and compare would
// throw.
bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Layer index of "layers.N.…", or -1.
int64_t layerIndex(const std::string& name) {
  if (!startsWith(name, "layers.")) return -1;
  int64_t index = 0;
  size_t i = 7;
  if (i >= name.size() || name[i] < '0' || name[i] > '9') return -1;
  // The bound on index ends the loop before a long digit run can overflow; the result stays below
  // 1000000.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && index < 100000; ++i) {
    index = index * 10 + (name[i] - '0');
  }
  return index;
}

// Bits for a module without any quantisation block, from the shapes with
// MLX's default group size.
QuantSettings inferSettings(const TensorView& packed, const TensorView& scales) {
  const int64_t words = packed.dim(packed.rank - 1);
  const int64_t groups = scales.dim(scales.rank - 1);
  QuantSettings settings;
  settings.groupSize = 64;
  // A packed row holds words * 32 bits for groups * 64 values. With 320 words and 40 groups that
  // is 10240 / 2560 = 4 bits. Zero groups give 0 bits, which findMatrix rejects.
  settings.bits = groups > 0 ? static_cast<int>(words * 32 / (groups * 64)) : 0;
  return settings;
}

}  // namespace

Checkpoint::Checkpoint(const std::filesystem::path& folder)
    : folder_(folder),
      config_(readModelConfig(folder)),
      generation_(readGenerationConfig(folder)),
      tensors_(folder) {
  // The first prefix that leads to an embedding wins, and the empty last entry covers names stored
  // without one.
  for (const char* candidate : kPrefixes) {
    if (tensors_.contains(std::string(candidate) + "embed_tokens.weight")) {
      prefix_ = candidate;
      return;
    }
  }
  throw ModelFileError("The model weights do not contain a text model.");
}

const TensorView* Checkpoint::findTensor(const std::string& name) const {
  return tensors_.find(prefix_ + name);
}

const TensorView& Checkpoint::tensor(const std::string& name) const {
  const TensorView* view = findTensor(name);
  if (view == nullptr) throw ModelFileError("The model weights lack the tensor " + name + ".");
  return *view;
}

std::vector<float> Checkpoint::floatTensor(const std::string& name) const {
  return toFloatVector(tensor(name));
}

bool Checkpoint::hasModule(const std::string& module) const {
  return findTensor(module + ".weight") != nullptr;
}

std::optional<WeightMatrix> Checkpoint::findMatrix(const std::string& module) const {
  const TensorView* weight = findTensor(module + ".weight");
  if (weight == nullptr) return std::nullopt;
  const TensorView* scales = findTensor(module + ".scales");
  // Without scales the weight is dense, even when the configuration has a quantisation block.
  if (scales == nullptr) return denseMatrix(*weight);
  const TensorView* biases = findTensor(module + ".biases");
  if (biases == nullptr) {
    throw ModelFileError("The model weights lack the tensor " + module + ".biases.");
  }
  QuantSettings settings;
  if (config_.quantization.present) {
    settings = config_.quantization.forModule(prefix_ + module);
    // Overrides may be keyed by the "language_model.model." path although the weights use another
    // prefix. Such an entry wins over the result of forModule.
    const auto other = config_.quantization.overrides.find("language_model.model." + module);
    if (other != config_.quantization.overrides.end()) settings = other->second;
  } else {
    // inferSettings reads the last dimension of both tensors, so each needs at least one.
    if (weight->rank < 1 || scales->rank < 1) {
      throw ModelFileError("The model weight " + module + " has an invalid shape.");
    }
    settings = inferSettings(*weight, *scales);
    if (settings.bits != 4 && settings.bits != 8) {
      throw ModelFileError("The model weight " + module + " uses an unsupported quantisation.");
    }
  }
  return affineMatrix(*weight, *scales, *biases, settings);
}

WeightMatrix Checkpoint::matrix(const std::string& module) const {
  auto found = findMatrix(module);
  if (!found) throw ModelFileError("The model weights lack the tensor " + module + ".weight.");
  return *found;
}

int64_t Checkpoint::expertCount(const std::string& module) const {
  const TensorView& weight = tensor(module + ".weight");
  return weight.rank == 3 ? weight.dim(0) : 1;
}

bool Checkpoint::isIgnoredTensor(const std::string& name) const {
  if (name.find("rotary_emb") != std::string::npos) return true;
  for (const char* clip : {".input_max", ".input_min", ".output_max", ".output_min"}) {
    if (endsWith(name, clip)) return true;
  }
  const int64_t layer = layerIndex(name);
  // isKvShared has no upper limit, so the layer count is checked here too. With 30 layers, 10 of
  // them shared, the key tensors of layer 25 are ignored but those of a stray layer 40 are still
  // listed.
  if (layer >= 0 && layer < config_.text.numHiddenLayers && config_.text.isKvShared(layer)) {
    // The closing dots let one entry match a module's weight, scales and biases alike.
    for (const char* unused : {".self_attn.k_proj.", ".self_attn.v_proj.", ".self_attn.k_norm."}) {
      if (name.find(unused) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<std::string> Checkpoint::textTensorNames() const {
  std::vector<std::string> out;
  for (const auto& full : tensors_.names()) {
    if (!startsWith(full, prefix_)) continue;
    const std::string name = full.substr(prefix_.size());
    // With an empty or short prefix, towers share the namespace.
    bool tower = false;
    for (const char* part : {"vision_tower", "audio_tower", "embed_vision", "embed_audio",
                             "multi_modal_projector", "vision_embedder", "language_model.",
                             "model."}) {
      if (startsWith(name, part)) tower = true;
    }
    if (!tower && !isIgnoredTensor(name)) out.push_back(name);
  }
  return out;
}

}  // namespace sorvan::runtime
