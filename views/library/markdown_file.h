// The exported Markdown file of a summary: its whole text, written as UTF-8
// without a byte-order mark.
#pragma once

#include <filesystem>
#include <string>

namespace sorvan {

// A plain value.
struct MarkdownFile {
  std::string text{};

  // The file's bytes as UTF-8, each invalid sequence replaced by U+FFFD; a
  // missing or unreadable file (or a folder) gives the empty text. Never fails.
  static MarkdownFile read(const std::filesystem::path& file);
  // Replaces `file` with `text` as UTF-8, all at once: through a temporary
  // file in the same folder, renamed over `file` when complete. Throws
  // UserFacingError, whose sentence names the file and the reason, when it
  // cannot be written; then neither a new file nor a part of one is left and
  // an earlier file stays as it was.
  void write(const std::filesystem::path& file) const;
};

}  // namespace sorvan
