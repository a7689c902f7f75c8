/*
 * Answers lookups from a map and logs the keys asked for and written, all under one mutex; the
 * getters return copies, so a caller can inspect them while other threads go on.
 */
#include "tests/support/in_memory_chunk_cache.h"

namespace sorvan::testing {

std::optional<std::string> InMemoryChunkCache::read(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so misses count as reads too.
  reads_.push_back(key);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  ++hits_;
  return it->second;
}

void InMemoryChunkCache::write(const std::string& text, const std::string& key) {
  std::lock_guard lock(mutex_);
  writes_.push_back(key);
  // A repeated key replaces the stored text but is logged again.
  entries_[key] = text;
}

void InMemoryChunkCache::seed(const std::string& key, const std::string& text) {
  std::lock_guard lock(mutex_);
  entries_[key] = text;
}

std::map<std::string, std::string> InMemoryChunkCache::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> InMemoryChunkCache::readKeys() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::vector<std::string> InMemoryChunkCache::writtenKeys() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int InMemoryChunkCache::hitCount() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

}  // namespace sorvan::testing
