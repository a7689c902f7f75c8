/*
 * Runs token chunks through a Gemma 4 network: it binds the checkpoint's weights, checks their
 * shapes against the configuration and computes logits. The constructor binds the global weights
 * first, because binding a layer needs the hidden width, head count and per-layer width, and a
 * KV-shared layer also needs its source layer already bound. A forward pass embeds the tokens into
 * the residual stream, and each layer it runs adds attention, feed-forward and optional per-layer
 * outputs to that stream in place. Intermediate results live in one Scratch per model, so steps
 * depend on what earlier ones sized or left there, and passes on the same model must not overlap.
 * The caller's KV cache carries keys and values from one call to the next.
 */
#include "runtime/gemma4_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

#include "runtime/gemma4_attention.h"
#include "runtime/huge_page_allocator.h"
#include "runtime/runtime_error.h"

namespace sorvan::runtime {

// Activation buffers reused between forward passes; sized for the largest
// chunk seen so far. All [n][...] row-major float32.
struct Gemma4Model::Scratch {
  HugeFloatBuffer x;        // residual stream [n][H]
  // Overwritten before attention, before each feed-forward branch, for the router and before the
  // logits, so its contents last only until the next norm.
  HugeFloatBuffer h;        // normed input of a block [n][H]
  HugeFloatBuffer q;        // [n][nH*hd]
  HugeFloatBuffer k, v;     // [n][nKV*hd]
  HugeFloatBuffer attn;     // attention output [n][nH*hd]
  // Takes the attention, dense MLP and per-layer block outputs in turn; each is added to x before
  // the next one overwrites it.
  HugeFloatBuffer a;        // block output [n][H]
  HugeFloatBuffer m;        // second block output [n][H]
  HugeFloatBuffer gate, up;  // MLP intermediates [n][I]
  // Filled once per forward pass; each layer then reads its own P-wide slice.
  HugeFloatBuffer perLayer;  // combined per-layer inputs [n][L][P]
  HugeFloatBuffer perLayerTmp;  // [n][L*P]
  HugeFloatBuffer small;     // [n][P] / router scores [n][E]
  // Token ids widened to 64 bits by embed and read again by perLayerInputs, so embed has to run
  // first.
  std::vector<int64_t> ids;
  // Mixture of experts: rows routed to one expert and their outputs; the
  // (token, weight) pairs routed to each expert; routing work space.
  HugeFloatBuffer expertIn, expertOut;
  // Indexed by expert; the token is a row number in the current chunk, not a text position.
  std::vector<std::vector<std::pair<int64_t, float>>> routed;
  // Expert numbers; after the partial sort only the first top-k entries are in score order.
  std::vector<int64_t> order;
  std::vector<float> routeWeights;
};

namespace {

// Grows a buffer but never shrinks it, so a short chunk after a long one allocates nothing. Rows
// beyond the current chunk may hold old values, and callers fill a buffer after sizing it.
void ensure(HugeFloatBuffer& buffer, int64_t size) {
  if (static_cast<int64_t>(buffer.size()) < size) buffer.resize(static_cast<size_t>(size));
}

[[noreturn]] void shapeError(const std::string& name, const WeightMatrix& m, int64_t rows, int64_t cols) {
  throw ModelFileError("The model weights do not match its configuration: " + name + " is " +
                       std::to_string(m.rows) + " x " + std::to_string(m.cols) + " instead of " +
                       std::to_string(rows) + " x " + std::to_string(cols) + ".");
}

// A rows or cols of 0 leaves that side unchecked, for sizes that are learned from the weights
// themselves. Matrices are outputs x inputs, so cols is the width of the vector being multiplied.
WeightMatrix shaped(const Checkpoint& c, const std::string& name, int64_t rows, int64_t cols) {
  WeightMatrix m = c.matrix(name);
  if ((rows > 0 && m.rows != rows) || (cols > 0 && m.cols != cols)) shapeError(name, m, rows, cols);
  return m;
}

// Reads a tensor as floats and insists on the exact count, since the norm and scale code later
// takes these as bare pointers without a length.
std::vector<float> vectorOf(const Checkpoint& c, const std::string& name, int64_t size) {
  std::vector<float> v = c.floatTensor(name);
  if (static_cast<int64_t>(v.size()) != size)
    throw ModelFileError("The model weights do not match its configuration: " + name + " has " +
                         std::to_string(v.size()) + " values instead of " + std::to_string(size) + ".");
  return v;
}

}  // namespace

Gemma4Model::Gemma4Model(std::shared_ptr<const Checkpoint> checkpoint, std::shared_ptr<ThreadPool> pool)
    : checkpoint_(std::move(checkpoint)), pool_(std::move(pool)), scratch_(std::make_unique<Scratch>()) {
  // A null pool becomes a pool of size one, so the rest of the code can use pool_ without
  // checking. compute_ holds only a raw pointer; pool_ keeps the object alive.
  if (!pool_) pool_ = std::make_shared<ThreadPool>(1);
  compute_.pool = pool_.get();
  compute_.activations = Activations::Integer;
  bindGlobals();
  // Layers are appended one at a time because bindLayer looks up the source of a KV-shared layer
  // in layers_. A source that does not come earlier makes the at() there throw.
  for (int l = 0; l < static_cast<int>(text().numHiddenLayers); ++l) layers_.push_back(bindLayer(l));
}

// Defined here because destroying the unique_ptr to Scratch needs the complete type, which only
// this source file has.
Gemma4Model::~Gemma4Model() = default;

std::unique_ptr<Gemma4Model> Gemma4Model::load(const std::filesystem::path& folder,
                                               std::shared_ptr<ThreadPool> pool) {
  auto checkpoint = std::make_shared<const Checkpoint>(folder);
  return std::make_unique<Gemma4Model>(std::move(checkpoint), std::move(pool));
}

void Gemma4Model::bindGlobals() {
  const TextConfig& t = text();
  const Checkpoint& c = *checkpoint_;
  hidden_ = t.hiddenSize;
  numHeads_ = static_cast<int>(t.numAttentionHeads);
  // bindLayer indexes layerTypes by layer number without a further check, so the sizes must agree
  // here.
  if (t.layerTypes.size() != static_cast<size_t>(t.numHiddenLayers))
    throw ModelFileError("The model configuration does not give every layer an attention type.");
  // The window has to fit an int because newCache narrows it to one.
  if (numHeads_ <= 0 || t.slidingWindow <= 0 || t.slidingWindow > INT32_MAX)
    throw ModelFileError("The model configuration has an unusable attention shape.");
  // The row count is taken from the weights and sets the number of logits per position. The same
  // matrix is multiplied with the final hidden states in outputLogits, so it serves both ends of
  // the model.
  embed_ = shaped(c, "embed_tokens", 0, hidden_);
  // sqrt(H) as a float32, as the float32 reference computes it (a BF16
  // runtime rounds it to BF16; we compute in float32).
  embedScale_ = static_cast<float>(std::sqrt(static_cast<double>(hidden_)));
  finalNorm_ = vectorOf(c, "norm.weight", hidden_);
  perLayerWidth_ = static_cast<int>(t.hiddenSizePerLayerInput);
  if (perLayerWidth_ > 0) {
    const int64_t width = t.numHiddenLayers * perLayerWidth_;
    embedPerLayer_ = shaped(c, "embed_tokens_per_layer", 0, width);
    // Both tables are indexed with the same token ids, so a shorter per-layer table would be read
    // past its end for the highest ids.
    if (embedPerLayer_.rows < embed_.rows)
      throw ModelFileError("The model's per-layer embedding table is smaller than its vocabulary.");
    // One projection yields the inputs of all layers side by side: layer l owns rows l * P to (l +
    // 1) * P - 1. perLayerInputs relies on this to compute only some layers.
    perLayerModelProjection_ = shaped(c, "per_layer_model_projection", width, hidden_);
    perLayerProjectionNorm_ = vectorOf(c, "per_layer_projection_norm.weight", perLayerWidth_);
  }
}

Gemma4Layer Gemma4Model::bindLayer(int index) const {
  const TextConfig& t = text();
  const Checkpoint& c = *checkpoint_;
  const std::string p = "layers." + std::to_string(index) + ".";
  Gemma4Layer L;
  L.full = t.layerTypes[static_cast<size_t>(index)] == LayerType::Full;
  L.kvShared = t.isKvShared(index);
  L.kvSource = static_cast<int>(t.kvSourceLayer(index));
  if (L.kvSource < 0) throw ModelFileError("The model configuration shares keys of a layer type with no source layer.");
  L.headDim = static_cast<int>(t.headDimOf(index));
  L.kvHeads = static_cast<int>(t.kvHeadsOf(index));
  L.kEqV = L.full && t.attentionKEqV;
  // Rotary embedding turns pairs of elements, so headDim must be even. Query heads must divide
  // evenly among KV heads: 8 query heads over 2 KV heads give groups of 4, while 8 over 3 are
  // refused.
  if (L.headDim <= 0 || L.headDim % 2 != 0 || L.kvHeads <= 0 || numHeads_ % L.kvHeads != 0)
    throw ModelFileError("The model configuration has an unusable attention shape.");
  const int64_t qWidth = static_cast<int64_t>(numHeads_) * L.headDim;
  const int64_t kvWidth = static_cast<int64_t>(L.kvHeads) * L.headDim;
  L.q = shaped(c, p + "self_attn.q_proj", qWidth, hidden_);
  L.o = shaped(c, p + "self_attn.o_proj", hidden_, qWidth);
  L.qNorm = vectorOf(c, p + "self_attn.q_norm.weight", L.headDim);
  // A KV-shared layer has only query and output weights here; its k, v and kNorm stay unset and
  // attention must not touch them. A layer with kEqV likewise has no v matrix.
  if (!L.kvShared) {
    L.k = shaped(c, p + "self_attn.k_proj", kvWidth, hidden_);
    if (!L.kEqV) L.v = shaped(c, p + "self_attn.v_proj", kvWidth, hidden_);
    L.kNorm = vectorOf(c, p + "self_attn.k_norm.weight", L.headDim);
  } else {
    const Gemma4Layer& source = layers_.at(static_cast<size_t>(L.kvSource));
    // The shared layer's queries are scored against the source's cached keys using this layer's
    // own head size and grouping, so both must match.
    if (source.headDim != L.headDim || source.kvHeads != L.kvHeads)
      throw ModelFileError("The model configuration shares keys between layers of different shapes.");
  }
  const RopeConfig& rope = t.ropeOf(index);
  L.ropeInverse = ropeInverseFrequencies(L.headDim, rope.theta, rope.partialRotaryFactor);
  L.inputNorm = vectorOf(c, p + "input_layernorm.weight", hidden_);
  L.postAttentionNorm = vectorOf(c, p + "post_attention_layernorm.weight", hidden_);
  L.preFeedforwardNorm = vectorOf(c, p + "pre_feedforward_layernorm.weight", hidden_);
  L.postFeedforwardNorm = vectorOf(c, p + "post_feedforward_layernorm.weight", hidden_);
  // The MLP width differs between layers (double-wide on KV-shared layers of
  // E2B), so it is read from the weights.
  L.gate = shaped(c, p + "mlp.gate_proj", 0, hidden_);
  // gate and up are multiplied element by element, so they need equal widths.
  L.up = shaped(c, p + "mlp.up_proj", L.gate.rows, hidden_);
  L.down = shaped(c, p + "mlp.down_proj", hidden_, L.gate.rows);
  if (t.enableMoeBlock) {
    L.moe = true;
    const int64_t experts = t.numExperts;
    if (experts <= 0 || t.topKExperts <= 0 || t.topKExperts > experts)
      throw ModelFileError("The model configuration has an unusable expert count.");
    L.router = shaped(c, p + "router.proj", experts, hidden_);
    L.routerScale = vectorOf(c, p + "router.scale", hidden_);
    // H^-0.5 is folded into the router scale once, so experts() can pass the result as the norm's
    // weights and get both factors in one call. With H = 1024 the root is 0.03125, and a stored
    // scale of 2 becomes 0.0625.
    const float root = static_cast<float>(std::pow(static_cast<double>(hidden_), -0.5));
    for (float& s : L.routerScale) s *= root;
    L.perExpertScale = vectorOf(c, p + "router.per_expert_scale", experts);
    L.expertGate = c.matrix(p + "experts.switch_glu.gate_proj");
    // The experts are stacked by rows in one matrix, so the width of one expert is found by
    // division. The next check catches a remainder: 4100 rows for 8 experts give 512, and 512 * 8
    // = 4096 is not 4100.
    L.expertWidth = L.expertGate.rows / experts;
    if (L.expertWidth * experts != L.expertGate.rows || L.expertGate.cols != hidden_)
      shapeError(p + "experts.switch_glu.gate_proj", L.expertGate, experts * L.expertWidth, hidden_);
    L.expertUp = shaped(c, p + "experts.switch_glu.up_proj", L.expertGate.rows, hidden_);
    // Stacked by output rows as well: expert e owns the hidden_ rows from e * hidden_ on.
    L.expertDown = shaped(c, p + "experts.switch_glu.down_proj", experts * hidden_, L.expertWidth);
    L.preFeedforwardNorm2 = vectorOf(c, p + "pre_feedforward_layernorm_2.weight", hidden_);
    L.postFeedforwardNorm1 = vectorOf(c, p + "post_feedforward_layernorm_1.weight", hidden_);
    L.postFeedforwardNorm2 = vectorOf(c, p + "post_feedforward_layernorm_2.weight", hidden_);
  }
  if (perLayerWidth_ > 0) {
    L.perLayerGate = shaped(c, p + "per_layer_input_gate", perLayerWidth_, hidden_);
    L.perLayerProjection = shaped(c, p + "per_layer_projection", hidden_, perLayerWidth_);
    L.postPerLayerNorm = vectorOf(c, p + "post_per_layer_input_norm.weight", hidden_);
  }
  // The scalar is optional; without the tensor the layer keeps its default value.
  if (c.findTensor(p + "layer_scalar")) L.layerScalar = vectorOf(c, p + "layer_scalar", 1)[0];
  return L;
}

// Makes one cache per layer up to the first KV-shared one, which is the count forward() checks
// for. This relies on the shared layers forming the tail of the model, since cache entries are
// indexed by layer number. Full-attention layers get no window.
KVCache Gemma4Model::newCache() const {
  std::vector<LayerKVCache> caches;
  for (const Gemma4Layer& L : layers_) {
    if (L.kvShared) break;
    caches.emplace_back(L.kvHeads, L.headDim,
                        L.full ? std::nullopt : std::optional<int>(static_cast<int>(text().slidingWindow)));
  }
  return KVCache(std::move(caches));
}

// Joins the ids of both configurations in order, without duplicates: {1} and {1, 5} give 1, 5. Ids
// that do not fit a non-negative int32 are dropped, as no token could equal them.
std::vector<int32_t> Gemma4Model::eosTokenIds() const {
  std::vector<int32_t> ids;
  auto add = [&](int64_t id) {
    if (id >= 0 && id <= INT32_MAX && std::find(ids.begin(), ids.end(), id) == ids.end())
      ids.push_back(static_cast<int32_t>(id));
  };
  for (int64_t id : checkpoint_->config().eosTokenIds) add(id);
  for (int64_t id : checkpoint_->generationConfig().eosTokenIds) add(id);
  return ids;
}

// Estimates the weight bytes read to decode one token. The embedding matrix counts in full because
// the logits multiply all of it, while the per-layer table counts as the single row looked up.
int64_t Gemma4Model::weightBytesPerToken() const {
  int64_t bytes = static_cast<int64_t>(embed_.streamedBytes());
  if (perLayerWidth_ > 0)
    bytes += static_cast<int64_t>(perLayerModelProjection_.streamedBytes() +
                                  embedPerLayer_.rowRange(0, 1).streamedBytes());
  for (const Gemma4Layer& L : layers_) {
    for (const WeightMatrix* m : {&L.q, &L.k, &L.v, &L.o, &L.gate, &L.up, &L.down, &L.router,
                                  &L.perLayerGate, &L.perLayerProjection})
      if (m->data) bytes += static_cast<int64_t>(m->streamedBytes());
    if (L.moe) {
      const int64_t experts = text().numExperts;
      const int64_t all = static_cast<int64_t>(L.expertGate.streamedBytes() + L.expertUp.streamedBytes() +
                                               L.expertDown.streamedBytes());
      // A token visits only top-k experts: 8000 bytes over 8 experts with top-k 2 count as 2000.
      bytes += all / experts * text().topKExperts;
    }
  }
  return bytes;
}

// Runs the tokens as the positions that follow the cache's current length and extends the cache by
// them. All argument checks come before the first layer, so a refused call appends nothing. An
// empty input clears the logits and leaves the cache alone.
void Gemma4Model::forward(std::span<const int32_t> tokens, KVCache& cache, LogitRows rows,
                          std::vector<float>& logits) {
  const auto n = static_cast<int64_t>(tokens.size());
  if (n == 0) {
    logits.clear();
    return;
  }
  const int64_t firstPos = cache.length();
  if (firstPos + n > maxPositions())
    throw GenerationError("The text is too long for this model: it reads at most " +
                          std::to_string(maxPositions()) + " tokens.");
  for (int32_t id : tokens)
    if (id < 0 || id >= vocabSize()) throw GenerationError("The prompt holds a token the model does not know.");
  // Layer numbers index the cache directly, so a cache with another layer count cannot be used.
  if (cache.layerCount() != static_cast<size_t>(text().firstKvSharedLayer()))
    throw std::logic_error("KV cache made for another model");

  Scratch& s = *scratch_;
  embed(tokens, s);
  const auto firstShared = static_cast<int>(text().firstKvSharedLayer());
  // Has to run before the layers, because it reads the scaled embeddings from s.x, which attention
  // then adds to. Unless all logits are wanted, the inputs of the shared layers are computed for
  // the last position only.
  if (perLayerWidth_ > 0)
    perLayerInputs(tokens, rows == LogitRows::All ? static_cast<int>(layers_.size()) : firstShared, s);
  // The residual stream holds `count` positions from `first` on: all of them
  // up to the first KV-shared layer, after it only those whose logits are
  // asked for (the shared layers' outputs feed nothing else).
  int64_t count = n, first = firstPos;
  for (int l = 0; l < static_cast<int>(layers_.size()); ++l) {
    if (l == firstShared && rows != LogitRows::All) {
      // Shared layers append nothing to the cache, so when no logits are wanted the work is
      // finished here.
      if (rows == LogitRows::None) break;
      keepLastPosition(n, s);
      count = 1;
      // The one row left keeps its true text position, which the rotary embedding and the causal
      // limit depend on. With firstPos 10 and n 4 it is 13.
      first = firstPos + n - 1;
    }
    const Gemma4Layer& L = layers_[static_cast<size_t>(l)];
    attention(L, l, count, first, cache, s);
    feedForward(L, count, s);
    if (perLayerWidth_ > 0) perLayerBlock(L, l, count, s);
    if (L.layerScalar != 1.0f) scale(compute_, s.x.data(), count * hidden_, L.layerScalar);
  }
  // Trimming waits until the loop is over, because KV-shared layers still read the caches of their
  // source layers, including the keys this chunk has just added.
  cache.trim();
  outputLogits(count, rows, s, logits);
}

// Moves the last of `n` positions' residual and per-layer inputs to the first row.
void Gemma4Model::keepLastPosition(int64_t n, Scratch& s) const {
  // With one position the row is already in place, and std::copy_n must not copy a range onto
  // itself. For larger n the source row lies wholly behind the first, so the two do not overlap.
  if (n == 1) return;
  std::copy_n(s.x.data() + (n - 1) * hidden_, hidden_, s.x.data());
  if (perLayerWidth_ > 0) {
    const int64_t width = text().numHiddenLayers * perLayerWidth_;
    std::copy_n(s.perLayer.data() + (n - 1) * width, width, s.perLayer.data());
  }
}

void Gemma4Model::embed(std::span<const int32_t> tokens, Scratch& s) const {
  const auto n = static_cast<int64_t>(tokens.size());
  s.ids.assign(tokens.begin(), tokens.end());
  ensure(s.x, n * hidden_);
  gatherRows(compute_, embed_, s.ids.data(), n, s.x.data());
  scale(compute_, s.x.data(), n * hidden_, embedScale_);
}

// pl = (RMSNorm((x · W_plmpᵀ) · H^-½) + E_pl[tok] · √P) · 2^-½, per layer slice.
void Gemma4Model::perLayerInputs(std::span<const int32_t> tokens, int lastOnlyFrom, Scratch& s) const {
  const auto n = static_cast<int64_t>(tokens.size());
  const int64_t width = text().numHiddenLayers * perLayerWidth_;
  ensure(s.perLayer, n * width);
  ensure(s.perLayerTmp, n * width);
  // Number of leading columns needed at every position. With 4 layers of width 8 and lastOnlyFrom
  // 3, columns 0 to 23 are computed for all rows and 24 to 31 for the last row alone. In the
  // earlier rows those columns keep leftovers that no layer reads.
  const int64_t everywhere = std::min<int64_t>(lastOnlyFrom, text().numHiddenLayers) * perLayerWidth_;
  if (everywhere > 0)
    matmul(compute_, perLayerModelProjection_.rowRange(0, everywhere), s.x.data(), hidden_, s.perLayer.data(), width,
           n);
  if (everywhere < width)
    matmul(compute_, perLayerModelProjection_.rowRange(everywhere, width - everywhere), s.x.data() + (n - 1) * hidden_,
           hidden_, s.perLayer.data() + (n - 1) * width + everywhere, width, 1);
  scale(compute_, s.perLayer.data(), n * width, static_cast<float>(std::pow(static_cast<double>(hidden_), -0.5)));
  // Each layer's slice is normalised by itself, hence n * layers rows of width P rather than n
  // long rows.
  rmsNormRows(compute_, s.perLayer.data(), perLayerProjectionNorm_.data(), n * text().numHiddenLayers, perLayerWidth_,
              static_cast<float>(text().rmsNormEps), s.perLayer.data());
  gatherRows(compute_, embedPerLayer_, s.ids.data(), n, s.perLayerTmp.data());
  const float tokenScale = static_cast<float>(std::sqrt(static_cast<double>(perLayerWidth_)));
  const float combine = static_cast<float>(std::pow(2.0, -0.5));
  float* combined = s.perLayer.data();
  const float* token = s.perLayerTmp.data();
  forRows(compute_, n * width, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) combined[i] = (combined[i] + token[i] * tokenScale) * combine;
  });
}

// Adds this layer's attention output to s.x for n positions starting at firstPos. It also sizes
// s.h and s.a, which feedForward and perLayerBlock use without sizing them again, so it must run
// first in a layer.
void Gemma4Model::attention(const Gemma4Layer& L, int index, int64_t n, int64_t firstPos, KVCache& cache,
                            Scratch& s) const {
  const float eps = static_cast<float>(text().rmsNormEps);
  const int64_t qWidth = static_cast<int64_t>(numHeads_) * L.headDim;
  const int64_t kvWidth = static_cast<int64_t>(L.kvHeads) * L.headDim;
  ensure(s.h, n * hidden_);
  ensure(s.q, n * qWidth);
  ensure(s.attn, n * qWidth);
  ensure(s.a, n * hidden_);
  rmsNormRows(compute_, s.x.data(), L.inputNorm.data(), n, hidden_, eps, s.h.data());
  if (!L.kvShared) {
    ensure(s.k, n * kvWidth);
    ensure(s.v, n * kvWidth);
  }
  // q, k and v read the same input: one dispatch when decoding.
  const SharedInputProduct products[] = {
      {&L.q, s.q.data(), qWidth}, {&L.k, s.k.data(), kvWidth}, {&L.v, s.v.data(), kvWidth}};
  // The product list is ordered q, k, v so that a prefix selects what is needed: q alone for a
  // shared layer, q and k when values are made from keys. Entries past the count may refer to
  // unset matrices.
  const size_t productCount = L.kvShared ? 1 : L.kEqV ? 2 : 3;
  matmulShared(compute_, std::span(products, productCount), s.h.data(), hidden_, n);
  // The norm works per head, not per position, so n positions count as n * numHeads_ rows of
  // headDim.
  rmsNormRows(compute_, s.q.data(), L.qNorm.data(), n * numHeads_, L.headDim, eps, s.q.data());
  applyRopeRows(compute_, s.q.data(), n, qWidth, numHeads_, L.headDim, L.ropeInverse.data(), firstPos);

  if (!L.kvShared) {
    if (L.kEqV) std::copy_n(s.k.data(), n * kvWidth, s.v.data());  // raw keys, before k_norm and RoPE
    rmsNormRows(compute_, s.k.data(), L.kNorm.data(), n * L.kvHeads, L.headDim, eps, s.k.data());
    applyRopeRows(compute_, s.k.data(), n, kvWidth, L.kvHeads, L.headDim, L.ropeInverse.data(), firstPos);
    // Values are normalised per head without learned weights, hence the null, and get no rotary
    // embedding.
    rmsNormRows(compute_, s.v.data(), nullptr, n * L.kvHeads, L.headDim, eps, s.v.data());
    // Must come before attend, as each query also sees the key at its own position.
    cache.layer(static_cast<size_t>(index)).append(s.k.data(), s.v.data(), n);
  }

  ThreadPool& pool = *pool_;
  const ParallelFor parallel = [&pool](int64_t count, const std::function<void(int64_t)>& body) {
    pool.parallelFor(count, body);
  };
  // kvSource picks the cache to read. For a KV-shared layer it names an earlier layer, which has
  // already appended this chunk's keys in the same pass.
  attend(s.q.data(), n, firstPos, numHeads_, cache.layer(static_cast<size_t>(L.kvSource)), s.attn.data(),
         parallel, static_cast<int>(pool.size()));
  matmul(compute_, L.o, s.attn.data(), s.a.data(), n);
  rmsNormRows(compute_, s.a.data(), L.postAttentionNorm.data(), n, hidden_, eps, s.a.data());
  addInto(compute_, s.x.data(), s.a.data(), n * hidden_);
}

// out = down(gelu_tanh(gate · in) * (up · in)); in and out are [n][H].
void Gemma4Model::denseMlp(const Gemma4Layer& L, const float* in, int64_t n, float* out, Scratch& s) const {
  ensure(s.gate, n * L.gate.rows);
  ensure(s.up, n * L.gate.rows);
  const SharedInputProduct products[] = {{&L.gate, s.gate.data(), L.gate.rows}, {&L.up, s.up.data(), L.gate.rows}};
  matmulShared(compute_, products, in, hidden_, n);
  // The product stays in s.gate, which the down projection reads next.
  geluTanhMul(compute_, s.gate.data(), s.up.data(), n * L.gate.rows);
  matmul(compute_, L.down, s.gate.data(), out, n);
}

// Adds the feed-forward output to s.x. In a mixture-of-experts layer the dense MLP and the experts
// both start from the same residual, are normalised separately and are summed before the common
// final norm. The dense result waits in s.a while experts() reuses s.h, s.gate and s.up.
void Gemma4Model::feedForward(const Gemma4Layer& L, int64_t n, Scratch& s) const {
  const float eps = static_cast<float>(text().rmsNormEps);
  ensure(s.m, n * hidden_);
  rmsNormRows(compute_, s.x.data(), L.preFeedforwardNorm.data(), n, hidden_, eps, s.h.data());
  denseMlp(L, s.h.data(), n, s.a.data(), s);
  if (L.moe) {
    rmsNormRows(compute_, s.a.data(), L.postFeedforwardNorm1.data(), n, hidden_, eps, s.a.data());
    experts(L, n, s);  // writes s.m
    rmsNormRows(compute_, s.m.data(), L.postFeedforwardNorm2.data(), n, hidden_, eps, s.m.data());
    addInto(compute_, s.a.data(), s.m.data(), n * hidden_);
  }
  rmsNormRows(compute_, s.a.data(), L.postFeedforwardNorm.data(), n, hidden_, eps, s.a.data());
  addInto(compute_, s.x.data(), s.a.data(), n * hidden_);
}

