/*
 * Turns text into token ids and back. Encoding first cuts out added tokens with the trie, then
 * normalises and splits the stretches between them, cuts the words at markers where that is
 * allowed, and merges the symbols of each piece by rank. Decoding looks up the text of each id and
 * runs the decoder steps over the list of pieces in their stored order. The public methods check
 * ids and forward to Impl, which the load functions fill before a Tokenizer is built around it;
 * the encoding and decoding methods are const and keep their working state in locals, a cache per
 * call and buffers per thread.
 */
#include "runtime/tokenizer/tokenizer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "core/text.h"
#include "runtime/tokenizer/tokenizer_errors.h"
#include "runtime/tokenizer/tokenizer_impl.h"

namespace sorvan {
namespace {

// Judges by the lead byte alone: 0xE2 gives 3 whatever follows. The caller must therefore clamp
// the length to the bytes that remain.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;  // stray byte: its own "character"
}

// One symbol of a word during BPE: a doubly linked list over a vector.
struct Symbol {
  TokenId id;
  std::int32_t prev;
  std::int32_t next;
  std::uint32_t len;  // bytes; 0 once merged into its left neighbour
};

// A candidate merge; the heap yields the lowest rank, then the leftmost position.
struct Candidate {
  std::uint32_t rank;
  std::int32_t pos;
  TokenId merged;
  // Standard heaps put the largest element on top, so the comparison is reversed: of ranks 5 and
  // 2, the 5 counts as smaller and the 2 is popped first. With equal ranks, position 1 is popped
  // before position 3.
  bool operator<(const Candidate& o) const {  // "lower priority than" for std heaps
    return rank != o.rank ? rank > o.rank : pos > o.pos;
  }
};

// The file's bytes, followed by `padding` readable bytes beyond size().
std::string readWholeFile(const std::filesystem::path& path, std::size_t padding) {
  constexpr std::uintmax_t kMaxFileBytes = 512u << 20;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  // The size is checked before it is used for the allocation. If file_size failed, `size` holds no
  // usable length, which is why `ec` is tested first.
  if (ec || !in || size > kMaxFileBytes) throw TokenizerError("the file " + path.filename().string() + " could not be read");
  std::string bytes(static_cast<std::size_t>(size) + padding, '\0');
  // A file that has become shorter since its size was taken makes the read fail, so a partly
  // filled buffer is never returned.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size)))
    throw TokenizerError("the file " + path.filename().string() + " could not be read");
  bytes.resize(static_cast<std::size_t>(size));  // keeps the capacity, so the padding stays readable
  return bytes;
}

}  // namespace

// --- Encoding -----------------------------------------------------------------

// Ids of the short pieces already encoded during one encode call: book text
// repeats its words, and a piece always encodes to the same ids.
struct Tokenizer::Impl::PieceCache {
  // Together with std::equal_to<> this lets find() take a string_view directly, so a cache hit
  // builds no std::string. The standard guarantees that a string and a view of the same characters
  // hash alike.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Keys are copies: the pieces live in normalised text that is freed per segment.
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>, Hash, std::equal_to<>> spans;
  // Ids of all cached pieces, one after another. A span is (first index, count) rather than
  // iterators, because this vector reallocates as it grows.
  std::vector<TokenId> ids;
};

// Tells whether a word may be cut between `character` and a marker that follows it. Pieces are
// encoded separately, so no merge can cross a cut; a wrong true here would change the resulting
// ids. The argument must not be empty, as its first byte is read at once.
bool Tokenizer::Impl::mayCutAfter(std::string_view character) const {
  const auto lead = static_cast<unsigned char>(character[0]);
  if (lead < 0x80) return asciiCutBeforeMarker[lead];
  // A marker is no cutting point for the next marker, so a run of markers stays in one piece.
  if (character == "\xE2\x96\x81") return false;
  if (vocab.find(character) < 0) return false;  // byte or unknown tokens end in ">"
  return std::find(markerJoiners.begin(), markerJoiners.end(), character) == markerJoiners.end();
}

void Tokenizer::Impl::encodeWordInPieces(std::string_view word, std::vector<TokenId>& out, PieceCache& cache) const {
  constexpr std::size_t kMaxCachedPiece = 64;
  auto encodePiece = [&](std::string_view piece) {
    // Long pieces bypass the cache, which bounds the size of its keys to 64 bytes.
    if (piece.size() > kMaxCachedPiece) return encodeWord(piece, out);
    if (auto it = cache.spans.find(piece); it != cache.spans.end()) {
      out.insert(out.end(), cache.ids.begin() + it->second.first, cache.ids.begin() + it->second.first + it->second.second);
      return;
    }
    // An index, not an iterator, since encodeWord may reallocate `out`. The ids appended from here
    // on are the piece's result and are copied into the cache.
    const std::size_t before = out.size();
    encodeWord(piece, out);
    cache.spans.emplace(std::string(piece), std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(cache.ids.size()),
                                                                       static_cast<std::uint32_t>(out.size() - before)));
    cache.ids.insert(cache.ids.end(), out.begin() + before, out.end());
  };
  if (!cutAtMarkers) return encodeWord(word, out);
  constexpr std::string_view marker = "\xE2\x96\x81";
  std::size_t start = 0;
  // The search starts at byte 1 because a cut before the first byte would give an empty piece. For
  // "a", marker, "b" the hit is 1; if mayCutAfter("a") agrees, the pieces are "a" and the marker
  // with "b".
  for (std::size_t hit = word.find(marker, 1); hit != std::string_view::npos; hit = word.find(marker, hit + marker.size())) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the character before
    // the marker, without leaving the current piece.
    std::size_t prev = hit - 1;
    while (prev > start && (static_cast<unsigned char>(word[prev]) & 0xC0) == 0x80) --prev;
    if (hit > start && mayCutAfter(word.substr(prev, hit - prev))) {
      encodePiece(word.substr(start, hit - start));
      start = hit;
    }
  }
  // The rest after the last cut, or the whole word when there was none.
  encodePiece(word.substr(start));
}

