// The block grammar for model-written Markdown: a line-based parser that turns
// a text into headings, paragraphs, lists, quotes and code blocks. It never
// fails; only the text inside a block is read as inline Markdown later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorvan {

// One block of parsed Markdown. A plain value, compared field by field.
struct MarkdownBlock {
  enum class Kind { heading, paragraph, bullet, numbered, quote, code };

  Kind kind = Kind::paragraph;
  // The number of "#" characters (1-6); 0 for every other kind.
  int level = 0;
  // The text of a heading, paragraph, quote or code block; empty for lists.
  std::string text{};
  // The items of a bullet or numbered list, in order; empty for other kinds.
  // Written numbers are not kept: a view numbers the items from 1.
  std::vector<std::string> items{};

  static MarkdownBlock heading(int level, std::string text) { return {Kind::heading, level, std::move(text), {}}; }
  static MarkdownBlock paragraph(std::string text) { return {Kind::paragraph, 0, std::move(text), {}}; }
  static MarkdownBlock bullet(std::vector<std::string> items) { return {Kind::bullet, 0, {}, std::move(items)}; }
  static MarkdownBlock numbered(std::vector<std::string> items) { return {Kind::numbered, 0, {}, std::move(items)}; }
  static MarkdownBlock quote(std::string text) { return {Kind::quote, 0, std::move(text), {}}; }
  static MarkdownBlock code(std::string text) { return {Kind::code, 0, std::move(text), {}}; }

  // The blocks of `markdown` in reading order; an empty list for an empty or
  // blank text. Pure: thread-safe, never fails; invalid UTF-8 is read as
  // U+FFFD where it breaks a character.
  static std::vector<MarkdownBlock> parse(std::string_view markdown);

  friend bool operator==(const MarkdownBlock&, const MarkdownBlock&) = default;
};

}  // namespace sorvan
