// The files and folders of one repository's folder in the model cache, reached
// without ever following a symbolic link the hub client did not make. The only
// links the client makes are those of a snapshot to its blobs; a link found
// anywhere the client writes (a folder, a partial file, a ref, a snapshot's
// marker) is refused. The repository folder itself may be a link the user made.
// Thread-safe (no state beyond the folder's path).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sorvan::hub {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

class RepositoryFolder {
 public:
  explicit RepositoryFolder(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Makes the repository folder and each missing folder of `relative` below
  // it, and returns the full path. Throws HubError when a part is a symbolic
  // link or not a folder, or cannot be made.
  std::filesystem::path makeFolders(const std::filesystem::path& relative) const;

  // Opens `relative` for writing, created when missing and left as it is
  // otherwise (the caller truncates or appends). Throws HubError when it is a
  // symbolic link or cannot be opened.
  UniqueFile openForWriting(const std::filesystem::path& relative) const;

  // Creates `relative` when missing, never through a link; throws HubError.
  void touch(const std::filesystem::path& relative) const;

  // Replaces the contents of `relative` with `text`, never through a link; throws HubError.
  void writeText(const std::filesystem::path& relative, const std::string& text) const;

  // The first line of `relative` (at most 1 KiB read); absent when it is
  // missing or unreadable. Throws HubError when it is a symbolic link.
  std::optional<std::string> readFirstLine(const std::filesystem::path& relative) const;

  // The size of `relative` when it is a regular file (not a link); absent otherwise.
  std::optional<std::int64_t> regularFileSize(const std::filesystem::path& relative) const;

  // True when `relative` is a real folder (not a link).
  bool isRealFolder(const std::filesystem::path& relative) const;

 private:
  [[noreturn]] void throwLinkFound(const std::filesystem::path& relative) const;
  int openNoFollow(const std::filesystem::path& relative, int flags) const;

  std::filesystem::path root_;
};

// Writes a finished model file out to disk and drops it from the page cache.
// Pages that writes filled stay small (4 KiB) in the cache, and a mapping
// of the file stays in 4 KiB pages while they are cached: the runtime then
// misses the TLB every 4 KiB of the weights it streams for each token
// (decoding ran about a tenth slower, on some virtual machines with periodic
// stalls besides). Read back from disk the file comes in large folios that
// are mapped as 2 MiB pages. Files under 2 MiB have no large page to gain.
// Only a hint: a failure changes nothing.
void dropFromPageCache(const std::filesystem::path& file);

}  // namespace sorvan::hub
