// A read-only memory map of a whole file, the home of model weights.
#pragma once

#include <cstddef>
#include <filesystem>

namespace sorvan::runtime {

// Maps a file read-only and private. Move-only; the mapping lives until the
// object is destroyed. Reading is thread-safe.
class MappedFile {
 public:
  // Throws ModelFileError when the file cannot be opened or mapped.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void release() noexcept;
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace sorvan::runtime
