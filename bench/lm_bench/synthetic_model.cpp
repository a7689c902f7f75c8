/*
 * Turns a catalogue entry into a quantised checkpoint filled with random codes, plus a matching
 * config. The Spec is expanded by entries() into logical layers, layout() turns these into stored
 * tensors with exact byte counts, and writeSyntheticModel() writes header and data from that one
 * list. The header's offsets hold because both loops walk the list in the same order and
 * writeData() writes exactly the counted bytes. A single generator state runs through the tensors,
 * so a name gives the same weights on each run, and reordering the entries changes them.
 */
#include "bench/lm_bench/synthetic_model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "runtime/hub/cache_files.h"
#include "runtime/tensor.h"

namespace sorvan::bench {

namespace {

// Shapes of one catalogue model (text part), as in its published config.
struct Spec {
  std::string name;
  int64_t hidden, layers, intermediate, heads, kvHeads, globalKvHeads;  // globalKvHeads 0: null
  // When set, full layers take globalKvHeads and are written without a v_proj.
  bool kEqV;
  int slidingPerFull;  // sliding layers before each full one
  // The last kvShared layers get no key or value tensors of their own.
  int64_t window, kvShared;
  bool doubleWide;
  int64_t perLayer;  // 0: no per-layer embeddings
  int64_t experts, topK, expertWidth;  // experts 0: dense
  int64_t maxPositions;
};

// Rows are filled by position and many fields are integers, so two swapped columns would still
// compile. The list is static, which keeps the pointer held by writeSyntheticModel() valid.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> all = {
      {"e2b", 1536, 35, 6144, 8, 1, 0, false, 4, 512, 20, true, 256, 0, 0, 0, 131072},
      {"e4b", 2560, 42, 10240, 8, 2, 0, false, 5, 512, 18, false, 256, 0, 0, 0, 131072},
      {"12b", 3840, 48, 15360, 16, 8, 1, true, 5, 1024, 0, false, 0, 0, 0, 0, 262144},
      {"26b-a4b", 2816, 30, 2112, 16, 8, 2, true, 5, 1024, 0, false, 0, 128, 8, 704, 262144},
      {"31b", 5376, 60, 21504, 32, 16, 4, true, 5, 1024, 0, false, 0, 0, 0, 0, 262144},
  };
  return all;
}

// configJson() spells the vocabulary, head and group sizes out as literals, so a change here has
// to be made there too.
constexpr int64_t kVocab = 262144;
constexpr int64_t kHeadDim = 256, kGlobalHeadDim = 512;
// Inputs that share one scale and bias. layout() divides by it with no remainder check, so a
// quantised input width must be a multiple of 64: 704 gives 11 groups.
constexpr int64_t kGroup = 64;

// A quantised kind becomes three stored tensors in layout(), a Bf16 kind one.
enum class Kind { Quantized4, Quantized8, Bf16Norm, Bf16Scalar };

struct Entry {
  std::string name;  // module path for quantised entries, tensor name otherwise
  Kind kind;
  std::vector<int64_t> shape;  // logical shape; the last axis is the input
  float value = 1.0f;          // norms and scalars
};

// With 4 sliding layers per full one the period is 5, so layers 4, 9, 14 and so on are full. The
// last layer counts as full wherever the cycle ends.
bool isFull(const Spec& s, int64_t layer) { return (layer + 1) % (s.slidingPerFull + 1) == 0 || layer == s.layers - 1; }

