// Limits that keep a hostile or damaged file from taking unbounded time or
// memory during an import. Each is far above what a real book needs, so no
// real book meets them; passing one ends the import with a sentence naming it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "import/html_block.h"

namespace sorvan {

// Largest MOBI file read (the whole file is held in memory).
inline constexpr std::uint64_t kMaxMobiFileBytes = 256ull << 20;

// Caps on what one import may produce, counted while the text is decoded.
struct DocumentLimits {
  std::int64_t maxCharacters = 64'000'000;  // Unicode code points of all text
  std::int64_t maxChapters = 10'000;
  // Headings and paragraphs as the reader finds them. Each costs memory and
  // work of its own, whatever its length, so a flood of one-letter
  // paragraphs is bounded here rather than by the characters.
  std::int64_t maxParagraphs = 1'000'000;
};

// "256 MB" or "64 KB" when that unit divides the size exactly (kilobytes
// only below a megabyte), else the bytes: "64,000,000 bytes".
std::string byteSizeText(std::uint64_t bytes);
// Digits grouped by thousands: "64,000,000".
std::string groupedNumber(std::int64_t value);

// Refuses, with ImportError::fileUnreadable, a path that names a folder, a
// named pipe, a device or a socket (symbolic links followed), without
// opening it: reading such a path can block forever or never end. A path
// that does not exist passes, so that the reader reports it as before.
void requireRegularFile(const std::filesystem::path& path);
// The same refusal for the mode of a file already open (from fstat).
void requireRegularMode(unsigned mode);

// Counts the text, paragraphs and chapters of one import as a reader
// produces them and throws ImportError::malformedDocument as soon as one
// passes its limit. Carries the import's stop token, so that the loops that
// count also notice a cancel. One per import; not shared between threads.
class DocumentBudget {
 public:
  explicit DocumentBudget(DocumentLimits limits = {}, std::stop_token stop = {})
      : limits_(limits), stop_(std::move(stop)) {}

  // Counts the code points of `utf8`.
  void addText(std::string_view utf8);
  void addChapter();
  // Counts `count` paragraphs (headings included).
  void addParagraphs(std::int64_t count);
  // Counts each block as a paragraph and its text; then checks the stop token.
  void addBlocks(const std::vector<HTMLBlock>& blocks);
  // Throws the paragraph refusal when `pending` more paragraphs, not yet
  // counted, would pass the limit, and Cancelled when a stop is requested:
  // the check for a loop that gathers paragraphs before they are counted.
  void checkPending(std::int64_t pending) const;
  // Throws Cancelled when a stop is requested.
  void throwIfStopped() const;

  std::int64_t characters() const { return characters_; }
  std::int64_t chapters() const { return chapters_; }
  std::int64_t paragraphs() const { return paragraphs_; }
  const DocumentLimits& limits() const { return limits_; }
  const std::stop_token& stopToken() const { return stop_; }

 private:
  [[noreturn]] void throwTooManyParagraphs() const;

  DocumentLimits limits_;
  std::stop_token stop_;
  std::int64_t characters_ = 0;
  std::int64_t chapters_ = 0;
  std::int64_t paragraphs_ = 0;
};

}  // namespace sorvan
