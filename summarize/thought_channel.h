// Separates the reasoning blocks a model writes when asked to reason from the
// answer proper, and tells whether the model stopped inside one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvan::ThoughtChannel {

// Marks the start of a reasoning block in the model's text.
inline constexpr std::string_view openingMarker = "<|channel>thought";
// Marks the end of a reasoning block.
inline constexpr std::string_view closingMarker = "<channel|>";

struct Result {
  // The text outside reasoning blocks, in order, trimmed of white space and
  // line breaks; the input not trimmed when it has no opening marker. Control
  // text left after the markers are taken (withoutControlText) is removed from
  // the answer and the blocks.
  std::string answer;
  // The non-empty blocks, each trimmed, joined by "\n\n"; absent when none.
  std::optional<std::string> reasoning;
  // A block was opened and never closed, or the answer is empty; always false
  // for an input without an opening marker.
  bool isTruncatedThought = false;

  friend bool operator==(const Result&, const Result&) = default;
};

// Splits one model answer. Pure; thread-safe; cannot fail. A closing marker
// without an opening one is ordinary text, and an opening marker inside a
// block belongs to the block (a block ends at the first closing marker).
Result parse(std::string_view text);

}  // namespace sorvan::ThoughtChannel
