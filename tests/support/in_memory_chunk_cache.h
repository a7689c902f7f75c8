// An in-memory chunk-result cache for tests: keeps answers in a map and
// records every read and write so tests can tell cache hits from model calls.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "summarize/chunk_result_cache.h"

namespace sorvan::testing {

// Thread-safe. Never fails, like every ChunkResultCache.
class InMemoryChunkCache final : public ChunkResultCache {
 public:
  std::optional<std::string> read(const std::string& key) override;
  void write(const std::string& text, const std::string& key) override;

  // Stores an answer without recording a write (to prepare a test).
  void seed(const std::string& key, const std::string& text);
  // The stored entries by key.
  std::map<std::string, std::string> entries() const;
  // The keys passed to read() and to write(), in call order.
  std::vector<std::string> readKeys() const;
  std::vector<std::string> writtenKeys() const;
  // How many reads found an entry.
  int hitCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::vector<std::string> reads_, writes_;
  int hits_ = 0;
};

}  // namespace sorvan::testing
