/*
 * Opens a ZIP file through libzip and extracts whole entries into memory under byte caps. locate()
 * turns a name into the index that read() takes, and read() pulls the entry chunk by chunk,
 * polling the stop token and charging each chunk against the caps before keeping it. The libzip
 * handle, the limits and the running total live in Impl and last as long as the archive object, so
 * earlier reads leave less room for later ones.
 */
#include "import/zip_archive.h"

#include <zip.h>

#include "core/errors.h"
#include "core/import_error.h"
#include "import/import_limits.h"

namespace sorvan {

namespace {

constexpr std::size_t kChunkBytes = 16384;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The message belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string openFailureReason(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string reason = zip_error_strerror(&error);
  zip_error_fini(&error);
  return reason;
}

[[noreturn]] void throwExtractionError(const std::string& name, const std::string& reason) {
  throw ZipError("The archive entry \"" + name + "\" could not be extracted: " + reason + ".",
                 reason);
}

[[noreturn]] void throwTooLarge() {
  throw ImportError::malformedDocument("archive entry too large");
}

[[noreturn]] void throwArchiveTooLarge(std::uint64_t maxTotalBytes) {
  throw ImportError::malformedDocument("the archive's entries together are larger than the limit of " +
                                       byteSizeText(maxTotalBytes));
}

}  // namespace

struct ZipArchive::Impl {
  std::unique_ptr<zip_t, ArchiveCloser> archive;
  Limits limits;
  std::stop_token stop;
  // Grows across read() calls and is not reset, so an entry read twice counts twice; eight full 32
  // MiB entries use up the default 256 MiB.
  std::uint64_t totalRead = 0;

  std::string nameOf(std::uint64_t index) const {
    const char* name = zip_get_name(archive.get(), index, 0);
    return name != nullptr ? name : "#" + std::to_string(index);
  }

  // Counts `bytes` more against both caps, throwing before they are passed.
  void charge(std::uint64_t entrySoFar, std::uint64_t bytes) {
    if (entrySoFar + bytes > limits.maxEntryBytes) throwTooLarge();
    if (totalRead + bytes > limits.maxTotalBytes) throwArchiveTooLarge(limits.maxTotalBytes);
    totalRead += bytes;
  }
};

ZipArchive::ZipArchive(const std::filesystem::path& path, Limits limits, std::stop_token stop)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->stop = std::move(stop);
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    std::string reason = openFailureReason(code);
    throw ZipError("The archive could not be opened: " + reason + ".", reason);
  }
  impl_->archive.reset(archive);
}

ZipArchive::~ZipArchive() = default;

std::optional<std::uint64_t> ZipArchive::locate(std::string_view name) const {
  // c_str() ends at the first NUL, so without this check "a\0b" would find the entry "a".
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  zip_int64_t index = zip_name_locate(impl_->archive.get(), std::string(name).c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

std::string ZipArchive::read(std::uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Rejects on the declared size before any extraction; a missing or understated size gets through
  // here and is caught by charge().
  if (zip_stat_index(impl_->archive.get(), index, 0, &stat) == 0 &&
      (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > impl_->limits.maxEntryBytes) {
    throwTooLarge();
  }
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(impl_->archive.get(), index, 0));
  if (!file) throwExtractionError(impl_->nameOf(index), zip_strerror(impl_->archive.get()));
  std::string content;
  char chunk[kChunkBytes];
  while (true) {
    if (impl_->stop.stop_requested()) throw Cancelled();
    zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
    if (n < 0) throwExtractionError(impl_->nameOf(index), zip_file_strerror(file.get()));
    if (n == 0) break;
    // content.size() is the entry's length so far, so the charge must come before the append.
    impl_->charge(content.size(), static_cast<std::uint64_t>(n));
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace sorvan