// Routes each token (on the residual after attention) to its top-k experts
// and writes Σ w_k · expert_k(RMSNorm(x, pre_feedforward_layernorm_2)) to s.m.
// Tokens are grouped by expert so each expert's weights are read once.
void Gemma4Model::experts(const Gemma4Layer& L, int64_t n, Scratch& s) const {
  const float eps = static_cast<float>(text().rmsNormEps);
  const int64_t numExperts = text().numExperts;
  const auto topK = static_cast<size_t>(text().topKExperts);
  // Router scores: (RMSNorm(x) · scale · H^-½) · W_routerᵀ.
  ensure(s.small, n * std::max<int64_t>(numExperts, perLayerWidth_));
  // routerScale already contains H^-0.5, so this one norm call applies every factor of the formula
  // above.
  rmsNormRows(compute_, s.x.data(), L.routerScale.data(), n, hidden_, eps, s.h.data());
  matmul(compute_, L.router, s.h.data(), s.small.data(), n);

  auto& routed = s.routed;
  routed.resize(static_cast<size_t>(numExperts));
  // Old routes must go, or tokens of the previous call would be counted again; clear() keeps the
  // capacity for reuse.
  for (auto& rows : routed) rows.clear();
  auto& order = s.order;
  order.resize(static_cast<size_t>(numExperts));
  auto& weights = s.routeWeights;
  weights.resize(topK);
  for (int64_t t = 0; t < n; ++t) {
    const float* scores = s.small.data() + t * numExperts;
    std::iota(order.begin(), order.end(), 0);
    // Only the first top-k places are sorted. Ties go to the lower expert number, which keeps
    // routing repeatable: scores 1, 3, 3, 0 with top-k 2 select experts 1 and 2.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(topK), order.end(),
                      [&](int64_t a, int64_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
    // Softmax over the selected scores (= full softmax renormalised over them).
    const float best = scores[order[0]];
    float total = 0.0f;
    for (size_t k = 0; k < topK; ++k) total += weights[k] = std::exp(scores[order[k]] - best);
    for (size_t k = 0; k < topK; ++k) {
      const int64_t e = order[k];
      // The expert's own scale is applied after the softmax, so a token's final weights need not
      // add up to 1.
      routed[static_cast<size_t>(e)].emplace_back(t, weights[k] / total * L.perExpertScale[static_cast<size_t>(e)]);
    }
  }

  rmsNormRows(compute_, s.x.data(), L.preFeedforwardNorm2.data(), n, hidden_, eps, s.h.data());
  // The expert outputs are accumulated with axpy, so the sum has to start from zero.
  std::fill_n(s.m.data(), n * hidden_, 0.0f);
  const int64_t width = L.expertWidth;
  for (int64_t e = 0; e < numExperts; ++e) {
    const auto& rows = routed[static_cast<size_t>(e)];
    if (rows.empty()) continue;
    const auto count = static_cast<int64_t>(rows.size());
    ensure(s.expertIn, count * hidden_);
    ensure(s.expertOut, count * hidden_);
    ensure(s.gate, count * width);
    ensure(s.up, count * width);
    // Gathers the expert's tokens into consecutive rows so that one matmul handles them together;
    // the axpy loop below scatters the results back by token number.
    for (int64_t r = 0; r < count; ++r)
      std::copy_n(s.h.data() + rows[static_cast<size_t>(r)].first * hidden_, hidden_, s.expertIn.data() + r * hidden_);
    // Selects the expert's rows in the stacked matrix: with width 512, expert 3 uses rows 1536 to
    // 2047.
    matmul(compute_, L.expertGate.rowRange(e * width, width), s.expertIn.data(), s.gate.data(), count);
    matmul(compute_, L.expertUp.rowRange(e * width, width), s.expertIn.data(), s.up.data(), count);
    geluTanhMul(compute_, s.gate.data(), s.up.data(), count * width);
    matmul(compute_, L.expertDown.rowRange(e * hidden_, hidden_), s.gate.data(), s.expertOut.data(), count);
    for (int64_t r = 0; r < count; ++r) {
      const auto& [token, weight] = rows[static_cast<size_t>(r)];
      axpy(weight, s.expertOut.data() + r * hidden_, s.m.data() + token * hidden_, hidden_);
    }
  }
}

// x += RMSNorm(W_proj · (gelu_tanh(W_gate · x) * pl[layer]), post_per_layer_input_norm).
void Gemma4Model::perLayerBlock(const Gemma4Layer& L, int index, int64_t n, Scratch& s) const {
  const float eps = static_cast<float>(text().rmsNormEps);
  const int64_t width = text().numHiddenLayers * perLayerWidth_;
  ensure(s.small, n * perLayerWidth_);
  matmul(compute_, L.perLayerGate, s.x.data(), s.small.data(), n);
  forRows(compute_, n, perLayerWidth_, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      float* g = s.small.data() + t * perLayerWidth_;
      // The row stride covers all layers, whichever layer is running. With 4 layers of width 8,
      // token 1 in layer 2 starts at 32 + 16 = 48.
      const float* pl = s.perLayer.data() + t * width + static_cast<int64_t>(index) * perLayerWidth_;
      geluTanhMul(g, pl, perLayerWidth_);
    }
  });
  matmul(compute_, L.perLayerProjection, s.small.data(), s.a.data(), n);
  rmsNormRows(compute_, s.a.data(), L.postPerLayerNorm.data(), n, hidden_, eps, s.a.data());
  addInto(compute_, s.x.data(), s.a.data(), n * hidden_);
}

// Logits of the last of the `n` positions the residual stream holds, or of
// all of them for LogitRows::All.
void Gemma4Model::outputLogits(int64_t n, LogitRows which, Scratch& s, std::vector<float>& logits) const {
  if (which == LogitRows::None) {
    logits.clear();
    return;
  }
  const int64_t rows = which == LogitRows::All ? n : 1;
  // Skips to the last row when the stream still holds the whole chunk, as when no layer shares
  // keys: n = 5 and one wanted row start at row 4. After keepLastPosition n is 1 and the offset is
  // 0.
  const float* first = s.x.data() + (n - rows) * hidden_;
  rmsNormRows(compute_, first, finalNorm_.data(), rows, hidden_, static_cast<float>(text().rmsNormEps), s.h.data());
  logits.resize(static_cast<size_t>(rows * embed_.rows));
  matmul(compute_, embed_, s.h.data(), logits.data(), rows);
  // A cap of zero or less leaves the logits as they are.
  if (text().finalLogitSoftcapping > 0)
    softcap(logits.data(), rows * embed_.rows, static_cast<float>(text().finalLogitSoftcapping));
}

}  // namespace sorvan::runtime
