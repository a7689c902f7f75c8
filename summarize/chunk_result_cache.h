// The interface through which the summarisation pipeline stores and finds the
// raw model answer of every chunk, so interrupted work resumes without asking
// the model again.
#pragma once

#include <optional>
#include <string>

namespace sorvan {

// A key-value store of chunk answers. Implementations are thread-safe and
// never fail: a failed read is a miss, a failed write is forgotten. Neither
// operation throws.
class ChunkResultCache {
 public:
  virtual ~ChunkResultCache() = default;

  // The answer stored under `key`, exactly as written; absent when none is
  // stored or it cannot be read.
  virtual std::optional<std::string> read(const std::string& key) = 0;

  // Stores `text` under `key`, replacing an earlier answer. Returns once the
  // answer is stored or the attempt has failed.
  virtual void write(const std::string& text, const std::string& key) = 0;
};

}  // namespace sorvan
