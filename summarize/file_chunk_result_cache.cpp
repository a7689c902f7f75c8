#include "summarize/file_chunk_result_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "summarize/chunk_cache_key.h"

namespace sorvan {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes` to `fd`, retrying after interruptions and short writes.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces `target` with `bytes` through a temporary file in the same folder:
// a rename within one file system is atomic, and the flush before it keeps a
// crash from leaving an empty or partial entry behind the new name.
void replaceAtomically(const fs::path& target, const std::string& bytes) {
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return;
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(name.data(), target.c_str()) != 0) ::unlink(name.data());
}

}  // namespace

FileChunkResultCache::FileChunkResultCache(std::optional<fs::path> directory)
    : directory_(directory ? std::move(*directory) : defaultDirectory()) {}

fs::path FileChunkResultCache::defaultDirectory() {
  return paths::applicationSupportDirectory() / "Sorvan" / "ChunkCache";
}

fs::path FileChunkResultCache::entryPath(const std::string& key) const {
  return directory_ / (key + ".md");
}

std::optional<std::string> FileChunkResultCache::read(const std::string& key) {
  if (!ChunkCacheKey::isWellFormed(key)) return std::nullopt;
  std::lock_guard lock(mutex_);
  try {
    fs::path path = entryPath(key);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text::decodeUTF8(bytes);
  } catch (...) {
    return std::nullopt;
  }
}

void FileChunkResultCache::write(const std::string& text, const std::string& key) {
  if (!ChunkCacheKey::isWellFormed(key)) return;
  std::lock_guard lock(mutex_);
  try {
    std::error_code ec;
    fs::create_directories(directory_, ec);
    replaceAtomically(entryPath(key), text);
  } catch (...) {
    // A failed write is forgotten: the answer is asked for again next time.
  }
}

void FileChunkResultCache::clear() {
  std::lock_guard lock(mutex_);
  try {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  } catch (...) {
  }
}

}  // namespace sorvan
