// Reader of safetensors weight files, single or sharded, over memory maps.
//
// Byte layout accepted:
//   u64 little-endian N | N bytes UTF-8 JSON header | data buffer
// The header is an object {name: {"dtype": "BF16", "shape": [..],
// "data_offsets": [begin, end]}, ..., "__metadata__": {string: string}}.
// Offsets are relative to the data buffer (file offset 8 + N), end exclusive.
// The tensors must tile the buffer exactly: no overlap, no gap, nothing after
// the last tensor. Every size is checked against the file before use, so a
// damaged or hostile file fails with ModelFileError and is never read out of
// bounds. Tensor data stays in the mapping; nothing is copied.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/mapped_file.h"
#include "runtime/tensor.h"

namespace sorvan::runtime {

// Largest JSON header accepted, as in the reference implementation.
inline constexpr size_t kMaxSafetensorsHeaderBytes = 100'000'000;

// One mapped safetensors file. Immutable after construction; thread-safe to
// read. Views handed out stay valid while the object lives.
class SafetensorsFile {
 public:
  // Maps and validates `path`. Throws ModelFileError on any defect.
  explicit SafetensorsFile(const std::filesystem::path& path);

  // Validates an in-memory image (used for tests and fuzzing); `bytes` must
  // outlive the object. Throws ModelFileError on any defect.
  static std::unique_ptr<SafetensorsFile> fromBuffer(const std::byte* bytes, size_t size,
                                                     const std::string& displayName);

  const std::map<std::string, TensorView>& tensors() const { return tensors_; }
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  // nullptr when absent.
  const TensorView* find(const std::string& name) const;

 private:
  SafetensorsFile() = default;
  void parse(const std::byte* bytes, size_t size, const std::string& displayName);

  std::unique_ptr<MappedFile> mapped_;
  std::map<std::string, TensorView> tensors_;
  std::map<std::string, std::string> metadata_;
};

// The weights of a model folder: either model.safetensors.index.json with its
// shards, or every *.safetensors file in the folder when there is no index.
// Immutable after construction; thread-safe to read.
class TensorSet {
 public:
  // Throws ModelFileError when the folder has no weights, the index is
  // damaged or names a missing shard or tensor, a shard is damaged, or two
  // files hold the same tensor name.
  explicit TensorSet(const std::filesystem::path& folder);

  // nullptr when absent.
  const TensorView* find(const std::string& name) const;
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  // Every tensor name, sorted.
  std::vector<std::string> names() const;
  size_t fileCount() const { return files_.size(); }
  // Sum of the tensor data bytes.
  size_t totalBytes() const;

 private:
  void addFile(const std::filesystem::path& path);
  std::vector<std::unique_ptr<SafetensorsFile>> files_;
  std::map<std::string, const TensorView*> index_;
};

}  // namespace sorvan::runtime
