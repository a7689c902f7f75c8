// The Gemma 4 text model (E2B/E4B with per-layer embeddings and KV sharing,
// 12B/31B with keys-equal-values full layers, 26B-A4B with its mixture of
// experts): weights bound from a checkpoint and the float32 forward pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "runtime/checkpoint.h"
#include "runtime/generate.h"
#include "runtime/kernels.h"
#include "runtime/kv_cache.h"
#include "runtime/thread_pool.h"

namespace sorvan::runtime {

// Weights of one decoder layer (views into the checkpoint's memory maps;
// norm weights and scalars copied to float32). Shapes in comments use
// hd = this layer's head dim, nKV = its KV heads, I = its MLP width.
struct Gemma4Layer {
  bool full = false;     // full attention (else sliding window)
  bool kvShared = false;  // reads the cache of layer `kvSource`
  int kvSource = 0;
  int headDim = 0;
  int kvHeads = 0;
  bool kEqV = false;  // values come from the raw k projection
  WeightMatrix q;     // [nH*hd, H]
  WeightMatrix k, v;  // [nKV*hd, H]; absent on KV-shared layers, v absent when kEqV
  WeightMatrix o;     // [H, nH*hd]
  std::vector<float> qNorm, kNorm;  // [hd]
  std::vector<float> inputNorm, postAttentionNorm, preFeedforwardNorm, postFeedforwardNorm;  // [H]
  std::vector<float> ropeInverse;  // [hd/2]
  WeightMatrix gate, up;  // [I, H]
  WeightMatrix down;      // [H, I]
  // Mixture of experts (26B-A4B).
  bool moe = false;
  WeightMatrix router;               // [E, H]
  std::vector<float> routerScale;    // [H], already multiplied by H^-0.5
  std::vector<float> perExpertScale;  // [E]
  WeightMatrix expertGate, expertUp;  // [E*Imoe, H]
  WeightMatrix expertDown;            // [E*H, Imoe]
  int64_t expertWidth = 0;            // Imoe
  std::vector<float> preFeedforwardNorm2, postFeedforwardNorm1, postFeedforwardNorm2;  // [H]
  // Per-layer embeddings (E2B/E4B).
  WeightMatrix perLayerGate;        // [P, H]
  WeightMatrix perLayerProjection;  // [H, P]
  std::vector<float> postPerLayerNorm;  // [H]
  float layerScalar = 1.0f;
};

// A loaded model. Thread contract: forward passes one at a time (the caller
// serialises them); the object itself is immutable after construction.
class Gemma4Model : public TokenModel {
 public:
  // Binds every weight and checks its shape against the configuration.
  // Throws ModelFileError naming the first missing or misshapen tensor.
  Gemma4Model(std::shared_ptr<const Checkpoint> checkpoint, std::shared_ptr<ThreadPool> pool);

  // Opens `folder` (config.json, optional generation_config.json, weights).
  // Throws ModelFileError as Checkpoint and the constructor do.
  static std::unique_ptr<Gemma4Model> load(const std::filesystem::path& folder,
                                           std::shared_ptr<ThreadPool> pool);
  ~Gemma4Model() override;

  int32_t vocabSize() const override { return static_cast<int32_t>(embed_.rows); }
  int64_t maxPositions() const override { return text().maxPositionEmbeddings; }
  KVCache newCache() const override;
  // Layers from the first KV-shared one on write nothing to the caches, so
  // unless every position's logits are asked for they run for the last
  // position only (LogitRows::Last) or not at all (LogitRows::None).
  void forward(std::span<const int32_t> tokens, KVCache& cache, LogitRows rows,
               std::vector<float>& logits) override;

  const TextConfig& text() const { return checkpoint_->text(); }
  const Checkpoint& checkpoint() const { return *checkpoint_; }
  // Ids that end a generation: config.json's and generation_config.json's.
  std::vector<int32_t> eosTokenIds() const;
  // Weight bytes one decode step streams (every matrix once, the tied output
  // once, the experts a token actually uses: top-k of E).
  int64_t weightBytesPerToken() const;
  ThreadPool& pool() const { return *pool_; }
  // How the products of quantised weights treat their activations (see
  // Activations). Integer by default: within a tenth of the reference's own
  // native-precision error of its float32 run, with the same greedy
  // choices; Float32 reproduces the float32 run to about 1e-4. Call
  // between passes.
  void setActivations(Activations activations) { compute_.activations = activations; }
  Activations activations() const { return compute_.activations; }
  // The kernel path of the products (bestKernelPath() unless set; tests run
  // every path the processor has). Call between passes.
  void setKernelPath(KernelPath path) { compute_.path = path; }

 private:
  struct Scratch;
  void bindGlobals();
  Gemma4Layer bindLayer(int index) const;
  void embed(std::span<const int32_t> tokens, Scratch& s) const;
  // `lastOnlyFrom`: layers from this one on need their inputs at the last
  // position only (the other positions' entries are left unspecified).
  void perLayerInputs(std::span<const int32_t> tokens, int lastOnlyFrom, Scratch& s) const;
  void attention(const Gemma4Layer& layer, int index, int64_t n, int64_t firstPos, KVCache& cache,
                 Scratch& s) const;
  void denseMlp(const Gemma4Layer& layer, const float* in, int64_t n, float* out, Scratch& s) const;
  void feedForward(const Gemma4Layer& layer, int64_t n, Scratch& s) const;
  void experts(const Gemma4Layer& layer, int64_t n, Scratch& s) const;
  void perLayerBlock(const Gemma4Layer& layer, int index, int64_t n, Scratch& s) const;
  void keepLastPosition(int64_t n, Scratch& s) const;
  void outputLogits(int64_t n, LogitRows rows, Scratch& s, std::vector<float>& logits) const;

  std::shared_ptr<const Checkpoint> checkpoint_;
  std::shared_ptr<ThreadPool> pool_;
  ComputeContext compute_;
  int64_t hidden_ = 0;
  int numHeads_ = 0;
  int perLayerWidth_ = 0;  // P; 0 without per-layer embeddings
  float embedScale_ = 1.0f;
  WeightMatrix embed_;               // [V, H], also the tied output projection
  WeightMatrix embedPerLayer_;       // [Vpl, L*P]
  WeightMatrix perLayerModelProjection_;  // [L*P, H]
  std::vector<float> perLayerProjectionNorm_;  // [P]
  std::vector<float> finalNorm_;     // [H]
  std::vector<Gemma4Layer> layers_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace sorvan::runtime
