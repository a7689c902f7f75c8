// Cuts the chapters of an extracted document into token-bounded chunks with a
// small overlap between neighbours, estimating the tokens of paragraph parts in
// proportion to their length so the tokenizer runs only once per paragraph.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/imported_document.h"
#include "summarize/text_chunk.h"

namespace sorvan {

// Token estimates for parts of a text whose tokens were counted as a whole.
// Characters are grapheme clusters. Pure; thread-safe; cannot fail.
namespace TokenEstimator {

// max(1, trunc(P * T / max(1, W))) in double precision, for a piece of P
// characters of a whole of W characters and T tokens.
std::int64_t estimate(std::int64_t pieceCharacters, std::int64_t wholeCharacters, std::int64_t wholeTokens);
// The same, counting the characters of `piece` and `whole`.
std::int64_t estimate(std::string_view piece, std::string_view whole, std::int64_t wholeTokens);
// A rough count of a text on its own: max(1, C / 4) for C characters.
std::int64_t estimate(std::string_view text);

}  // namespace TokenEstimator

// Pure computation over values; thread-safe; never fails. Preconditions the
// caller keeps: one list of paragraph token counts per chapter and a budget of
// at least 1 (a smaller budget is treated as 1; a missing list as no paragraphs).
namespace ChunkingEngine {

// A paragraph or part of one, with its (given or estimated) token count.
struct Piece {
  std::string text;
  std::int64_t tokenCount = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// The chunks of all chapters in chapter order and, within a chapter, in part
// order. A chunk holds at most budget + overlap tokens unless one piece alone is
// larger than the budget; neighbours of one chapter share up to `overlap` tokens.
std::vector<TextChunk> chunks(const std::vector<Chapter>& chapters,
                              const std::vector<std::vector<std::int64_t>>& tokenCounts,
                              std::int64_t budget, std::int64_t overlap);
std::vector<TextChunk> chunks(const ImportedDocument& document,
                              const std::vector<std::vector<std::int64_t>>& tokenCounts,
                              std::int64_t budget, std::int64_t overlap);

// The pieces of a paragraph of `tokenCount` tokens that exceeds `budget`: runs
// of whole sentences of at most `budget` estimated tokens (white space
// collapsed), or, for a paragraph of one sentence, equal character slices.
std::vector<Piece> splitParagraph(std::string_view paragraph, std::int64_t tokenCount, std::int64_t budget);

// Lower-case hexadecimal SHA-256 of the UTF-8 bytes of `text`.
std::string contentHash(std::string_view text);

}  // namespace ChunkingEngine

}  // namespace sorvan
