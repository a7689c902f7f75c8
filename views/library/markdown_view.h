// Widgets that draw model-written Markdown: MarkdownView lays the parsed
// blocks out one under another (or, when selectable, as one rich text), and
// MarkdownText is the full-size form the summary page uses.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace sorvan {

// Main thread only. Re-renders whenever the content, a style setter or the
// palette changes it. Inline Markdown (emphasis, code spans, links) is read inside each block;
// block structure always comes from MarkdownBlock::parse. Only http, https
// and mailto links are made clickable; other link targets show as text.
class MarkdownView : public QWidget {
  Q_OBJECT

 public:
  // `compact`: tighter spacing and smaller headings (the chat). `selectable`:
  // the whole content is one rich text, taken from a process-wide cache of the
  // 60 most recently built texts, so a selection can run across blocks.
  // How the text looks; given at construction, the view lays its content out
  // once instead of once per setter.
  struct Style {
    std::optional<QFont> baseFont{};
    std::optional<QColor> textColor{};
    double lineSpacing = 0;
    bool textSelection = false;
  };

  MarkdownView(std::string content, bool compact, bool selectable, QWidget* parent = nullptr);
  MarkdownView(std::string content, bool compact, bool selectable, Style style, QWidget* parent = nullptr);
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
  // How many times the content was laid out so far (tests count redraws).
  int renderCount() const { return renderCount_; }

 protected:
  // A new palette (a switch between light and dark) draws the text again in its colours.
  void changeEvent(QEvent* event) override;

 private:
  void render();
  void renderBlocks();
  void renderSelectable();
  void clearLayout();
  QLabel* makeLabel(const QString& html, const QFont& font);

  std::string content_;
  bool compact_;
  bool selectable_;
  bool selectionEnabled_;
  std::optional<QFont> baseFont_;
  std::optional<QColor> textColor_;
  double lineSpacing_;
  QVBoxLayout* layout_;
  QPalette renderedPalette_;  // the palette of the last layout
  int renderCount_ = 0;
};

// Full-size, non-selectable Markdown: a MarkdownView with compact and
// selectable both off. Main thread only.
class MarkdownText : public MarkdownView {
  Q_OBJECT

 public:
  explicit MarkdownText(std::string content, QWidget* parent = nullptr)
      : MarkdownView(std::move(content), false, false, parent) {}
  MarkdownText(std::string content, Style style, QWidget* parent = nullptr)
      : MarkdownView(std::move(content), false, false, std::move(style), parent) {}
};

}  // namespace sorvan
