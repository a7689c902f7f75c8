// The tokenizer of a Hugging Face tokenizer.json as the Gemma models use it:
// BPE with merges and byte fallback, added tokens matched before the model,
// the Replace/Prepend normalizers, the Split pre-tokenizer, the template
// post-processor and the Replace/ByteFallback/Fuse/Strip decoders.
//
// Thread contract: immutable after loading; every const operation may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tokenizer/tagged_text.h"

namespace sorvan {

using TokenId = std::int32_t;

// How control tokens (special added tokens and the reserved markers such as
// "<unused0>", "<mask>", "[multimodal]") written as text are treated.
enum class ControlTokens {
  Parse,   // a control-token string in the text becomes its control id
  AsText,  // control-token strings are encoded like any other text
};

class Tokenizer {
 public:
  // Reads "tokenizer.json" and, when present, "tokenizer_config.json" of a
  // model folder. Throws TokenizerError when a file is missing, malformed,
  // names an unsupported tokenizer class or uses an unsupported component.
  static std::shared_ptr<const Tokenizer> loadFromFolder(const std::filesystem::path& folder);
  // Builds a tokenizer from the bytes of tokenizer.json and, optionally, of
  // tokenizer_config.json (empty: none). Throws TokenizerError as above.
  static std::shared_ptr<const Tokenizer> fromJson(std::string_view tokenizerJson,
                                                   std::string_view configJson = {});

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Encodes text; `addSpecialTokens` applies the post-processor (Gemma: a
  // leading <bos>). Never fails: unknown characters become byte tokens.
  std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens,
                              ControlTokens control = ControlTokens::Parse) const;
  // Encodes rendered template output: control tokens are parsed only where
  // every byte of the token string came from the template itself.
  std::vector<TokenId> encode(const TaggedText& text, bool addSpecialTokens) const;

  // Decodes ids to text; ids outside the vocabulary are dropped. Invalid byte
  // sequences from byte-fallback tokens become U+FFFD, one per byte.
  std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const;

  std::optional<TokenId> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(TokenId id) const;
  // Number of ids (vocabulary and added tokens).
  std::size_t vocabularySize() const;
  // True for added tokens marked special (dropped by decode with skipping).
  bool isSpecial(TokenId id) const;
  // True for the tokens that message text may never produce.
  bool isControl(TokenId id) const;
  // The byte value of a byte-fallback token "<0xHH>", if `id` is one.
  std::optional<std::uint8_t> byteValue(TokenId id) const;
  // The text that `id` contributes on its own in decode (after Replace); for
  // byte tokens this is empty (see byteValue).
  std::string_view decodedPiece(TokenId id) const;

  std::optional<std::string> bosToken() const;
  std::optional<std::string> eosToken() const;
  std::optional<std::string> unkToken() const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvan
