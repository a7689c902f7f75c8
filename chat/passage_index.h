// The passage index of one book: the book cut into passages of a few whole
// paragraphs that never cross a chapter, ranked with BM25 for the book chat.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "chat/bm25_index.h"
#include "library/chat_turn.h"
#include "library/imported_document.h"

namespace sorvan {

// Thread contract: immutable after construction; any thread may read it and
// copies share their data.
class PassageIndex {
 public:
  // An index of no passages.
  PassageIndex();
  // Packs each chapter's paragraphs into passages of about `targetWords`
  // words (words are the non-empty pieces between plain spaces; a passage
  // closes at targetWords or more, and before a paragraph that would take it
  // past twice that). Never fails.
  PassageIndex(const ImportedDocument& document, std::int64_t targetWords);

  // The passages that best match the query: at most `limit` ranked passages,
  // restricted to the chapter at position `chapter` when one is given (the
  // whole chapter in reading order when none of its passages match). Without
  // neighbour expansion the result is in rank order; with it, each hit's
  // neighbours within its chapter are added and the result is in reading
  // order. Never fails.
  std::vector<Passage> search(std::string_view query, std::int64_t limit,
                              std::optional<std::int64_t> chapter, bool expandNeighbors) const;

  // Every passage of the book, in reading order.
  const std::vector<Passage>& passages() const;
  // For each passage, the position of its chapter in the document (from 0).
  const std::vector<std::int64_t>& chapterIndices() const;
  // BM25 over the passages' texts, in the same order.
  const BM25Index& index() const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace sorvan
