// A chunk-result cache in memory for benchmarks of the summarisation pipeline.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "summarize/chunk_result_cache.h"

namespace sorvan::bench {

class MapChunkCache final : public ChunkResultCache {
 public:
  std::optional<std::string> read(const std::string& key) override {
    auto it = entries.find(key);
    return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void write(const std::string& text, const std::string& key) override { entries[key] = text; }
  std::map<std::string, std::string> entries;
};

}  // namespace sorvan::bench
