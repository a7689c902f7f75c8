// The on-disk chunk-result cache: one UTF-8 text file per chunk answer, named
// after the key, in "Sorvan/ChunkCache" below the per-user data folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "summarize/chunk_result_cache.h"

namespace sorvan {

// Thread-safe: operations run one at a time under an internal mutex (each is a
// short, synchronous file operation). Entries never expire; the folder only
// shrinks through clear(). Two processes sharing the folder are coordinated
// only by the atomic replacement of each file.
//
// A key that is not 64 lower-case hexadecimal digits never reaches the file
// system: reading it is a miss and writing it stores nothing.
class FileChunkResultCache final : public ChunkResultCache {
 public:
  // Caches in `directory`, or in defaultDirectory() when none is given. The
  // folder is not created here. Temporary files older than a minute, left by
  // a process killed mid-write, are removed; younger ones may belong to a
  // write still under way in another process and are kept.
  explicit FileChunkResultCache(std::optional<std::filesystem::path> directory = std::nullopt);

  // $XDG_DATA_HOME/Sorvan/ChunkCache ($XDG_DATA_HOME defaulting to
  // ~/.local/share).
  static std::filesystem::path defaultDirectory();

  const std::filesystem::path& directory() const { return directory_; }

  // The contents of "<key>.md" in the folder; absent when the file is missing,
  // unreadable or not valid UTF-8. Never throws.
  std::optional<std::string> read(const std::string& key) override;

  // Creates the folder when missing, then replaces "<key>.md" atomically (a
  // temporary file in the same folder, flushed to disk, then renamed over the
  // entry), so a reader or a resumed run never sees a partly written answer.
  // Every failure is ignored. Never throws.
  void write(const std::string& text, const std::string& key) override;

  // Removes the folder with everything in it; failures are ignored. The next
  // write creates it again. Never throws.
  void clear();

 private:
  std::filesystem::path entryPath(const std::string& key) const;

  std::filesystem::path directory_;
  std::mutex mutex_;
};

}  // namespace sorvan
