// Inline Markdown reader. Code spans, links and escapes are recognised in one
// left-to-right scan; emphasis runs of "*", "_" and "~~" are then paired with
// the usual delimiter-stack rules (flanking runs, underscores not inside
// words, strong before emphasis), and whatever stays unpaired is literal.
#include "views/library/inline_markdown.h"

#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text.h"

namespace sorvan {
namespace {

// Turns the text into code points, so that one index step in the reader is one character.
// Malformed UTF-8 goes through QString first, which puts replacement characters where the bad
// bytes were. `repaired` is declared outside the branch because `text` becomes a view of it.
std::u32string decode(std::string_view text) {
  std::string repaired;
  if (!text::isValidUTF8(text)) {
    repaired = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString();
    text = repaired;
  }
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(text::nextCodePoint(text, pos));
  return out;
}

QString escaped(std::u32string_view s) {
  QString out = QString::fromUcs4(s.data(), static_cast<qsizetype>(s.size()));
  return out.toHtmlEscaped();
}

// ICU counts only the Unicode punctuation categories; ASCII signs such as "$", "+" and "~" are
// symbols there and are added by hand, so that they can be escaped and count in the flanking
// tests.
bool isPunctuation(char32_t c) {
  return u_ispunct(static_cast<UChar32>(c)) ||
         (c < 0x80 && std::u32string_view(U"$+<=>^`|~").find(c) != std::u32string_view::npos);
}
// Zero counts as white space, so the start and the end of the text, which the reader sees as 0,
// behave like a space beside a delimiter run.
bool isSpace(char32_t c) { return c == 0 || u_isUWhiteSpace(static_cast<UChar32>(c)); }

// One piece of output: literal rich text, or a run of delimiter characters
// that may open or close emphasis.
struct Piece {
  QString html;
  char32_t delimiter = 0;
  // Characters not yet used by a pair; what is left at the end is printed literally.
  int count = 0;
  bool canOpen = false;
  bool canClose = false;
  QString tagsBefore;  // closing tags, emitted before the remaining run
  QString tagsAfter;   // opening tags, emitted after the remaining run
};

class InlineReader {
 public:
  explicit InlineReader(std::u32string s) : s_(std::move(s)) {}

  // Pairing waits until the whole text is scanned, because an opener is known to match only once
  // its closer has been seen. In "**a*" one star of the first run pairs and the other stays,
  // giving "*<i>a</i>".
  QString read() {
    while (pos_ < s_.size()) step();
    pairEmphasis();
    QString out;
    for (const Piece& piece : pieces_) {
      out += piece.tagsBefore;
      if (piece.delimiter) {
        out += escaped(std::u32string(static_cast<std::size_t>(piece.count), piece.delimiter));
      } else {
        out += piece.html;
      }
      out += piece.tagsAfter;
    }
    return out;
  }

 private:
  char32_t at(std::size_t i) const { return i < s_.size() ? s_[i] : 0; }
  void literal(const QString& html) { pieces_.push_back(Piece{html}); }

  // Each branch moves pos_ forward, which is what ends the loop in read(). link() and autolink()
  // do so only when they succeed; on false they have changed nothing, and the bracket falls
  // through to the literal case. A backslash before anything but ASCII punctuation is kept as
  // text.
  void step() {
    const char32_t c = s_[pos_];
    if (c == U'\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] < 0x80 && isPunctuation(s_[pos_ + 1])) {
      literal(escaped(s_.substr(pos_ + 1, 1)));
      pos_ += 2;
    } else if (c == U'`') {
      codeSpan();
    } else if (c == U'[' && link()) {
    } else if (c == U'<' && autolink()) {
    } else if (c == U'*' || c == U'_' || c == U'~') {
      delimiterRun(c);
    } else {
      literal(escaped(s_.substr(pos_, 1)));
      ++pos_;
    }
  }

  std::size_t runLength(std::size_t from, char32_t c) const {
    std::size_t end = from;
    while (end < s_.size() && s_[end] == c) ++end;
    return end - from;
  }

