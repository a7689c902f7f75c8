// Text that remembers, byte by byte, whether it came from a chat template's own
// text or from a value handed to the template (a message, a tool description).
// The tokenizer turns control-token strings into control ids only where every
// byte came from the template, so a book that contains "<turn|>" cannot end
// the model's turn. Plain value type; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvan {

enum class TextOrigin : std::uint8_t { Template = 0, Content = 1 };

class TaggedText {
 public:
  TaggedText() = default;
  TaggedText(std::string_view text, TextOrigin origin)
      : text_(text), origin_(text.size(), static_cast<char>(origin)) {}

  const std::string& text() const { return text_; }
  // One byte per text byte: 0 for template text, 1 for content.
  const std::string& origins() const { return origin_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  TextOrigin originAt(std::size_t i) const { return static_cast<TextOrigin>(origin_[i]); }
  // True when any byte of the text is content.
  bool hasContent() const { return origin_.find('\1') != std::string::npos; }

  void append(std::string_view text, TextOrigin origin) {
    text_.append(text);
    origin_.append(text.size(), static_cast<char>(origin));
  }
  void append(const TaggedText& other) {
    text_.append(other.text_);
    origin_.append(other.origin_);
  }
  // Bytes [pos, pos + count) with their origins; count is clamped.
  TaggedText substr(std::size_t pos, std::size_t count = std::string::npos) const {
    TaggedText out;
    out.text_ = text_.substr(pos, count);
    out.origin_ = origin_.substr(pos, count);
    return out;
  }
  void clear() {
    text_.clear();
    origin_.clear();
  }
  bool operator==(const TaggedText&) const = default;

 private:
  std::string text_;
  std::string origin_;
};

}  // namespace sorvan