std::vector<Entry> entries(const Spec& s) {
  const std::string p = "language_model.model.";
  std::vector<Entry> out;
  auto linear = [&](const std::string& n, std::vector<int64_t> shape, Kind k = Kind::Quantized4) {
    out.push_back({p + n, k, std::move(shape)});
  };
  auto norm = [&](const std::string& n, int64_t size, float v = 1.0f) {
    out.push_back({p + n, Kind::Bf16Norm, {size}, v});
  };
  linear("embed_tokens", {kVocab, s.hidden});
  norm("norm.weight", s.hidden);
  if (s.perLayer) {
    linear("embed_tokens_per_layer", {kVocab, s.layers * s.perLayer});
    linear("per_layer_model_projection", {s.layers * s.perLayer, s.hidden});
    norm("per_layer_projection_norm.weight", s.perLayer);
  }
  // For e2b this is 35 - 20 = 15, so layers 15 to 34 share. With kvShared 0 it equals the layer
  // count and no layer does.
  const int64_t firstShared = s.layers - s.kvShared;
  for (int64_t l = 0; l < s.layers; ++l) {
    const std::string L = "layers." + std::to_string(l) + ".";
    const bool full = isFull(s, l);
    const int64_t hd = full ? kGlobalHeadDim : kHeadDim;
    // In 12b a sliding layer has 8 * 256 = 2048 key outputs and a full one 1 * 512. The kEqV test
    // matters because globalKvHeads is 0 in the other models and would give empty tensors.
    const int64_t kv = full && s.kEqV ? s.globalKvHeads : s.kvHeads;
    linear(L + "self_attn.q_proj", {s.heads * hd, s.hidden});
    linear(L + "self_attn.o_proj", {s.hidden, s.heads * hd});
    norm(L + "self_attn.q_norm.weight", hd);
    if (l < firstShared) {
      linear(L + "self_attn.k_proj", {kv * hd, s.hidden});
      if (!(full && s.kEqV)) linear(L + "self_attn.v_proj", {kv * hd, s.hidden});
      norm(L + "self_attn.k_norm.weight", hd);
    }
    // Sharing layers of e2b get 12288 instead of 6144; e4b shares too but keeps its width because
    // doubleWide is false.
    const int64_t inter = s.intermediate * (s.doubleWide && l >= firstShared ? 2 : 1);
    linear(L + "mlp.gate_proj", {inter, s.hidden});
    linear(L + "mlp.up_proj", {inter, s.hidden});
    linear(L + "mlp.down_proj", {s.hidden, inter});
    for (const char* n : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                          "post_feedforward_layernorm"})
      norm(L + n + ".weight", s.hidden);
    out.push_back({p + L + "layer_scalar", Kind::Bf16Scalar, {1}, 0.5f});
    // The expert tensors come in addition to the dense mlp ones above.
    if (s.experts) {
      // configJson() must list this same path as an 8-bit override, or a reader would unpack the
      // codes with the 4-bit default.
      linear(L + "router.proj", {s.experts, s.hidden}, Kind::Quantized8);
      norm(L + "router.scale", s.hidden);
      norm(L + "router.per_expert_scale", s.experts);
      // One tensor holds the experts stacked on the first axis; layout() counts 128 * 704 rows of
      // 2816 inputs.
      linear(L + "experts.switch_glu.gate_proj", {s.experts, s.expertWidth, s.hidden});
      linear(L + "experts.switch_glu.up_proj", {s.experts, s.expertWidth, s.hidden});
      linear(L + "experts.switch_glu.down_proj", {s.experts, s.hidden, s.expertWidth});
      for (const char* n : {"pre_feedforward_layernorm_2", "post_feedforward_layernorm_1", "post_feedforward_layernorm_2"})
        norm(L + n + ".weight", s.hidden);
    }
    if (s.perLayer) {
      linear(L + "per_layer_input_gate", {s.perLayer, s.hidden});
      linear(L + "per_layer_projection", {s.hidden, s.perLayer});
      norm(L + "post_per_layer_input_norm.weight", s.hidden);
    }
  }
  return out;
}

// One stored tensor: name, dtype, shape, bytes, and how to fill it.
struct Stored {
  std::string name, dtype;
  std::vector<int64_t> shape;
  // Exact size in the file: the header offsets add it up.
  uint64_t bytes;
  enum { Random, Bf16Constant } fill;
  float value;
};

