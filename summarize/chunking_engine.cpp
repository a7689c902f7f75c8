#include "summarize/chunking_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "summarize/segmentation.h"

namespace sorvan {

namespace {

using ChunkingEngine::Piece;

constexpr const char* kPieceSeparator = "\n\n";

// Truncates a non-negative finite double toward zero into an int64, saturating
// instead of overflowing.
std::int64_t truncatedCount(double value) {
  if (!(value > 0)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

std::int64_t characterCount(std::string_view s) {
  return static_cast<std::int64_t>(summarize::graphemeCount(s));
}

// Replaces every run of white space (the regular-expression class \s, that is
// the White_Space property) by one blank, then trims white space and line
// breaks at both ends. Every character of that trim set is White_Space, so
// after the collapse only a single blank can remain at either end.
std::string collapsedWhitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = text::nextCodePoint(s, pos);
    if (text::isPatternWhitespace(c)) {
      inRun = true;
      continue;
    }
    if (inRun && !out.empty()) out += ' ';
    inRun = false;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

// Greedy runs of consecutive sentences of at most `budget` estimated tokens;
// a sentence that alone exceeds the budget stays whole as its own run.
std::vector<Piece> sentenceRuns(std::string_view paragraph, const std::vector<std::string_view>& sentences,
                                std::int64_t tokens, std::int64_t budget) {
  std::int64_t whole = characterCount(paragraph);
  std::vector<Piece> pieces;
  std::string run;
  std::int64_t runCharacters = 0;
  auto closeRun = [&] {
    std::int64_t estimate = TokenEstimator::estimate(runCharacters, whole, tokens);
    pieces.push_back(Piece{collapsedWhitespace(run), estimate});
  };
  for (std::string_view sentence : sentences) {
    std::int64_t sentenceCharacters = characterCount(sentence);
    std::int64_t candidate = TokenEstimator::estimate(runCharacters + sentenceCharacters, whole, tokens);
    if (candidate <= budget || run.empty()) {
      // An empty run takes the sentence even when it alone exceeds the budget.
      run.append(sentence);
      runCharacters += sentenceCharacters;
    } else {
      closeRun();
      run.assign(sentence);
      runCharacters = sentenceCharacters;
    }
  }
  if (!run.empty()) closeRun();
  return pieces;
}

// Consecutive slices of equal character length (the last one shorter), for a
// paragraph without sentence breaks. White space is kept as it is.
std::vector<Piece> characterSlices(std::string_view paragraph, std::int64_t tokens, std::int64_t budget) {
  std::vector<std::size_t> bounds = summarize::graphemeBoundaries(paragraph);
  auto whole = static_cast<std::int64_t>(bounds.size() - 1);
  std::vector<Piece> pieces;
  if (whole == 0) return pieces;
  double parts = std::ceil(static_cast<double>(tokens) / static_cast<double>(budget));
  std::int64_t n = std::max<std::int64_t>(1, truncatedCount(parts));
  std::int64_t size = std::max<std::int64_t>(1, whole / n);
  for (std::int64_t start = 0; start < whole; start += size) {
    std::int64_t end = std::min(whole, start + size);
    std::string_view slice = paragraph.substr(bounds[start], bounds[end] - bounds[start]);
    pieces.push_back(Piece{std::string(slice), TokenEstimator::estimate(end - start, whole, tokens)});
  }
  return pieces;
}

std::string joinedText(const std::vector<Piece>& pieces, std::size_t begin, std::size_t end) {
  std::string joined;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) joined += kPieceSeparator;
    joined += pieces[i].text;
  }
  return joined;
}

// A chapter's pieces: whole paragraphs, or the parts of those over the budget.
std::vector<Piece> chapterPieces(const Chapter& chapter, const std::vector<std::int64_t>& counts,
                                 std::int64_t budget) {
  std::vector<Piece> pieces;
  std::size_t paired = std::min(chapter.paragraphs.size(), counts.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (counts[i] > budget) {
      for (Piece& part : ChunkingEngine::splitParagraph(chapter.paragraphs[i], counts[i], budget)) {
        pieces.push_back(std::move(part));
      }
    } else {
      pieces.push_back(Piece{chapter.paragraphs[i], counts[i]});
    }
  }
  return pieces;
}

struct Group {
  std::size_t begin = 0, end = 0;  // a range of consecutive pieces
  std::int64_t tokens = 0;
};

// Packs pieces greedily into groups of at most `budget` tokens. A new group
// opens with the longest tail of the previous one whose total stays within
// `overlap`; the piece that did not fit is then added whatever its size.
std::vector<Group> packedGroups(const std::vector<Piece>& pieces, std::int64_t budget, std::int64_t overlap) {
  std::vector<Group> groups;
  Group current;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::int64_t u = pieces[i].tokenCount;
    if (current.begin != current.end && current.tokens + u > budget) {
      groups.push_back(current);
      Group next{current.end, current.end, 0};
      while (next.begin > current.begin && next.tokens + pieces[next.begin - 1].tokenCount <= overlap) {
        --next.begin;
        next.tokens += pieces[next.begin].tokenCount;
      }
      current = next;
    }
    current.end = i + 1;
    current.tokens += u;
  }
  if (current.begin != current.end) groups.push_back(current);
  return groups;
}

TextChunk makeChunk(int chapterIndex, const Chapter& chapter, int partIndex, int partCount, std::string text,
                    std::int64_t tokens) {
  TextChunk chunk;
  chunk.chapterIndex = chapterIndex;
  chunk.chapterTitle = chapter.title;
  chunk.partIndex = partIndex;
  chunk.partCount = partCount;
  chunk.contentHash = ChunkingEngine::contentHash(text);
  chunk.text = std::move(text);
  chunk.tokenCount = tokens;
  return chunk;
}

}  // namespace

