// Markdown widgets (first version: plain text).
#include "views/library/markdown_view.h"

#include <QLabel>
#include <QVBoxLayout>

namespace sorvan {

MarkdownView::MarkdownView(std::string content, bool compact, bool selectable, QWidget* parent)
    : QWidget(parent), content_(std::move(content)), compact_(compact), selectable_(selectable),
      layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  render();
}

MarkdownView::~MarkdownView() = default;

void MarkdownView::setContent(std::string content) {
  if (content == content_) return;
  content_ = std::move(content);
  render();
}
void MarkdownView::setBaseFont(const QFont& font) { baseFont_ = font; render(); }
void MarkdownView::setTextColor(const QColor& color) { textColor_ = color; render(); }
void MarkdownView::setLineSpacing(double points) { lineSpacing_ = points; render(); }
void MarkdownView::setTextSelectionEnabled(bool enabled) { selectionEnabled_ = enabled; render(); }
QList<QLabel*> MarkdownView::textLabels() const { return findChildren<QLabel*>(); }
void MarkdownView::render() {
  clearLayout();
  layout_->addWidget(makeLabel(QString::fromStdString(content_).toHtmlEscaped(), font()));
}
void MarkdownView::renderBlocks() {}
void MarkdownView::renderSelectable() {}
void MarkdownView::clearLayout() {
  while (QLayoutItem* item = layout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}
QLabel* MarkdownView::makeLabel(const QString& html, const QFont& font) {
  auto* label = new QLabel(html, this);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

}  // namespace sorvan