std::vector<Stored> layout(const std::vector<Entry>& es) {
  std::vector<Stored> out;
  for (const Entry& e : es) {
    int64_t rows = 1;
    // Multiplies the axes before the last. A one-axis shape skips the loop and counts as one row.
    for (size_t i = 0; i + 1 < e.shape.size(); ++i) rows *= e.shape[i];
    const int64_t in = e.shape.back();
    if (e.kind == Kind::Bf16Norm || e.kind == Kind::Bf16Scalar) {
      out.push_back({e.name, "BF16", e.shape, static_cast<uint64_t>(rows * in * 2), Stored::Bf16Constant, e.value});
      continue;
    }
    const int bits = e.kind == Kind::Quantized8 ? 8 : 4;
    std::vector<int64_t> packed = e.shape, groups = e.shape;
    // The stored width is in 32-bit words: 1536 inputs at 4 bits give 192 words, and 24 groups for
    // scales and biases.
    packed.back() = in * bits / 32;
    groups.back() = in / kGroup;
    // Uniform codes over [0, 2^bits) with bias -mid*scale give weights of
    // standard deviation about 1/sqrt(in), like a trained linear layer.
    const double levels = (1 << bits) - 1;
    // For 4 bits and 1536 inputs the scale is about 0.0059 and the bias -7.5 times that, about
    // -0.044, which centres the weights on zero.
    const float scale = static_cast<float>(std::sqrt(12.0) / levels / std::sqrt(static_cast<double>(in)));
    out.push_back({e.name + ".weight", "U32", packed, static_cast<uint64_t>(rows * packed.back() * 4), Stored::Random, 0});
    out.push_back({e.name + ".scales", "BF16", groups, static_cast<uint64_t>(rows * groups.back() * 2),
                   Stored::Bf16Constant, scale});
    out.push_back({e.name + ".biases", "BF16", groups, static_cast<uint64_t>(rows * groups.back() * 2),
                   Stored::Bf16Constant, static_cast<float>(-scale * levels / 2)});
  }
  return out;
}

