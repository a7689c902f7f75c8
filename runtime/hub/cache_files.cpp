/*
 * Creates, opens, reads and measures files below one repository root, using lstat and O_NOFOLLOW
 * so that a symbolic link in the checked place is seen as a link instead of being followed.
 * Writers share one open routine that leaves existing contents alone, and truncation is a separate
 * step. Failures to create or write throw HubError, while the queries report absence through their
 * return value. A separate helper evicts large finished files from the page cache.
 */
#include "runtime/hub/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/hub/hub_client.h"

namespace sorvan::hub {

namespace fs = std::filesystem;

void RepositoryFolder::throwLinkFound(const fs::path& relative) const {
  throw HubError("The model folder " + root_.string() + " holds a symbolic link at " + relative.string() +
                 " that downloads do not follow. Remove the link and try again.");
}

// The root may itself be a link, so it goes through calls that follow links; each part below it is
// inspected with lstat.
fs::path RepositoryFolder::makeFolders(const fs::path& relative) const {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (!fs::is_directory(root_, ec)) throw HubError("The model folder " + root_.string() + " could not be created.");
  fs::path current = root_, walked;
  for (const fs::path& part : relative) {
    current /= part;
    walked /= part;
    struct stat info {};
    // EEXIST is tolerated because another thread or process may create the folder between lstat
    // and mkdir. The second lstat then judges whatever is there now.
    if (::lstat(current.c_str(), &info) != 0 && errno == ENOENT && ::mkdir(current.c_str(), 0755) != 0 &&
        errno != EEXIST) {
      throw HubError("The model folder " + current.string() + " could not be created.");
    }
    if (::lstat(current.c_str(), &info) != 0) {
      throw HubError("The model folder " + current.string() + " could not be created.");
    }
    if (S_ISLNK(info.st_mode)) throwLinkFound(walked);
    if (!S_ISDIR(info.st_mode)) throw HubError("The model folder " + current.string() + " could not be created.");
  }
  return current;
}

int RepositoryFolder::openNoFollow(const fs::path& relative, int flags) const {
  const int fd = ::open((root_ / relative).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  // With O_NOFOLLOW, open reports ELOOP when the last component is a link. Other failures return a
  // negative descriptor for the caller to handle.
  if (fd < 0 && errno == ELOOP) throwLinkFound(relative);
  return fd;
}

UniqueFile RepositoryFolder::openForWriting(const fs::path& relative) const {
  const int fd = openNoFollow(relative, O_WRONLY | O_CREAT);
  // Unlike fopen, fdopen with "wb" does not truncate, so a partial file keeps its bytes. The
  // descriptor belongs to the stream once fdopen succeeds; until then it must be closed by hand.
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!file) {
    if (fd >= 0) ::close(fd);
    throw HubError("The model file " + (root_ / relative).string() + " could not be written to disk.");
  }
  return UniqueFile(file);
}

// The returned handle is a temporary, so the file is closed at once.
void RepositoryFolder::touch(const fs::path& relative) const { openForWriting(relative); }

void RepositoryFolder::writeText(const fs::path& relative, const std::string& text) const {
  UniqueFile file = openForWriting(relative);
  // Flushing here brings buffered write errors to light, since the closer ignores the result of
  // fclose.
  if (::ftruncate(::fileno(file.get()), 0) != 0 || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fflush(file.get()) != 0) {
    throw HubError("The model file " + (root_ / relative).string() + " could not be written to disk.");
  }
}

std::optional<std::string> RepositoryFolder::readFirstLine(const fs::path& relative) const {
  const int fd = openNoFollow(relative, O_RDONLY);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string text(buffer, static_cast<std::size_t>(n));
  // Without a newline, find gives npos and the whole text read is returned. An empty file gives an
  // empty string, not an absent value.
  return text.substr(0, text.find('\n'));
}

std::optional<std::int64_t> RepositoryFolder::regularFileSize(const fs::path& relative) const {
  struct stat info {};
  if (::lstat((root_ / relative).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

bool RepositoryFolder::isRealFolder(const fs::path& relative) const {
  struct stat info {};
  return ::lstat((root_ / relative).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void dropFromPageCache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // The threshold is 2 << 20 = 2,097,152 bytes. Data is synced first because POSIX_FADV_DONTNEED
  // leaves dirty pages in the cache; a length of 0 means through the end of the file.
  if (::fstat(fd, &info) == 0 && info.st_size >= (off_t{2} << 20) && ::fdatasync(fd) == 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  }
  ::close(fd);
}

}  // namespace sorvan::hub
