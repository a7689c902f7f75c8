#include "runtime/safetensors.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "runtime/runtime_error.h"

namespace sorvan::runtime {
namespace {

[[noreturn]] void damaged(const std::string& file, const std::string& detail) {
  throw ModelFileError("The model file " + file + " is damaged: " + detail + ".");
}

// Reads one tensor entry of the header and checks it against the data buffer.
TensorView parseEntry(simdjson::dom::element entry, const std::string& file,
                      const std::byte* data, uint64_t dataSize, uint64_t& begin) {
  simdjson::dom::object fields;
  if (entry.get(fields)) damaged(file, "a tensor entry is not an object");
  std::string_view dtypeText;
  simdjson::dom::array shape, offsets;
  if (fields["dtype"].get(dtypeText) || fields["shape"].get(shape) ||
      fields["data_offsets"].get(offsets)) {
    damaged(file, "a tensor entry lacks its type, shape or offsets");
  }
  TensorView view;
  if (!parseDType(dtypeText, view.dtype)) {
    throw ModelFileError("The model file " + file + " uses the unsupported element type " +
                         std::string(dtypeText.substr(0, 16)) + ".");
  }
  if (shape.size() > kMaxTensorRank) damaged(file, "a tensor has too many dimensions");
  uint64_t elements = 1;
  for (simdjson::dom::element d : shape) {
    uint64_t extent;
    if (d.get(extent) || extent > (uint64_t{1} << 48)) damaged(file, "a tensor shape is invalid");
    if (extent != 0 && elements > UINT64_MAX / extent) damaged(file, "a tensor shape is too large");
    elements *= extent;
    view.dims[view.rank++] = static_cast<int64_t>(extent);
  }
  uint64_t end;
  if (offsets.size() != 2 || offsets.at(0).get(begin) || offsets.at(1).get(end)) {
    damaged(file, "a tensor has invalid data offsets");
  }
  if (begin > end || end > dataSize) damaged(file, "a tensor lies outside the file");
  const uint64_t elementSize = dtypeSize(view.dtype);
  if (elements > UINT64_MAX / elementSize || elements * elementSize != end - begin) {
    damaged(file, "a tensor's size does not match its shape");
  }
  view.data = data + begin;
  view.byteSize = static_cast<size_t>(end - begin);
  return view;
}

// An index names every tensor once; real ones are well under a megabyte.
constexpr uintmax_t kMaxIndexBytes = 64u << 20;

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& path)
    : mapped_(std::make_unique<MappedFile>(path)) {
  parse(mapped_->data(), mapped_->size(), path.filename().string());
}

std::unique_ptr<SafetensorsFile> SafetensorsFile::fromBuffer(const std::byte* bytes, size_t size,
                                                             const std::string& displayName) {
  std::unique_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->parse(bytes, size, displayName);
  return file;
}

const TensorView* SafetensorsFile::find(const std::string& name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

void SafetensorsFile::parse(const std::byte* bytes, size_t size, const std::string& file) {
  if (size < 8) damaged(file, "it is too short");
  uint64_t headerSize = 0;
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | static_cast<uint8_t>(bytes[i]);
  if (headerSize > size - 8 || headerSize > kMaxSafetensorsHeaderBytes) {
    damaged(file, "its header length is invalid");
  }
  if (headerSize == 0 || static_cast<char>(bytes[8]) != '{') damaged(file, "its header is not JSON");
  const simdjson::padded_string json(reinterpret_cast<const char*>(bytes + 8),
                                     static_cast<size_t>(headerSize));
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(json).get(root)) damaged(file, "its header is not valid JSON");

  const std::byte* data = bytes + 8 + headerSize;
  const uint64_t dataSize = size - 8 - headerSize;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // (begin, end) per tensor
  for (auto field : root) {
    const std::string key(field.key);
    if (key == "__metadata__") {
      simdjson::dom::object meta;
      if (field.value.get(meta)) damaged(file, "its metadata is not an object");
      for (auto item : meta) {
        std::string_view value;
        if (item.value.get(value)) damaged(file, "its metadata holds a non-text value");
        metadata_[std::string(item.key)] = std::string(value);
      }
      continue;
    }
    uint64_t begin = 0;
    const TensorView view = parseEntry(field.value, file, data, dataSize, begin);
    if (!tensors_.emplace(key, view).second) damaged(file, "a tensor name appears twice");
    spans.emplace_back(begin, begin + view.byteSize);
  }
  // The tensors must tile the data buffer exactly.
  std::sort(spans.begin(), spans.end());
  uint64_t cursor = 0;
  for (const auto& [begin, end] : spans) {
    if (begin != cursor) damaged(file, "its tensors overlap or leave gaps");
    cursor = end;
  }
  if (cursor != dataSize) damaged(file, "its data does not match its header");
}

TensorSet::TensorSet(const std::filesystem::path& folder) {
  const auto indexPath = folder / "model.safetensors.index.json";
  std::error_code error;
  if (std::filesystem::exists(indexPath, error)) {
    simdjson::dom::parser parser;
    simdjson::padded_string json;
    const auto size = std::filesystem::file_size(indexPath, error);
    if (error || size > kMaxIndexBytes) throw ModelFileError("The model index file is too large.");
    if (simdjson::padded_string::load(indexPath.string()).get(json)) {
      throw ModelFileError("The model index file could not be read.");
    }
    simdjson::dom::object weightMap;
    if (parser.parse(json)["weight_map"].get(weightMap)) {
      throw ModelFileError("The model index file is damaged.");
    }
    std::map<std::string, std::string> wanted;  // tensor -> shard
    std::set<std::string> shards;
    for (auto item : weightMap) {
      std::string_view shard;
      if (item.value.get(shard)) throw ModelFileError("The model index file is damaged.");
      // Shard names are plain file names inside the folder, never paths.
      if (shard.empty() || shard.find('/') != std::string_view::npos || shard == "." ||
          shard == ".." || shard.find('\0') != std::string_view::npos) {
        throw ModelFileError("The model index file names an invalid weight file.");
      }
      wanted[std::string(item.key)] = std::string(shard);
      shards.insert(std::string(shard));
    }
    for (const auto& shard : shards) addFile(folder / shard);
    for (const auto& [tensor, shard] : wanted) {
      if (!contains(tensor)) {
        throw ModelFileError("The model weight file " + shard + " lacks a tensor its index lists.");
      }
    }
  } else {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().extension() == ".safetensors") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    for (const auto& path : found) addFile(path);
  }
  if (files_.empty()) throw ModelFileError("The model folder holds no weight files.");
}

void TensorSet::addFile(const std::filesystem::path& path) {
  files_.push_back(std::make_unique<SafetensorsFile>(path));
  for (const auto& [name, view] : files_.back()->tensors()) {
    if (!index_.emplace(name, &view).second) {
      throw ModelFileError("The model weight files hold the tensor " + name.substr(0, 120) +
                           " twice.");
    }
  }
}

const TensorView* TensorSet::find(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<std::string> TensorSet::names() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (const auto& entry : index_) out.push_back(entry.first);
  return out;
}

size_t TensorSet::totalBytes() const {
  size_t total = 0;
  for (const auto& entry : index_) total += entry.second->byteSize;
  return total;
}

}  // namespace sorvan::runtime
