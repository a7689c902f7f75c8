// Turns generated token ids into text pieces that are always whole UTF-8
// characters, although byte-fallback tokens may split a character across ids.
//
// Thread contract: one generation at a time; not synchronised. The tokenizer
// must outlive the detokenizer.
#pragma once

#include <string>

#include "runtime/tokenizer/tokenizer.h"

namespace sorvan {

class StreamingDetokenizer {
 public:
  explicit StreamingDetokenizer(const Tokenizer& tokenizer, bool skipSpecialTokens = true)
      : tokenizer_(tokenizer), skipSpecial_(skipSpecialTokens) {}

  // The text that becomes complete with `id`; empty while a character is still
  // incomplete. Bytes that can never form a character become one U+FFFD each,
  // as in Tokenizer::decode. Never fails; unknown ids add nothing.
  std::string push(TokenId id);
  // The rest at the end of generation: an incomplete character becomes one
  // U+FFFD per byte. The detokenizer is then ready for a new generation.
  std::string finish();

 private:
  std::string flushBroken();
  const Tokenizer& tokenizer_;
  bool skipSpecial_;
  std::string pending_;  // bytes of a character not yet complete
};

}  // namespace sorvan