// Builds one symbol per character, or per byte where byte tokens stand in, then applies merges
// from a heap until no candidate is left. Superseded candidates stay in the heap and are
// recognised when popped, which avoids searching for them after every merge.
void Tokenizer::Impl::encodeWord(std::string_view word, std::vector<TokenId>& out) const {
  // Kept per thread so that the capacity is reused from word to word; both are cleared before use.
  thread_local std::vector<Symbol> symbols;
  thread_local std::vector<Candidate> heap;
  symbols.clear();
  auto addSymbol = [&](TokenId id, std::size_t len) {
    const auto index = static_cast<std::int32_t>(symbols.size());
    // The previous symbol learns its successor here; the last one keeps -1, which marks the end of
    // the list.
    if (index > 0) symbols.back().next = index;
    symbols.push_back({id, index - 1, -1, static_cast<std::uint32_t>(len)});
  };
  // Pending unknown run (id, bytes), as the reference model fuses it.
  std::int32_t unkPending = -1;
  std::size_t unkLen = 0;
  for (std::size_t i = 0; i < word.size();) {
    const auto lead = static_cast<unsigned char>(word[i]);
    const std::size_t len = std::min(utf8Length(lead), word.size() - i);
    const TokenId id = lead < 0x80 ? asciiIds[lead] : vocab.find(word.substr(i, len));
    if (id >= 0) {
      // A known character ends the unknown run, which has to be added first to stay in text order.
      if (unkPending >= 0) addSymbol(unkPending, unkLen), unkPending = -1;
      addSymbol(id, len);
    } else {
      // Byte tokens are used for a character only if each of its bytes has one. A three-byte
      // character then becomes three symbols of length 1, while a single missing byte token sends
      // the whole character to the unknown branch.
      bool allBytes = byteFallback;
      for (std::size_t k = 0; allBytes && k < len; ++k) allBytes = byteTokenIds[static_cast<unsigned char>(word[i + k])] >= 0;
      if (allBytes) {
        for (std::size_t k = 0; k < len; ++k) addSymbol(byteTokenIds[static_cast<unsigned char>(word[i + k])], 1);
      } else if (unkId >= 0) {
        // With fuseUnk, two unknown characters in a row give one symbol covering the bytes of
        // both; without it, the first is added and the second starts a new run. If unkId is
        // negative, the character produces nothing.
        if (unkPending >= 0 && fuseUnk) {
          unkLen += len;
        } else {
          if (unkPending >= 0) addSymbol(unkPending, unkLen);
          unkPending = unkId;
          unkLen = len;
        }
      }
    }
    i += len;
  }
  if (unkPending >= 0) addSymbol(unkPending, unkLen);
  // One symbol has no neighbour to merge with, so the heap is not needed.
  if (symbols.size() <= 1) {
    if (!symbols.empty()) out.push_back(symbols[0].id);
    return;
  }

  heap.clear();
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i)
    if (const auto* m = merges.find(symbols[i].id, symbols[i + 1].id))
      heap.push_back({m->rank, static_cast<std::int32_t>(i), m->merged});
  // Heapifying the full list once takes linear time, cheaper than pushing the initial pairs one by
  // one.
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Candidate top = heap.back();
    heap.pop_back();
    // References into `symbols` stay valid in this loop because merging never adds or removes
    // elements; it just relinks them.
    Symbol& cur = symbols[top.pos];
    // The symbol was absorbed by its left neighbour, or has no right neighbour any more. With a,
    // b, c and merges (a, b) at rank 0 and (b, c) at rank 1, the first merge sets the length of b
    // to 0, and the entry for (b, c) is dropped here.
    if (cur.len == 0 || cur.next < 0) continue;
    Symbol& right = symbols[cur.next];
    // Either side may have changed its id since the entry was pushed, so the pair is looked up
    // again and must still give the same merged id.
    const auto* still = merges.find(cur.id, right.id);
    if (!still || still->merged != top.merged) continue;  // stale entry
    // The left symbol takes over the merged id and keeps its index, so the vector stays in text
    // order for the final output loop.
    cur.id = top.merged;
    cur.len += right.len;
    right.len = 0;
    cur.next = right.next;
    if (cur.next >= 0) symbols[cur.next].prev = top.pos;
    // Just the pairs on both sides of the merged symbol are new; other candidates are unaffected.
    if (cur.prev >= 0) {
      if (const auto* m = merges.find(symbols[cur.prev].id, cur.id)) {
        heap.push_back({m->rank, cur.prev, m->merged});
        std::push_heap(heap.begin(), heap.end());
      }
    }
    if (cur.next >= 0) {
      if (const auto* m = merges.find(cur.id, symbols[cur.next].id)) {
        heap.push_back({m->rank, top.pos, m->merged});
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  for (const Symbol& s : symbols)
    if (s.len != 0) out.push_back(s.id);
}

void Tokenizer::Impl::encodeSegment(std::string_view segment, std::vector<TokenId>& out, PieceCache& cache) const {
  // Leaving early keeps a Prepend step from adding its content between two adjacent added tokens.
  if (segment.empty()) return;
  std::string normalized;
  std::string_view text = segment;
  if (!normalizer.empty()) {
    normalized.assign(segment);
    // Steps run in order, each on the result of the one before. As this happens per segment, a
    // Prepend applies after each added token too, not just at the start of the text.
    for (const auto& step : normalizer) {
      if (step.kind == NormalizerStep::Prepend) {
        if (!normalized.empty()) normalized.insert(0, step.content);
        continue;
      }
      if (normalized.find(step.pattern) == std::string::npos) continue;
      std::string next;
      next.reserve(normalized.size() + normalized.size() / 2);
      std::size_t pos = 0;
      // Copies the text between matches and puts the content in place of each match: with pattern
      // " " and content "_", "a b" becomes "a_b". The scan moves on by the pattern's size, so it
      // relies on a non-empty pattern.
      for (std::size_t hit; (hit = normalized.find(step.pattern, pos)) != std::string::npos; pos = hit + step.pattern.size()) {
        next.append(normalized, pos, hit - pos);
        next.append(step.content);
      }
      next.append(normalized, pos);
      normalized = std::move(next);
    }
    // `text` now views `normalized`, which must stay unchanged until the segment is encoded.
    text = normalized;
  }
  if (!split) {
    encodeWordInPieces(text, out, cache);
    return;
  }
  // Split on every occurrence of the pattern according to its behaviour.
  const std::string& p = split->pattern;
  std::size_t wordStart = 0;
  auto emit = [&](std::size_t from, std::size_t to) {
    // Empty ranges are dropped, so adjacent matches or a match at either end produce no empty
    // words.
    if (to > from) encodeWordInPieces(text.substr(from, to - from), out, cache);
  };
  for (std::size_t hit, pos = 0; (hit = text.find(p, pos)) != std::string_view::npos; pos = hit + p.size()) {
    const std::size_t end = hit + p.size();
    // For "a-b" split at "-", Removed gives "a", "b"; Isolated gives "a", "-", "b";
    // MergedWithPrevious gives "a-", "b"; MergedWithNext gives "a", "-b". In the last case the
    // word starts at the match itself, while the search still resumes behind it.
    switch (split->behavior) {
      case SplitBehavior::Removed: emit(wordStart, hit); wordStart = end; break;
      case SplitBehavior::Isolated: emit(wordStart, hit); emit(hit, end); wordStart = end; break;
      case SplitBehavior::MergedWithPrevious: emit(wordStart, end); wordStart = end; break;
      case SplitBehavior::MergedWithNext: emit(wordStart, hit); wordStart = hit; break;
    }
  }
  emit(wordStart, text.size());
}

// Finds the longest acceptable added token at each position from left to right. `origins`, when
// given, runs parallel to `text`, a byte of 1 marking message text, and it then decides about
// control tokens in place of `control`.
void Tokenizer::Impl::encodeText(std::string_view text, const std::string* origins, ControlTokens control,
                                 std::vector<TokenId>& out) const {
  // Shared by all segments of this call, so a word repeated after an added token is still found.
  PieceCache cache;
  std::size_t segmentStart = 0, i = 0;
  while (i < text.size()) {
    if (!trie.canStart(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t bestEnd = 0;
    TokenId bestId = -1;
    trie.matchesAt(text, i, [&](std::size_t end, const tokenizer_detail::AddedTokenTrie::Token& t) {
      if (t.control) {
        // Returning skips this match alone; a shorter one already accepted stays, and a longer one
        // may still follow.
        if (control == ControlTokens::AsText && !origins) return;
        // A control token needs all its bytes from outside message text: three bytes with origins
        // 0, 0, 1 are refused and remain open to ordinary encoding.
        if (origins && std::memchr(origins->data() + i, 1, end - i)) return;  // some byte is message text
      }
      // Matches arrive shortest first, so overwriting leaves the longest.
      bestEnd = end;
      bestId = t.id;
    });
    if (bestId < 0) {
      ++i;
      continue;
    }
    // The text before the token is encoded first to keep the ids in order. Added tokens are never
    // empty, so `bestEnd` lies beyond `i` and the loop advances.
    encodeSegment(text.substr(segmentStart, i - segmentStart), out, cache);
    out.push_back(bestId);
    i = segmentStart = bestEnd;
  }
  encodeSegment(text.substr(segmentStart), out, cache);
}

std::vector<TokenId> Tokenizer::Impl::withPostProcessor(std::vector<TokenId> ids) const {
  if (!hasPostProcessor) return ids;
  std::vector<TokenId> out;
  out.reserve(ids.size() + 4);
  for (const auto& piece : postSingle) {
    // An empty entry stands for the encoded sequence itself: entries {1}, {}, {2} around ids 7, 8
    // give 1, 7, 8, 2.
    if (piece.empty()) out.insert(out.end(), ids.begin(), ids.end());
    else out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// --- Decoding -----------------------------------------------------------------

std::string Tokenizer::Impl::decode(std::span<const TokenId> ids, bool skipSpecial) const {
  std::vector<std::string> pieces;
  pieces.reserve(ids.size());
  for (TokenId id : ids) {
    // Ids out of range or without a token are skipped, not reported. The range test must precede
    // the access to `flags`.
    if (id < 0 || static_cast<std::size_t>(id) >= tokens.size() || !(flags[id] & kPresent)) continue;
    if (skipSpecial && (flags[id] & kSpecial)) continue;
    pieces.emplace_back(tokens[id]);
  }
  for (const auto& step : decoder) {
    switch (step.kind) {
      case DecoderStep::Replace:
        for (auto& p : pieces) {
          std::string next;
          std::size_t pos = 0;
          for (std::size_t hit; (hit = p.find(step.pattern, pos)) != std::string::npos; pos = hit + step.pattern.size()) {
            next.append(p, pos, hit - pos);
            next.append(step.content);
          }
          next.append(p, pos);
          p = std::move(next);
        }
        break;
      case DecoderStep::ByteFallback: {
        std::vector<std::string> next;
        std::string bytes;
        std::size_t byteCount = 0;
        // Ends a run of byte tokens. Bytes 0xC3 0xA9 together form one valid character and become
        // one piece; if the run as a whole is invalid, each of its bytes gives one U+FFFD,
        // including those that were valid by themselves.
        auto flush = [&] {
          if (byteCount == 0) return;
          if (text::isValidUTF8(bytes)) next.push_back(bytes);
          else for (std::size_t k = 0; k < byteCount; ++k) next.emplace_back("\xEF\xBF\xBD");
          bytes.clear();
          byteCount = 0;
        };
        for (auto& p : pieces) {
          // The exact shape, such as "<0x0A>", is tested first, so std::stoi below receives two
          // hex digits and cannot throw.
          const bool isByte = p.size() == 6 && p.compare(0, 3, "<0x") == 0 && p[5] == '>' &&
                              std::isxdigit(static_cast<unsigned char>(p[3])) && std::isxdigit(static_cast<unsigned char>(p[4]));
          if (isByte) {
            bytes.push_back(static_cast<char>(std::stoi(p.substr(3, 2), nullptr, 16)));
            ++byteCount;
          } else {
            flush();
            next.push_back(std::move(p));
          }
        }
        // A run at the very end has no following piece to flush it.
        flush();
        pieces = std::move(next);
        break;
      }
      case DecoderStep::Fuse: {
        // Later steps then see the whole text as one piece, so a Strip after this trims the ends
        // of the text rather than those of each token.
        std::string all;
        for (const auto& p : pieces) all += p;
        pieces.assign(1, std::move(all));
        break;
      }
      case DecoderStep::Strip:
        for (auto& p : pieces) {
          // Removes at most `start` copies of the content from the front and `stop` from the back.
          // With content " ", start 1 and stop 0, two leading spaces become one.
          std::size_t begin = 0, end = p.size();
          for (std::size_t k = 0; k < step.start && p.compare(begin, step.content.size(), step.content) == 0 && begin < end; ++k)
            begin += step.content.size();
          // The length test comes first: it keeps the subtraction from wrapping and the back from
          // reaching into what the front has removed.
          for (std::size_t k = 0; k < step.stop && end - begin >= step.content.size() &&
                                  p.compare(end - step.content.size(), step.content.size(), step.content) == 0; ++k)
            end -= step.content.size();
          p = p.substr(begin, end - begin);
        }
        break;
    }
  }
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// --- Public interface -----------------------------------------------------------

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined where Impl is a complete type, as unique_ptr requires in order to delete it.
Tokenizer::~Tokenizer() = default;

std::shared_ptr<const Tokenizer> Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson) {
  auto impl = std::make_unique<Impl>();
  // The flag is false because a string_view says nothing about the bytes behind its end.
  loadTokenizerJson(*impl, tokenizerJson, false, configJson);
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

std::shared_ptr<const Tokenizer> Tokenizer::loadFromFolder(const std::filesystem::path& folder) {
  const auto tokenizerPath = folder / "tokenizer.json";
  if (!std::filesystem::is_regular_file(tokenizerPath)) throw TokenizerError("the model folder has no tokenizer.json");
  const std::string tokenizerJson = readWholeFile(tokenizerPath, jsonPaddingBytes());
  std::string configJson;
  const auto configPath = folder / "tokenizer_config.json";
  // The configuration is optional; without the file an empty string is passed on.
  if (std::filesystem::is_regular_file(configPath)) configJson = readWholeFile(configPath, 0);
  auto impl = std::make_unique<Impl>();
  // The padding is confirmed from the capacity at run time rather than assumed from the read.
  loadTokenizerJson(*impl, tokenizerJson, tokenizerJson.capacity() >= tokenizerJson.size() + jsonPaddingBytes(), configJson);
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(impl)));
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, bool addSpecialTokens, ControlTokens control) const {
  std::vector<TokenId> ids;
  // An estimate of one id per three bytes, 104 for 300 bytes; the vector still grows if that is
  // too low.
  ids.reserve(text.size() / 3 + 4);
  impl_->encodeText(text, nullptr, control, ids);
  return addSpecialTokens ? impl_->withPostProcessor(std::move(ids)) : ids;
}

std::vector<TokenId> Tokenizer::encode(const TaggedText& text, bool addSpecialTokens) const {
  std::vector<TokenId> ids;
  ids.reserve(text.size() / 3 + 4);
  // Parse has no influence here: with origins present, the origin of each byte decides.
  impl_->encodeText(text.text(), &text.origins(), ControlTokens::Parse, ids);
  return addSpecialTokens ? impl_->withPostProcessor(std::move(ids)) : ids;
}

std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const {
  return impl_->decode(ids, skipSpecialTokens);
}

// Added tokens are asked first, so they win when a text is in both tables.
std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const {
  if (TokenId id = impl_->added.find(token); id >= 0) return id;
  if (TokenId id = impl_->vocab.find(token); id >= 0) return id;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::idToToken(TokenId id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= impl_->tokens.size() || !(impl_->flags[id] & Impl::kPresent))
    return std::nullopt;
  return std::string(impl_->tokens[id]);
}

// Counts id slots, including ids without a token, so it is an upper bound for ids rather than a
// count of tokens.
std::size_t Tokenizer::vocabularySize() const { return impl_->tokens.size(); }

bool Tokenizer::isSpecial(TokenId id) const {
  return id >= 0 && static_cast<std::size_t>(id) < impl_->flags.size() && (impl_->flags[id] & Impl::kSpecial);
}

bool Tokenizer::isControl(TokenId id) const {
  return id >= 0 && static_cast<std::size_t>(id) < impl_->flags.size() && (impl_->flags[id] & Impl::kControl);
}

// A negative entry marks an id that is not a byte token.
std::optional<std::uint8_t> Tokenizer::byteValue(TokenId id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= impl_->byteValues.size() || impl_->byteValues[id] < 0) return std::nullopt;
  return static_cast<std::uint8_t>(impl_->byteValues[id]);
}

// Byte tokens give an empty view, as do ids out of range, since a single byte may be just part of
// a character; byteValue() supplies it instead.
std::string_view Tokenizer::decodedPiece(TokenId id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= impl_->decodedPieces.size() || impl_->byteValues[id] >= 0) return {};
  return impl_->decodedPieces[id];
}

std::optional<std::string> Tokenizer::bosToken() const { return impl_->bos; }
std::optional<std::string> Tokenizer::eosToken() const { return impl_->eos; }
std::optional<std::string> Tokenizer::unkToken() const { return impl_->unk; }

}  // namespace sorvan
