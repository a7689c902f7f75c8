// The caches a model keeps from its last generation, so that the next request
// that opens with the same tokens (a chat's follow-up after the same system
// prompt and earlier turns, the next chunk of a book after the same
// instructions) prefills only what differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/kv_cache.h"

namespace sorvan::runtime {

class TokenModel;

// What is kept: the token sequence of the last generation (its prompt and the
// generated tokens that were run), its caches at the end, and snapshots of
// its caches at a few earlier positions. A sliding layer holds only its last
// window, so the end state can continue only near its end; a snapshot keeps
// the window before its position (sharing blocks with the other caches), so
// a request can continue from there. Every snapshot's position is within the
// kept sequence and it holds exactly that sequence's first tokens.
// Thread contract: one request at a time (the model's own contract).
class PromptCache {
 public:
  // Snapshots kept at most (each costs about one window of every sliding
  // layer and one block of every full layer).
  static constexpr std::size_t kMaxSnapshots = 4;

  // Caches holding exactly the first `position` tokens of a prompt.
  struct Start {
    KVCache cache;
    std::int64_t position = 0;
  };

  // The number of leading tokens `tokens` shares with the kept sequence.
  std::int64_t sharedPrefix(std::span<const int32_t> tokens) const;

  // Caches to prefill `tokens` from: the kept state restored at the largest
  // position up to sharedPrefix(tokens) that can be restored exactly, and
  // never past the prompt's last token (whose logits must be computed);
  // fresh caches of `model` when nothing can be restored (also when what is
  // kept came from another model). The kept state is
  // not changed: the returned caches share its blocks but never write them.
  // Throws std::bad_alloc.
  Start resume(const TokenModel& model, std::span<const int32_t> tokens) const;

  // Replaces what is kept with the caches `cache` of `sequence` (every layer
  // must hold exactly its tokens, else nothing is kept), keeping
  // the snapshots made for it and those of the old state that lie within the
  // first `shared` tokens (sharedPrefix of the new sequence, so they hold its
  // tokens too); over kMaxSnapshots, those closest after another go first.
  // `model` is the model that made them.
  void keep(const TokenModel& model, std::vector<int32_t> sequence, KVCache cache, std::int64_t shared,
            std::vector<KVCache> snapshots) noexcept;

  // Forgets everything.
  void clear() noexcept;

  bool empty() const { return sequence_.empty(); }
  const std::vector<int32_t>& sequence() const { return sequence_; }
  // Positions of the snapshots, ascending.
  std::vector<std::int64_t> snapshotPositions() const;
  // Bytes of cache blocks kept, each shared block counted once.
  std::int64_t bytes() const;

 private:
  void keepWhole(std::vector<int32_t> sequence, KVCache cache, std::int64_t shared, std::vector<KVCache> snapshots);

  const TokenModel* model_ = nullptr;
  std::vector<int32_t> sequence_;
  KVCache live_;
  std::vector<KVCache> snapshots_;  // ascending positions (lengths)
};

}  // namespace sorvan::runtime