std::string shapeJson(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

// Streams one tensor in pieces of at most 4 MiB, so memory use does not grow with the tensor.
// `state` is a reference so that the next random tensor continues the sequence instead of
// repeating it.
void writeData(std::ofstream& file, const Stored& t, uint64_t& state) {
  constexpr size_t kChunk = 1 << 22;
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[kChunk / 8]);
  uint64_t left = t.bytes;
  if (t.fill == Stored::Bf16Constant) {
    const uint16_t bits = runtime::floatToBf16(t.value);
    auto* halves = reinterpret_cast<uint16_t*>(buffer.get());
    // A constant fills the whole buffer once; the loop below then writes from it as often as
    // needed.
    for (size_t i = 0; i < kChunk / 2; ++i) halves[i] = bits;
  }
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    // Rounds up to whole words: a rest of 12 bytes draws 2 words and writes the first 12 bytes.
    // The buffer size is a multiple of 8, so this stays inside it.
    if (t.fill == Stored::Random)
      for (size_t i = 0; i < (n + 7) / 8; ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;  // xorshift64
        buffer[i] = state;
      }
    file.write(reinterpret_cast<const char*>(buffer.get()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The layer types come from the same isFull() that sized the tensors, so config and shapes agree
// layer by layer.
std::string configJson(const Spec& s) {
  std::string types;
  for (int64_t l = 0; l < s.layers; ++l)
    types += std::string(l ? "," : "") + (isFull(s, l) ? "\"full_attention\"" : "\"sliding_attention\"");
  auto num = [](int64_t v) { return std::to_string(v); };
  std::string text = "{\"model_type\":\"gemma4_text\",\"hidden_size\":" + num(s.hidden) +
                     ",\"num_hidden_layers\":" + num(s.layers) + ",\"intermediate_size\":" + num(s.intermediate) +
                     ",\"num_attention_heads\":" + num(s.heads) + ",\"num_key_value_heads\":" + num(s.kvHeads) +
                     ",\"num_global_key_value_heads\":" + (s.globalKvHeads ? num(s.globalKvHeads) : "null") +
                     ",\"head_dim\":256,\"global_head_dim\":512,\"attention_k_eq_v\":" + (s.kEqV ? "true" : "false") +
                     ",\"layer_types\":[" + types + "],\"sliding_window\":" + num(s.window) +
                     ",\"num_kv_shared_layers\":" + num(s.kvShared) +
                     ",\"use_double_wide_mlp\":" + (s.doubleWide ? "true" : "false") +
                     ",\"hidden_size_per_layer_input\":" + num(s.perLayer) +
                     ",\"vocab_size_per_layer_input\":262144,\"vocab_size\":262144" +
                     ",\"enable_moe_block\":" + (s.experts ? "true" : "false") +
                     ",\"num_experts\":" + (s.experts ? num(s.experts) : "null") +
                     ",\"top_k_experts\":" + (s.experts ? num(s.topK) : "null") +
                     ",\"moe_intermediate_size\":" + (s.experts ? num(s.expertWidth) : "null") +
                     ",\"max_position_embeddings\":" + num(s.maxPositions) +
                     ",\"final_logit_softcapping\":30.0,\"rms_norm_eps\":1e-06,\"hidden_activation\":"
                     "\"gelu_pytorch_tanh\",\"tie_word_embeddings\":true,\"rope_parameters\":{\"full_attention\":"
                     "{\"partial_rotary_factor\":0.25,\"rope_theta\":1000000.0,\"rope_type\":\"proportional\"},"
                     "\"sliding_attention\":{\"rope_theta\":10000.0,\"rope_type\":\"default\"}}}";
  std::string quant = "{\"group_size\":64,\"bits\":4,\"mode\":\"affine\"";
  if (s.experts)
    for (int64_t l = 0; l < s.layers; ++l)
      quant += ",\"language_model.model.layers." + num(l) + ".router.proj\":{\"group_size\":64,\"bits\":8}";
  quant += "}";
  return "{\"architectures\":[\"Gemma4ForConditionalGeneration\"],\"model_type\":\"gemma4\",\"bos_token_id\":2,"
         "\"eos_token_id\":[1,106],\"pad_token_id\":0,\"tie_word_embeddings\":true,\"vocab_size\":262144,"
         "\"quantization\":" + quant + ",\"quantization_config\":" + quant + ",\"text_config\":" + text + "}\n";
}

}  // namespace

std::vector<std::string> syntheticModelNames() {
  std::vector<std::string> names;
  for (const Spec& s : specs()) names.push_back(s.name);
  return names;
}

uint64_t writeSyntheticModel(const std::string& name, const std::filesystem::path& folder) {
  const Spec* spec = nullptr;
  for (const Spec& s : specs())
    if (s.name == name) spec = &s;
  // Checked before the folder is created, so an unknown name leaves nothing on disk.
  if (!spec) throw std::runtime_error("unknown synthetic model " + name);
  std::filesystem::create_directories(folder);
  const std::vector<Stored> tensors = layout(entries(*spec));

  std::string header = "{\"__metadata__\":{\"format\":\"mlx\"}";
  uint64_t offset = 0;
  for (const Stored& t : tensors) {
    // Offsets count from the end of the header, as safetensors defines them, so the header can be
    // built before its own length is known.
    header += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + shapeJson(t.shape) +
              ",\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes) + "]}";
    offset += t.bytes;
  }
  header += "}";
  std::ofstream file(folder / "model.safetensors", std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot write " + (folder / "model.safetensors").string());
  const uint64_t headerSize = header.size();
  char sizeBytes[8];
  // The format wants a little-endian length, and shifting gives that order on any host: 0x1234
  // becomes 34 12 and six zero bytes.
  for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<char>((headerSize >> (8 * i)) & 0xff);
  file.write(sizeBytes, 8);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  // The seed must not be zero, because xorshift would then yield nothing but zeros.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (const Stored& t : tensors) writeData(file, t, state);
  // Stream errors stay set, so the one test after close() covers the writes above and the final
  // flush.
  file.close();
  if (!file) throw std::runtime_error("writing the synthetic model failed");
  // The first run then reads the file from disk, as a downloaded model is
  // read.
  hub::dropFromPageCache(folder / "model.safetensors");
  std::ofstream config(folder / "config.json", std::ios::trunc);
  config << configJson(*spec);
  if (!config) throw std::runtime_error("cannot write config.json");
  // The length field, the header and the tensor data of model.safetensors.
  return 8 + headerSize + offset;
}

}  // namespace sorvan::bench
