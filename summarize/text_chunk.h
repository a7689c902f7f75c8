// One token-bounded piece of a chapter, the unit the pipeline summarises with
// one passage prompt and caches by content hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvan {

// A plain value, compared field by field.
struct TextChunk {
  // 0-based index of the chapter in the document (chapters without chunks leave gaps).
  int chapterIndex = 0;
  // The chapter's title; absent when the chapter has none.
  std::optional<std::string> chapterTitle;
  // 0-based position among the chunks of its chapter, and their number.
  int partIndex = 0;
  int partCount = 1;
  // The chunk's pieces joined by "\n\n".
  std::string text;
  // Sum of the token counts of its pieces, overlap pieces included.
  std::int64_t tokenCount = 0;
  // Lower-case hexadecimal SHA-256 of the UTF-8 bytes of `text` (64 digits).
  std::string contentHash;

  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

}  // namespace sorvan
