// Markdown widgets: one label per block, or one selectable rich text.
#include "views/library/markdown_view.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "views/library/inline_markdown.h"
#include "views/library/markdown_block.h"
#include "views/library/markdown_render.h"
#include "views/library/text_style.h"

namespace sorvan {
namespace {

// Keeps the caller's white space and adds the requested extra line spacing.
QString richText(const QString& inlineHtml, double lineSpacing, bool italic = false) {
  QString style = "white-space:pre-wrap;";
  // At 0 or less the lines keep their normal height; 2 adds "line-height:2.0px", read as extra
  // distance rather than as the height itself.
  if (lineSpacing > 0) {
    style += QStringLiteral(" line-height:%1px; -qt-line-height-type:line-distance;").arg(lineSpacing, 0, 'f', 1);
  }
  if (italic) style += " font-style:italic;";
  return "<div style=\"" + style + "\">" + inlineHtml + "</div>";
}

// Works on a copy of the widget's palette, so the other roles stay. A later call wins, which lets
// markers and quotes turn secondary after makeLabel has coloured them.
void setForeground(QWidget* widget, const QColor& color) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  widget->setPalette(p);
}

}  // namespace

MarkdownView::MarkdownView(std::string content, bool compact, bool selectable, QWidget* parent)
    : MarkdownView(std::move(content), compact, selectable, Style{}, parent) {}

MarkdownView::MarkdownView(std::string content, bool compact, bool selectable, Style style, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), compact_(compact), selectable_(selectable),
      selectionEnabled_(style.textSelection), baseFont_(std::move(style.baseFont)),
      textColor_(std::move(style.textColor)), lineSpacing_(style.lineSpacing), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  render();
}

MarkdownView::~MarkdownView() = default;

// Equal text keeps the labels, and with them a selection the user has made; the other setters
// rebuild even when given the value they already have.
void MarkdownView::setContent(std::string content) {
  if (content == content_) return;
  content_ = std::move(content);
  render();
}

void MarkdownView::setBaseFont(const QFont& font) {
  baseFont_ = font;
  render();
}

void MarkdownView::setTextColor(const QColor& color) {
  textColor_ = color;
  render();
}

void MarkdownView::setLineSpacing(double points) {
  lineSpacing_ = points;
  render();
}

void MarkdownView::setTextSelectionEnabled(bool enabled) {
  selectionEnabled_ = enabled;
  render();
}

QList<QLabel*> MarkdownView::textLabels() const {
  QList<QLabel*> labels;
  // Labels are direct children of the view, made in block order, so they are found in that order.
  // Markers are told apart by object name alone; a renamed one would turn up here as text.
  for (QLabel* label : findChildren<QLabel*>()) {
    if (label->objectName() != QLatin1String("markdownMarker")) labels.push_back(label);
  }
  return labels;
}

void MarkdownView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The comparison with the palette of the last layout skips events that bring no new colours.
  if (event->type() == QEvent::PaletteChange && palette() != renderedPalette_) render();
}

// Rebuilds everything, so label pointers obtained from textLabels() dangle after the next call.
// The palette is recorded first, for changeEvent to compare against.
void MarkdownView::render() {
  ++renderCount_;
  renderedPalette_ = palette();
  clearLayout();
  if (selectable_) {
    renderSelectable();
  } else {
    renderBlocks();
  }
}

void MarkdownView::clearLayout() {
  // Labels and quote bars have the view as parent even inside nested rows, so direct children
  // suffice. Deleting them takes them out of their layouts; the loop then removes the nested
  // layouts and the stretch, while layout_ itself stays for the next build.
  for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
  while (QLayoutItem* item = layout_->takeAt(0)) delete item;
}

// Shared by all texts but code blocks. The view owns the label; the caller names it, puts it in a
// layout and overrides what differs, as the list marker does.
QLabel* MarkdownView::makeLabel(const QString& html, const QFont& font) {
  auto* label = new QLabel(this);
  label->setTextFormat(Qt::RichText);
  // A word wider than the column breaks anywhere rather than widening it.
  label->setText(breakableAnywhere(html, true));
  label->setFont(font);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setOpenExternalLinks(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);  // wrapped text is as tall as its width needs
  label->setSizePolicy(policy);
  // setTextInteractionFlags replaces the whole set, so the link flag is kept in both cases;
  // without it links would stop reacting when selection is off.
  Qt::TextInteractionFlags flags = Qt::LinksAccessibleByMouse;
  if (selectionEnabled_) flags |= Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
  label->setTextInteractionFlags(flags);
  setForeground(label, textColor_ ? *textColor_ : palette().color(QPalette::WindowText));
  return label;
}