  // A run of n backquotes up to the next run of exactly n; else literal.
  void codeSpan() {
    const std::size_t n = runLength(pos_, U'`');
    for (std::size_t i = pos_ + n; i < s_.size();) {
      // Runs are measured and skipped whole, so part of a longer run cannot close the span: in
      // "``a`b``" the single backquote is passed over and the content is "a`b".
      const std::size_t m = runLength(i, U'`');
      if (m == 0) {
        ++i;
        continue;
      }
      if (m == n) {
        std::u32string content = s_.substr(pos_ + n, i - pos_ - n);
        // One space is dropped from each side, which lets content begin or end with a backquote;
        // content made only of spaces is kept.
        if (content.size() >= 2 && content.front() == U' ' && content.back() == U' ' &&
            content.find_first_not_of(U' ') != std::u32string::npos) {
          content = content.substr(1, content.size() - 2);
        }
        literal("<code>" + escaped(content) + "</code>");
        pos_ = i + m;
        return;
      }
      i += m;
    }
    // Only the opening run becomes literal; the text after it is scanned as usual.
    literal(escaped(s_.substr(pos_, n)));
    pos_ += n;
  }

  static bool isOpenableURL(const QString& url) {
    const QString lower = url.toLower();
    return lower.startsWith("http://") || lower.startsWith("https://") || lower.startsWith("mailto:");
  }

  // innerHtml has to be escaped already, while the URL is escaped here, so a quote in it cannot
  // end the href attribute.
  void emitLink(const QString& innerHtml, const QString& url) {
    if (isOpenableURL(url)) {
      literal("<a href=\"" + url.toHtmlEscaped() + "\">" + innerHtml + "</a>");
    } else {
      literal(innerHtml);
    }
  }

  // [text](destination "optional title")
  bool link() {
    // Finds the bracket that balances the first one, skipping escaped characters: in "[a [b] c]"
    // the depth goes 1, 2, 1, 0. `close` left equal to pos_ means none was found.
    int depth = 0;
    std::size_t close = pos_;
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      if (s_[i] == U'\\') {
        ++i;
      } else if (s_[i] == U'[') {
        ++depth;
      } else if (s_[i] == U']' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == pos_ || at(close + 1) != U'(') return false;
    std::size_t i = close + 2;
    while (i < s_.size() && s_[i] == U' ') ++i;
    const std::size_t destStart = i;
    // Balanced parentheses may appear inside the destination.
    for (int parens = 0; i < s_.size() && !isSpace(s_[i]); ++i) {
      // A ")" with no open partner ends the destination, so "(a_(b))" yields "a_(b)".
      if (s_[i] == U'(') ++parens;
      if (s_[i] == U')' && parens-- == 0) break;
    }
    const std::u32string destination = s_.substr(destStart, i - destStart);
    while (i < s_.size() && s_[i] == U' ') ++i;
    // The title is skipped and not shown; one without a closing quote makes the whole link
    // literal.
    if (at(i) == U'"') {
      const std::size_t end = s_.find(U'"', i + 1);
      if (end == std::u32string::npos) return false;
      i = end + 1;
      while (i < s_.size() && s_[i] == U' ') ++i;
    }
    if (at(i) != U')') return false;
    const std::u32string label = s_.substr(pos_ + 1, close - pos_ - 1);
    // The label gets a reader of its own, so emphasis works inside it but cannot pair with runs
    // outside. The label is shorter than the text, so the recursion ends.
    emitLink(InlineReader(label).read(), QString::fromUcs4(destination.data(), static_cast<qsizetype>(destination.size())));
    pos_ = i + 1;
    return true;
  }

  // <scheme:...> with no spaces inside.
  bool autolink() {
    const std::size_t end = s_.find(U'>', pos_ + 1);
    if (end == std::u32string::npos) return false;
    const std::u32string inner = s_.substr(pos_ + 1, end - pos_ - 1);
    const std::size_t colon = inner.find(U':');
    // At least two characters must precede the colon, so "<a:b>" stays literal.
    if (colon == std::u32string::npos || colon < 2) return false;
    for (char32_t c : inner) {
      if (isSpace(c) || c == U'<') return false;
    }
    const QString url = QString::fromUcs4(inner.data(), static_cast<qsizetype>(inner.size()));
    emitLink(url.toHtmlEscaped(), url);
    pos_ = end + 1;
    return true;
  }

