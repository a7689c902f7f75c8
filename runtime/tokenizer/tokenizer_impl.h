// Internal state of Tokenizer, shared by its loader and its encode/decode code.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "runtime/tokenizer/token_tables.h"
#include "runtime/tokenizer/tokenizer.h"

namespace sorvan {

struct Tokenizer::Impl {
  enum Flag : std::uint8_t { kPresent = 1, kSpecial = 2, kControl = 4, kAdded = 8 };

  struct NormalizerStep {
    enum Kind { Replace, Prepend } kind;
    std::string pattern;  // Replace only
    std::string content;
  };
  enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext };
  struct Split {
    std::string pattern;
    SplitBehavior behavior;
  };
  struct DecoderStep {
    enum Kind { Replace, ByteFallback, Fuse, Strip } kind;
    std::string pattern;  // Replace
    std::string content;  // Replace, Strip
    std::size_t start = 0, stop = 0;  // Strip
  };

  // Ids: index = id.
  tokenizer_detail::TextsById tokens;      // token text ("" where absent)
  std::vector<std::uint8_t> flags;         // Flag bits
  std::vector<std::int16_t> byteValues;    // 0..255 for "<0xHH>" tokens, else -1
  tokenizer_detail::TextsById decodedPieces;  // token text after leading Replace decoders
  // Code points c for which some vocabulary token contains c followed by
  // U+2581; a word may be cut before a U+2581 that follows any other
  // character in the vocabulary, since no merge can cross that point.
  std::array<bool, 128> asciiCutBeforeMarker{};
  std::vector<std::string> markerJoiners;
  bool cutAtMarkers = false;

  tokenizer_detail::StringIdTable vocab;   // model vocabulary
  tokenizer_detail::StringIdTable added;   // added-token contents
  tokenizer_detail::MergeTable merges;
  tokenizer_detail::AddedTokenTrie trie;
  std::array<std::int32_t, 128> asciiIds{};     // vocab id of each ASCII char, -1 absent
  std::array<std::int32_t, 256> byteTokenIds{}; // vocab id of "<0xHH>", -1 absent

  std::int32_t unkId = -1;
  bool byteFallback = false;
  bool fuseUnk = false;

  std::vector<NormalizerStep> normalizer;
  std::optional<Split> split;
  bool hasPostProcessor = false;
  std::vector<std::vector<TokenId>> postSingle;  // each piece: ids, or empty = the sequence
  std::vector<DecoderStep> decoder;

  std::optional<std::string> bos, eos, unk;

  struct PieceCache;
  void encodeText(std::string_view text, const std::string* origins, ControlTokens control,
                  std::vector<TokenId>& out) const;
  void encodeSegment(std::string_view segment, std::vector<TokenId>& out, PieceCache& cache) const;
  void encodeWord(std::string_view word, std::vector<TokenId>& out) const;
  void encodeWordInPieces(std::string_view word, std::vector<TokenId>& out, PieceCache& cache) const;
  bool mayCutAfter(std::string_view character) const;
  std::vector<TokenId> withPostProcessor(std::vector<TokenId> ids) const;
  std::string decode(std::span<const TokenId> ids, bool skipSpecial) const;
};

// Readable bytes the JSON parser may need past the end of its input.
std::size_t jsonPaddingBytes();

// Fills `impl` from tokenizer.json (and tokenizer_config.json when not empty).
// `padded`: at least jsonPaddingBytes() readable bytes follow the text, so it
// can be parsed in place without a copy.
void loadTokenizerJson(Tokenizer::Impl& impl, std::string_view tokenizerJson, bool padded,
                       std::string_view configJson);

}  // namespace sorvan