void MarkdownView::renderSelectable() {
  // The reference points into the shared cache, which drops old entries as new texts are built, so
  // it is used at once and not kept. Font and line spacing are applied around the cached text, so
  // changing them needs no new entry.
  const QString& html = SelectableTextCache::shared().text(content_, compact_, palette());
  QLabel* label = makeLabel(richText(html, lineSpacing_), baseFont_ ? *baseFont_ : font());
  label->setObjectName("markdownSelectable");
  layout_->addWidget(label);
}

void MarkdownView::renderBlocks() {
  layout_->setSpacing(compact_ ? 6 : 10);
  const QFont base = baseFont_ ? *baseFont_ : font();
  const QColor secondary = secondaryColor(palette());
  for (const MarkdownBlock& block : MarkdownBlock::parse(content_)) {
    switch (block.kind) {
      case MarkdownBlock::Kind::heading: {
        QLabel* label = makeLabel(richText(inlineMarkdownHtml(block.text), lineSpacing_),
                                  markdownHeadingFont(block.level, compact_, false));
        label->setObjectName("markdownHeading");
        // Comes on top of the layout spacing: after another block a heading has 6 + 2 = 8 pixels
        // above it when compact, otherwise 10 + 4 = 14.
        label->setContentsMargins(0, compact_ ? 2 : 4, 0, 0);
        layout_->addWidget(label);
        break;
      }
      case MarkdownBlock::Kind::paragraph: {
        QLabel* label = makeLabel(richText(inlineMarkdownHtml(block.text), lineSpacing_), base);
        label->setObjectName("markdownParagraph");
        layout_->addWidget(label);
        break;
      }
      case MarkdownBlock::Kind::bullet:
      case MarkdownBlock::Kind::numbered: {
        auto* list = new QVBoxLayout;
        list->setSpacing(compact_ ? 3 : 5);
        for (std::size_t i = 0; i < block.items.size(); ++i) {
          auto* row = new QHBoxLayout;
          row->setSpacing(8);
          // Numbers come from the position in the block, not from the source: the third item, i =
          // 2, gets "3.".
          const QString marker = block.kind == MarkdownBlock::Kind::bullet
                                     ? QStringLiteral("\u2022")
                                     : QString::asprintf("%lld.", static_cast<long long>(i) + 1);
          QLabel* markerLabel = makeLabel(marker.toHtmlEscaped(), base);
          markerLabel->setObjectName("markdownMarker");
          setForeground(markerLabel, secondary);
          // Undoes makeLabel's flexible width and wrapping: the marker keeps its own width, the
          // item takes the rest, and "10." stays on one line.
          markerLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
          markerLabel->setWordWrap(false);
          QLabel* item = makeLabel(richText(inlineMarkdownHtml(block.items[i]), lineSpacing_), base);
          item->setObjectName(block.kind == MarkdownBlock::Kind::bullet ? "markdownBullet" : "markdownNumbered");
          row->addWidget(markerLabel, 0, Qt::AlignTop);
          row->addWidget(item, 1, Qt::AlignTop);
          list->addLayout(row);
        }
        layout_->addLayout(list);
        break;
      }
      case MarkdownBlock::Kind::quote: {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* bar = new QFrame(this);
        bar->setObjectName("markdownQuoteBar");
        bar->setFixedWidth(3);
        bar->setStyleSheet("background:" + cssColor(accentColor(palette(), 0.5)) + "; border-radius:1.5px;");
        QLabel* label = makeLabel(richText(inlineMarkdownHtml(block.text), lineSpacing_, true), base);
        label->setObjectName("markdownQuote");
        setForeground(label, secondary);
        // Without an alignment the bar stretches to the height of the quoted text, whereas list
        // markers stay at the top.
        row->addWidget(bar);
        row->addWidget(label, 1);
        layout_->addLayout(row);
        break;
      }
      case MarkdownBlock::Kind::code: {
        // Bypasses makeLabel because code is plain text: "<b>" shows as typed. Base font and line
        // spacing do not apply here either.
        auto* label = new QLabel(this);
        label->setObjectName("markdownCode");
        label->setTextFormat(Qt::PlainText);
        label->setText(breakableAnywhere(QString::fromStdString(block.text)));
        label->setFont(markdownCodeFont());
        label->setWordWrap(true);
        setForeground(label, textColor_ ? *textColor_ : palette().color(QPalette::WindowText));
        if (selectionEnabled_) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setStyleSheet("QLabel { background:" + cssColor(quaternaryColor(palette(), 0.35)) +
                             "; border-radius:8px; padding:10px; }");
        layout_->addWidget(label);
        break;
      }
    }
  }
  layout_->addStretch(1);  // extra height stays below the last block
}

}  // namespace sorvan
