#include "runtime/tokenizer/streaming_detokenizer.h"

namespace sorvan {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes a character with this lead byte needs; 0 for a byte that cannot lead.
std::size_t expectedLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when byte `b` may follow at position `index` (1-based) after `lead`.
bool continues(unsigned char lead, std::size_t index, unsigned char b) {
  if (index == 1) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  }
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::string StreamingDetokenizer::flushBroken() {
  std::string out;
  for (std::size_t i = 0; i < pending_.size(); ++i) out += kReplacement;
  pending_.clear();
  return out;
}

std::string StreamingDetokenizer::push(TokenId id) {
  if (!tokenizer_.idToToken(id)) return {};
  if (skipSpecial_ && tokenizer_.isSpecial(id)) return {};
  const auto byte = tokenizer_.byteValue(id);
  if (!byte) {
    std::string out = flushBroken();
    out += tokenizer_.decodedPiece(id);
    return out;
  }
  const auto b = *byte;
  if (pending_.empty()) {
    if (b < 0x80) return std::string(1, static_cast<char>(b));
    if (expectedLength(b) == 0) return std::string(kReplacement);
    pending_.push_back(static_cast<char>(b));
    return {};
  }
  const auto lead = static_cast<unsigned char>(pending_[0]);
  if (!continues(lead, pending_.size(), b)) {
    // The pending bytes can never complete; the new byte starts afresh.
    std::string out = flushBroken();
    return out + push(id);
  }
  pending_.push_back(static_cast<char>(b));
  if (pending_.size() < expectedLength(lead)) return {};
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

std::string StreamingDetokenizer::finish() { return flushBroken(); }

}  // namespace sorvan
