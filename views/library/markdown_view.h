// Widgets that draw model-written Markdown: MarkdownView lays the parsed
// blocks out one under another (or, when selectable, as one rich text), and
// MarkdownText is the full-size form the summary page uses.
#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace sorvan {

// Main thread only. Re-renders whenever the content or a style setter changes
// it. Inline Markdown (emphasis, code spans, links) is read inside each block;
// block structure always comes from MarkdownBlock::parse. Only http, https
// and mailto links are made clickable; other link targets show as text.
class MarkdownView : public QWidget {
  Q_OBJECT

 public:
  // `compact`: tighter spacing and smaller headings (the chat). `selectable`:
  // the whole content is one rich text, taken from a process-wide cache of the
  // 60 most recently built texts, so a selection can run across blocks.
  MarkdownView(std::string content, bool compact, bool selectable, QWidget* parent = nullptr);
  ~MarkdownView() override;

  const std::string& content() const { return content_; }
  // Renders again only when the text differs.
  void setContent(std::string content);
  bool compact() const { return compact_; }
  bool selectable() const { return selectable_; }

  // The font of text that has none of its own (paragraphs, list items, quotes):
  // the "font set from outside". Headings and code keep their own fonts.
  void setBaseFont(const QFont& font);
  // The foreground of text that has no colour of its own; the palette's text
  // colour when unset.
  void setTextColor(const QColor& color);
  // Extra points between the lines of one block.
  void setLineSpacing(double points);
  // Mouse and keyboard selection of the text (the chat turns it on).
  void setTextSelectionEnabled(bool enabled);

  // The labels showing text, in block order (for tests and accessibility).
  QList<QLabel*> textLabels() const;

 private:
  void render();
  void renderBlocks();
  void renderSelectable();
  void clearLayout();
  QLabel* makeLabel(const QString& html, const QFont& font);

  std::string content_;
  bool compact_;
  bool selectable_;
  bool selectionEnabled_ = false;
  std::optional<QFont> baseFont_;
  std::optional<QColor> textColor_;
  double lineSpacing_ = 0;
  QVBoxLayout* layout_;
};

// Full-size, non-selectable Markdown: a MarkdownView with compact and
// selectable both off. Main thread only.
class MarkdownText : public MarkdownView {
  Q_OBJECT

 public:
  explicit MarkdownText(std::string content, QWidget* parent = nullptr)
      : MarkdownView(std::move(content), false, false, parent) {}
};

}  // namespace sorvan