  void delimiterRun(char32_t c) {
    const std::size_t n = runLength(pos_, c);
    const char32_t before = pos_ > 0 ? s_[pos_ - 1] : 0;
    const char32_t after = at(pos_ + n);
    // A run can open when it leans on the text after it and close when it leans on the text before
    // it. The star in "a * b" has spaces on both sides and does neither.
    const bool leftFlanking =
        !isSpace(after) && (!isPunctuation(after) || isSpace(before) || isPunctuation(before));
    const bool rightFlanking =
        !isSpace(before) && (!isPunctuation(before) || isSpace(after) || isPunctuation(after));
    Piece piece;
    piece.delimiter = c;
    piece.count = static_cast<int>(n);
    // In "snake_case" the underscore leans both ways with no punctuation beside it, so it neither
    // opens nor closes; a star there could do both.
    if (c == U'_') {
      piece.canOpen = leftFlanking && (!rightFlanking || isPunctuation(before));
      piece.canClose = rightFlanking && (!leftFlanking || isPunctuation(after));
    } else {
      piece.canOpen = leftFlanking;
      piece.canClose = rightFlanking;
    }
    if (c == U'~' && n != 2) piece.canOpen = piece.canClose = false;
    pieces_.push_back(piece);
    pos_ += n;
  }

  static std::pair<QString, QString> tags(char32_t c, int used) {
    if (c == U'~') return {"<s>", "</s>"};
    return used == 2 ? std::pair<QString, QString>{"<b>", "</b>"} : std::pair<QString, QString>{"<i>", "</i>"};
  }

  void pairEmphasis() {
    for (std::size_t closer = 0; closer < pieces_.size(); ++closer) {
      // The references stay valid because pairing changes pieces but never adds or removes any.
      Piece& close = pieces_[closer];
      while (close.delimiter && close.canClose && close.count > 0) {
        const std::optional<std::size_t> opener = findOpener(closer);
        if (!opener) break;
        Piece& open = pieces_[*opener];
        const int used = (close.delimiter == U'~') ? 2 : (open.count >= 2 && close.count >= 2 ? 2 : 1);
        const auto [openTag, closeTag] = tags(close.delimiter, used);
        open.count -= used;
        close.count -= used;
        // Later pairs lie outside earlier ones, so opening tags are prepended and closing tags
        // appended. "***a***" uses two characters, then one, and becomes "<i><b>a</b></i>".
        open.tagsAfter = openTag + open.tagsAfter;
        close.tagsBefore += closeTag;
        // Runs between a pair can no longer pair with anything.
        for (std::size_t k = *opener + 1; k < closer; ++k) pieces_[k].canOpen = pieces_[k].canClose = false;
      }
    }
  }

  std::optional<std::size_t> findOpener(std::size_t closer) const {
    const Piece& close = pieces_[closer];
    // Searches backwards from the piece before the closer, so the nearest fitting opener wins.
    for (std::size_t k = closer; k-- > 0;) {
      const Piece& p = pieces_[k];
      if (p.delimiter != close.delimiter || !p.canOpen || p.count == 0) continue;
      if (close.delimiter == U'~' && p.count != 2) continue;
      // A run that can both open and close pairs only when the lengths allow it.
      if ((p.canClose || close.canOpen) && (p.count + close.count) % 3 == 0 &&
          !(p.count % 3 == 0 && close.count % 3 == 0)) {
        // In "*a**b*" the middle run can open and close, and 1 + 2 is a multiple of 3, so it is
        // passed over; the outer stars pair and give "<i>a**b</i>".
        continue;
      }
      return k;
    }
    return std::nullopt;
  }

  std::u32string s_;
  std::size_t pos_ = 0;
  std::vector<Piece> pieces_;
};

}  // namespace

QString inlineMarkdownHtml(std::string_view text) { return InlineReader(decode(text)).read(); }

}  // namespace sorvan
