/*
 * Implements the limits of an import: the wording of sizes and numbers in refusals, the test that
 * a path or open file is a regular file, and the running counts of a budget. Counting methods add
 * first and compare afterwards, so a total equal to its limit passes and the next unit throws.
 * checkPending() makes the same comparison without changing a count.
 */
#include "import/import_limits.h"

#include <sys/stat.h>

#include "core/errors.h"
#include "core/import_error.h"

namespace sorvan {

// 65,536 gives "64 KB", but 1,572,864 (one and a half megabytes) gives "1,572,864 bytes". Zero
// divides evenly by every unit and is kept out of both, giving "0 bytes".
std::string byteSizeText(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes != 0 && bytes < (1ull << 20) && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KB";
  return groupedNumber(static_cast<std::int64_t>(bytes)) + (bytes == 1 ? " byte" : " bytes");
}

std::string groupedNumber(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  // Works from the right so that earlier insertions do not shift later ones: "64000000" becomes
  // "64000,000", then "64,000,000". The sign is added afterwards and so never counts as a digit.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return (value < 0 ? "-" : "") + digits;
}

void requireRegularFile(const std::filesystem::path& path) {
  struct stat info {};
  // A failing stat is ignored here; the later attempt to open the file reports the error.
  if (::stat(path.c_str(), &info) == 0) requireRegularMode(info.st_mode);
}

void requireRegularMode(unsigned mode) {
  if (S_ISREG(mode)) return;
  if (S_ISDIR(mode)) throw ImportError::fileUnreadable("it is a folder, not a file");
  if (S_ISFIFO(mode)) throw ImportError::fileUnreadable("it is a named pipe, not a file");
  if (S_ISSOCK(mode)) throw ImportError::fileUnreadable("it is a socket, not a file");
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    throw ImportError::fileUnreadable("it is a device, not a file");
  }
  throw ImportError::fileUnreadable("it is not a regular file");
}

void DocumentBudget::addText(std::string_view utf8) {
  std::int64_t codePoints = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per code point: the two
  // bytes C3 A9 count once.
  for (const char c : utf8) codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  characters_ += codePoints;
  if (characters_ > limits_.maxCharacters) {
    throw ImportError::malformedDocument("the text is longer than the limit of " +
                                         groupedNumber(limits_.maxCharacters) + " characters");
  }
}

void DocumentBudget::addChapter() {
  if (++chapters_ > limits_.maxChapters) {
    throw ImportError::malformedDocument("the book has more chapters than the limit of " +
                                         groupedNumber(limits_.maxChapters));
  }
}

void DocumentBudget::addParagraphs(std::int64_t count) {
  paragraphs_ += count;
  if (paragraphs_ > limits_.maxParagraphs) throwTooManyParagraphs();
}

void DocumentBudget::addBlocks(const std::vector<HTMLBlock>& blocks) {
  // The paragraph count comes first, so a flood of blocks is refused before their texts are
  // scanned.
  addParagraphs(static_cast<std::int64_t>(blocks.size()));
  for (const HTMLBlock& block : blocks) addText(block.text);
  throwIfStopped();
}

void DocumentBudget::checkPending(std::int64_t pending) const {
  if (paragraphs_ + pending > limits_.maxParagraphs) throwTooManyParagraphs();
  throwIfStopped();
}

void DocumentBudget::throwIfStopped() const {
  if (stop_.stop_requested()) throw Cancelled();
}

void DocumentBudget::throwTooManyParagraphs() const {
  throw ImportError::malformedDocument("the book has more paragraphs than the limit of " +
                                       groupedNumber(limits_.maxParagraphs));
}

}  // namespace sorvan