namespace TokenEstimator {

std::int64_t estimate(std::int64_t pieceCharacters, std::int64_t wholeCharacters, std::int64_t wholeTokens) {
  double ratio = static_cast<double>(pieceCharacters) * static_cast<double>(wholeTokens) /
                 static_cast<double>(std::max<std::int64_t>(1, wholeCharacters));
  return std::max<std::int64_t>(1, truncatedCount(ratio));
}

std::int64_t estimate(std::string_view piece, std::string_view whole, std::int64_t wholeTokens) {
  return estimate(characterCount(piece), characterCount(whole), wholeTokens);
}

std::int64_t estimate(std::string_view text) { return std::max<std::int64_t>(1, characterCount(text) / 4); }

}  // namespace TokenEstimator

namespace ChunkingEngine {

std::vector<Piece> splitParagraph(std::string_view paragraph, std::int64_t tokenCount, std::int64_t budget) {
  budget = std::max<std::int64_t>(1, budget);
  std::vector<std::string_view> found = summarize::sentences(paragraph);
  if (found.size() > 1) return sentenceRuns(paragraph, found, tokenCount, budget);
  return characterSlices(paragraph, tokenCount, budget);
}

std::vector<TextChunk> chunks(const std::vector<Chapter>& chapters,
                              const std::vector<std::vector<std::int64_t>>& tokenCounts, std::int64_t budget,
                              std::int64_t overlap) {
  budget = std::max<std::int64_t>(1, budget);
  static const std::vector<std::int64_t> none;
  std::vector<TextChunk> result;
  for (std::size_t e = 0; e < chapters.size(); ++e) {
    const Chapter& chapter = chapters[e];
    std::vector<Piece> pieces = chapterPieces(chapter, e < tokenCounts.size() ? tokenCounts[e] : none, budget);
    if (pieces.empty()) continue;
    std::int64_t total = 0;
    for (const Piece& piece : pieces) total += piece.tokenCount;
    std::vector<Group> groups = total <= budget ? std::vector<Group>{Group{0, pieces.size(), total}}
                                                : packedGroups(pieces, budget, overlap);
    auto index = static_cast<int>(e);
    auto count = static_cast<int>(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      result.push_back(makeChunk(index, chapter, static_cast<int>(g), count,
                                 joinedText(pieces, groups[g].begin, groups[g].end), groups[g].tokens));
    }
  }
  return result;
}

std::vector<TextChunk> chunks(const ImportedDocument& document,
                              const std::vector<std::vector<std::int64_t>>& tokenCounts, std::int64_t budget,
                              std::int64_t overlap) {
  return chunks(document.chapters, tokenCounts, budget, overlap);
}

std::string contentHash(std::string_view text) { return text::sha256Hex(text); }

}  // namespace ChunkingEngine

}  // namespace sorvan
