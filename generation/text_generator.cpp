/*
 * Cleans model output and builds the failure values. The public generate and chat calls send whole
 * answers and streamed pieces through withoutControlText, which walks the bytes once and asks
 * isControlTokenBody about each bracketed run it finds.
 */
#include "generation/text_generator.h"

#include <array>

namespace sorvan {

namespace {

// Empty input is refused, which is what leaves "<unused>" in the text as ordinary words.
bool isAsciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The body between '<' and '>' of a control token: "unused20", "|channel",
// "tool_call|", "|\"|", or one of the named markers.
bool isControlTokenBody(std::string_view body) {
  static constexpr std::array<std::string_view, 10> named{
      "bos", "eos", "pad", "mask", "unk", "start_of_turn", "end_of_turn", "start_of_image", "end_of_image",
      "image_soft_token"};
  // The length check keeps a lone "|" from counting, so "<|>" stays in the text.
  if (body.size() >= 2 && (body.front() == '|' || body.back() == '|')) return true;
  if (body.starts_with("unused") && isAsciiDigits(body.substr(6))) return true;
  for (std::string_view name : named) {
    if (body == name) return true;
  }
  return false;
}

}  // namespace

std::string withoutControlText(std::string_view text, bool keepChannelMarkers) {
  constexpr std::size_t kLongestBody = 40;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get dropped as
    // control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) continue;
    if (byte == '<') {
      std::size_t end = i + 1;
      while (end < text.size() && end - i - 1 <= kLongestBody) {
        const char c = text[end];
        // A blank or a second '<' ends the attempt: "a < b > c" stays whole, and in "<a<eos>" the
        // inner token is still found, leaving "<a".
        if (c == '>' || c == '<' || c == ' ' || c == '\n' || c == '\t' || c == '\r') break;
        ++end;
      }
      if (end < text.size() && text[end] == '>') {
        const std::string_view token = text.substr(i, end - i + 1);
        const bool channelMarker = token == "<|channel>" || token == "<channel|>";
        if (isControlTokenBody(token.substr(1, token.size() - 2)) && !(keepChannelMarkers && channelMarker)) {
          // Lands on the '>', and the loop's own increment steps past it.
          i = end;
          continue;
        }
      }
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

const std::string& GenerationFailure::declinedWithNoFallbackSentence() {
  static const std::string sentence =
      "Apple Intelligence declined to summarize this document, and no downloadable model is installed "
      "to fall back to. Choose a Gemma model from the model picker to continue.";
  return sentence;
}

// The base is built before the members, so it copies the payload before payload_ moves it away.
// For declinedWithNoFallback the payload stays empty and the base gets the fixed sentence.
GenerationFailure::GenerationFailure(Kind kind, std::string payload)
    : UserFacingError(kind == Kind::declinedWithNoFallback ? declinedWithNoFallbackSentence() : payload),
      kind_(kind),
      payload_(std::move(payload)) {}

}  // namespace sorvan
