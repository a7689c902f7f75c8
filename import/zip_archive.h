// Read-only access to the entries of a ZIP archive (the container of EPUB
// books), with size caps against archives that expand without bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace sorvan {

// A failure of the archive reader: the archive cannot be opened, or an entry
// cannot be extracted (damaged data, CRC mismatch, encryption). what() is a
// full sentence; reason() is the reader's own short description.
class ZipError : public UserFacingError {
 public:
  ZipError(const std::string& sentence, std::string reason)
      : UserFacingError(sentence), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Caps on extracted bytes, checked against declared sizes and while reading.
struct ZipLimits {
  std::uint64_t maxEntryBytes = 32ull << 20;   // one extracted entry
  std::uint64_t maxTotalBytes = 256ull << 20;  // all entries read from one archive
};

// One archive opened for reading. One operation at a time (not thread-safe);
// the file stays open until the object is destroyed.
class ZipArchive {
 public:
  using Limits = ZipLimits;

  // Throws ZipError when the file is missing or is not a readable archive.
  // `stop` is checked before each chunk that read() extracts.
  explicit ZipArchive(const std::filesystem::path& path, Limits limits = Limits(), std::stop_token stop = {});
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // The index of the entry with exactly this name (case-sensitive); absent
  // when there is none or the name holds a NUL.
  std::optional<std::uint64_t> locate(std::string_view name) const;

  // The whole content of an entry, read in 16 KiB chunks with its CRC-32
  // checked. Throws ZipError when extraction fails, and
  // ImportError::malformedDocument when the entry or the total read from
  // this archive would pass its cap (each with its own sentence), and
  // Cancelled once a stop is requested.
  std::string read(std::uint64_t index);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvan
