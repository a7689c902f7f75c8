// One heading or paragraph of an XHTML or HTML document, in document order.
#pragma once

#include <ostream>
#include <string>

namespace sorvan {

// A value; blocks made by the extractor never carry empty text.
struct HTMLBlock {
  enum class Kind { heading, paragraph };

  Kind kind = Kind::paragraph;
  int level = 0;  // 1 to 6 for a heading, 0 for a paragraph
  std::string text;

  static HTMLBlock heading(int level, std::string text) {
    return {Kind::heading, level, std::move(text)};
  }
  static HTMLBlock paragraph(std::string text) { return {Kind::paragraph, 0, std::move(text)}; }

  bool isHeading() const { return kind == Kind::heading; }
  friend bool operator==(const HTMLBlock&, const HTMLBlock&) = default;
};

// For test failure messages.
inline std::ostream& operator<<(std::ostream& out, const HTMLBlock& block) {
  if (block.isHeading()) return out << "h" << block.level << "(\"" << block.text << "\")";
  return out << "p(\"" << block.text << "\")";
}

}  // namespace sorvan
