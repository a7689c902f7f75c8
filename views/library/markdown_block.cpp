// Line-based Markdown block parser. Each line is trimmed and tested, in this
// order: fence, inside a fence, blank, horizontal rule, heading, bullet item,
// numbered item, quote, plain line. At most one accumulator (paragraph lines,
// bullet items, numbered items, quote lines) holds anything at a time.
#include "views/library/markdown_block.h"

#include <unicode/uchar.h>

#include <QString>

#include "core/text.h"

namespace sorvan {
namespace {

constexpr std::string_view kFence = "```";

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Every line break character ends a line on its own, so CR LF gives an empty
// line between its two characters; an empty text is one empty line.
std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines(1);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = text::nextCodePoint(s, pos);
    if (isLineBreak(c)) {
      lines.emplace_back();
    } else {
      lines.back().append(s.substr(start, pos - start));
    }
  }
  return lines;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// At least three characters once white space is removed, all "*", all "-" or
// all "_".
bool isHorizontalRule(std::string_view line) {
  std::size_t count = 0;
  char32_t first = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char32_t c = text::nextCodePoint(line, pos);
    if (text::isSpaceOrTab(c)) continue;
    if (count == 0) {
      if (c != U'*' && c != U'-' && c != U'_') return false;
      first = c;
    } else if (c != first) {
      return false;
    }
    ++count;
  }
  return count >= 3;
}

// The level of a heading line: 1 to 6 "#" followed by a space; 0 otherwise.
int headingLevel(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') return 0;
  // A combining mark after the space would make it part of another character.
  std::size_t pos = hashes + 1;
  if (pos < line.size() && u_hasBinaryProperty(static_cast<UChar32>(text::nextCodePoint(line, pos)),
                                               UCHAR_GRAPHEME_EXTEND)) {
    return 0;
  }
  return static_cast<int>(hashes);
}

std::optional<std::string> bulletItem(std::string_view line) {
  for (std::string_view marker : {"- ", "* ", "+ ", "\u2022 "}) {
    if (line.starts_with(marker)) return text::trimmedSpacesAndTabs(line.substr(marker.size()));
  }
  return std::nullopt;
}

// 1 to 3 number characters (any script, any numeric type), then ". " or ") ",
// then a non-empty item.
std::optional<std::string> numberedItem(std::string_view line) {
  std::size_t pos = 0;
  int numbers = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    const char32_t c = text::nextCodePoint(line, next);
    if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) == U_NT_NONE) break;
    pos = next;
    // Combining marks belong to the number character before them.
    while (pos < line.size()) {
      std::size_t after = pos;
      if (!u_hasBinaryProperty(static_cast<UChar32>(text::nextCodePoint(line, after)), UCHAR_GRAPHEME_EXTEND)) break;
      pos = after;
    }
    if (++numbers > 3) return std::nullopt;
  }
  if (numbers == 0) return std::nullopt;
  const std::string_view rest = line.substr(pos);
  if (!rest.starts_with(". ") && !rest.starts_with(") ")) return std::nullopt;
  std::string item = text::trimmedSpacesAndTabs(rest.substr(2));
  if (item.empty()) return std::nullopt;
  return item;
}

class Parser {
 public:
  void line(const std::string& raw) {
    const std::string trimmed = text::trimmedSpacesAndTabs(raw);
    if (std::string_view(trimmed).starts_with(kFence)) return fence();
    if (inCode_) return codeLines_.push_back(raw);
    if (trimmed.empty() || isHorizontalRule(trimmed)) return flushAll();
    if (const int level = headingLevel(trimmed)) {
      flushAll();
      blocks_.push_back(MarkdownBlock::heading(level, text::trimmedSpacesAndTabs(std::string_view(trimmed).substr(level))));
      return;
    }
    if (auto item = bulletItem(trimmed)) {
      flushParagraph();
      flushNumbered();
      flushQuote();
      return bullets_.push_back(std::move(*item));
    }
    if (auto item = numberedItem(trimmed)) {
      flushParagraph();
      flushBullets();
      flushQuote();
      return numbered_.push_back(std::move(*item));
    }
    if (trimmed.front() == '>') {
      flushParagraph();
      flushLists();
      return quoteLines_.push_back(text::trimmedSpacesAndTabs(std::string_view(trimmed).substr(1)));
    }
    flushLists();
    flushQuote();
    paragraphLines_.push_back(trimmed);
  }

  std::vector<MarkdownBlock> finish() {
    if (!codeLines_.empty()) blocks_.push_back(MarkdownBlock::code(joined(codeLines_, "\n")));
    codeLines_.clear();
    flushAll();
    return std::move(blocks_);
  }

 private:
  void fence() {
    if (inCode_) {
      blocks_.push_back(MarkdownBlock::code(joined(codeLines_, "\n")));
      codeLines_.clear();
      inCode_ = false;
    } else {
      flushAll();
      inCode_ = true;
    }
  }
  void flushParagraph() {
    if (paragraphLines_.empty()) return;
    blocks_.push_back(MarkdownBlock::paragraph(joined(paragraphLines_, " ")));
    paragraphLines_.clear();
  }
  void flushBullets() {
    if (bullets_.empty()) return;
    blocks_.push_back(MarkdownBlock::bullet(std::move(bullets_)));
    bullets_.clear();
  }
  void flushNumbered() {
    if (numbered_.empty()) return;
    blocks_.push_back(MarkdownBlock::numbered(std::move(numbered_)));
    numbered_.clear();
  }
  void flushLists() {
    flushBullets();
    flushNumbered();
  }
  void flushQuote() {
    if (quoteLines_.empty()) return;
    blocks_.push_back(MarkdownBlock::quote(joined(quoteLines_, " ")));
    quoteLines_.clear();
  }
  void flushAll() {
    flushParagraph();
    flushLists();
    flushQuote();
  }

  std::vector<MarkdownBlock> blocks_;
  std::vector<std::string> paragraphLines_, bullets_, numbered_, quoteLines_, codeLines_;
  bool inCode_ = false;
};

}  // namespace

std::vector<MarkdownBlock> MarkdownBlock::parse(std::string_view markdown) {
  std::string repaired;
  if (!text::isValidUTF8(markdown)) {
    repaired = QString::fromUtf8(markdown.data(), static_cast<qsizetype>(markdown.size())).toStdString();
    markdown = repaired;
  }
  Parser parser;
  for (const std::string& line : splitLines(markdown)) parser.line(line);
  return parser.finish();
}

}  // namespace sorvan
