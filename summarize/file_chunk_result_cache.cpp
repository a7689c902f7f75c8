#include "summarize/file_chunk_result_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// How old a temporary file must be before opening the cache removes it: a
// write finishes within seconds, so an older one was left by a killed process.
constexpr auto kStaleTemporaryAge = std::chrono::minutes(1);

// True for the names replaceAtomically() gives its temporary files:
// "." + key + ".md." + six characters from mkstemp.
bool isTemporaryName(const std::string& name) {
  constexpr std::size_t kKeyLength = 64, kSuffixLength = 6;
  if (name.size() != 1 + kKeyLength + 4 + kSuffixLength || name[0] != '.') return false;
  return ChunkCacheKey::isWellFormed(name.substr(1, kKeyLength)) &&
         name.compare(1 + kKeyLength, 4, ".md.") == 0;
}

// Removes the temporary files older than kStaleTemporaryAge; failures are ignored.
void removeStaleTemporaryFiles(const fs::path& directory) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - kStaleTemporaryAge;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileError;
    if (!isTemporaryName(it->path().filename().string()) || !it->is_regular_file(fileError)) continue;
    const auto written = it->last_write_time(fileError);
    if (!fileError && written < cutoff) fs::remove(it->path(), fileError);
  }
}

}  // namespace

FileChunkResultCache::FileChunkResultCache(std::optional<fs::path> directory)
    : directory_(directory ? std::move(*directory) : defaultDirectory()) {
  try {
    removeStaleTemporaryFiles(directory_);
  } catch (...) {
    // An unreadable folder keeps its files; the cache works as before.
  }
}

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
