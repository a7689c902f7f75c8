// Heading fonts, the selectable rich text and its cache.
#include "views/library/markdown_render.h"

#include <functional>

#include "core/text.h"
#include "views/library/inline_markdown.h"
#include "views/library/markdown_block.h"
#include "views/library/text_style.h"

namespace sorvan {
namespace {

// Turns Markdown into one HTML string for selectable text and keeps recent results.
// SelectableTextCache::text looks the content up by key and, on a miss, has markdownSelectableHtml
// parse it into blocks and join their HTML. Blocks are kept apart by plain newlines rather than
// HTML paragraphs, so the layout depends on the pre-wrap div around the whole.
QString fontStyle(const QFont& font) {
  return QStringLiteral("font-size:%1pt; font-weight:%2;")
      .arg(QString::number(font.pointSizeF(), 'f', 1))
      .arg(static_cast<int>(font.weight()));
}

QString span(const QString& style, const QString& html) {
  return "<span style=\"" + style + "\">" + html + "</span>";
}

void listItems(const MarkdownBlock& block, const QString& secondary, QString& out) {
  for (std::size_t i = 0; i < block.items.size(); ++i) {
    // The first item is set off from an earlier block by a blank line, later items by one newline:
    // paragraph "A" and bullets x, y give A, a blank line, then x and y on adjoining lines.
    if (!out.isEmpty()) out += i == 0 ? "\n\n" : "\n";
    const QString marker = block.kind == MarkdownBlock::Kind::bullet
                               ? QStringLiteral("\u2022  ")
                               : QString::number(static_cast<long long>(i) + 1) + QStringLiteral(".  ");
    out += span("color:" + secondary + ";", marker) + inlineMarkdownHtml(block.items[i]);
  }
}

}  // namespace

QFont markdownHeadingFont(int level, bool compact, bool selectable) {
  const auto semibold = std::optional<QFont::Weight>(QFont::DemiBold);
  if (level == 1) return textStyleFont(compact ? TextStyle::title3 : TextStyle::title2, semibold);
  // Selectable text passes true here, so its level 2 headings get the headline font, like levels 3
  // to 6.
  if (level == 2 && !compact && !selectable) return textStyleFont(TextStyle::title3, semibold);
  return textStyleFont(TextStyle::headline);
}

QFont markdownCodeFont() { return textStyleFont(TextStyle::callout, std::nullopt, FontDesign::monospaced); }

QString markdownSelectableHtml(const std::string& content, bool compact, const QPalette& palette) {
  const QString secondary = cssColor(secondaryColor(palette));
  const QFont code = markdownCodeFont();
  QString out;
  for (const MarkdownBlock& block : MarkdownBlock::parse(content)) {
    const bool isList = block.kind == MarkdownBlock::Kind::bullet || block.kind == MarkdownBlock::Kind::numbered;
    if (isList) {
      listItems(block, secondary, out);
      continue;
    }
    if (!out.isEmpty()) out += "\n\n";
    switch (block.kind) {
      case MarkdownBlock::Kind::heading:
        out += span(fontStyle(markdownHeadingFont(block.level, compact, true)), inlineMarkdownHtml(block.text));
        break;
      case MarkdownBlock::Kind::paragraph: out += inlineMarkdownHtml(block.text); break;
      case MarkdownBlock::Kind::quote: out += span("color:" + secondary + ";", inlineMarkdownHtml(block.text)); break;
      case MarkdownBlock::Kind::code:
        // Code skips the inline Markdown step, so it must be escaped here; otherwise "<b>" in a
        // listing would act as a tag.
        out += span("font-family:'" + code.family() + "',monospace; " + fontStyle(code),
                    QString::fromStdString(block.text).toHtmlEscaped());
        break;
      default: break;
    }
  }
  // Without pre-wrap, HTML would collapse the newlines between blocks and inside code to single
  // spaces.
  return "<div style=\"white-space:pre-wrap;\">" + out + "</div>";
}

SelectableTextCache& SelectableTextCache::shared() {
  static SelectableTextCache cache;
  return cache;
}

QString SelectableTextCache::key(const std::string& content, bool compact, const QPalette& palette) {
  // The colour is part of the key because it is written into the HTML, so a palette with another
  // secondary colour gets its own entry. "Hi" in compact form gives a key starting "c2#".
  return QString(compact ? "c" : "f") + QString::number(text::graphemeCount(content)) + "#" +
         QString::number(std::hash<std::string>()(content)) + "@" + cssColor(secondaryColor(palette));
}

// The returned reference points into the cache; copy the text if it must outlive the entry's
// eviction or a clear().
const QString& SelectableTextCache::text(const std::string& content, bool compact, const QPalette& palette) {
  const QString k = key(content, compact, palette);
  if (auto it = texts_.find(k); it != texts_.end()) return it->second;
  // Evicts the oldest built entry, as a hit doesn't move its key in order_. Both containers must
  // hold the same keys.
  if (order_.size() >= kCapacity) {
    texts_.erase(order_.front());
    order_.pop_front();
  }
  ++builds_;
  order_.push_back(k);
  return texts_.emplace(k, markdownSelectableHtml(content, compact, palette)).first->second;
}

// Leaves builds_ as it is, so the count runs on across clears.
void SelectableTextCache::clear() {
  texts_.clear();
  order_.clear();
}

}  // namespace sorvan
