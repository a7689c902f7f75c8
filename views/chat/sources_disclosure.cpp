/*
 * Shows the sources of one chat answer as a button labelled from the passages, and creates the
 * passage widgets only on expansion. A click flips the state through setExpanded, which builds or
 * deletes the list and then has updateButton redraw the chevron to match. The passages are kept by
 * value in the widget, so every expansion rebuilds the list from the same data.
 */
#include "views/chat/sources_disclosure.h"

#include <QLabel>
#include <QRegularExpression>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/text.h"
#include "views/chat/chat_style.h"
#include "views/library/library_style.h"
#include "views/library/symbols.h"

namespace sorvan {

namespace cs = chatstyle;

namespace {

// The lines of a passage shown under its chapter.
constexpr int kExcerptLines = 4;

}  // namespace

// Passages without a title are skipped, so one titled passage among untitled ones yields just that
// title. Titles A, B, A, C reduce to A, B, C and give "A and 2 more".
std::string sourcesLabel(const std::vector<Passage>& sources) {
  std::vector<std::string> titles;
  for (const Passage& passage : sources) {
    if (!passage.chapterTitle) continue;
    bool seen = false;
    for (const std::string& title : titles) seen = seen || text::canonicallyEqual(title, *passage.chapterTitle);
    if (!seen) titles.push_back(*passage.chapterTitle);
  }
  if (titles.size() == 1) return titles[0];
  if (titles.size() == 2) return titles[0] + ", " + titles[1];
  if (titles.size() >= 3) return titles[0] + " and " + std::to_string(titles.size() - 1) + " more";
  // Reached only when no passage has a title; an empty vector gives "0 passages".
  const std::size_t count = sources.size();
  return std::to_string(count) + " passage" + (count == 1 ? "" : "s");
}

SourcesDisclosure::SourcesDisclosure(std::vector<Passage> sources, QWidget* parent)
    : QWidget(parent), sources_(std::move(sources)) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(4, 0, 0, 0);
  layout_->setSpacing(8);

  button_ = new QToolButton(this);
  button_->setObjectName("sourcesButton");
  button_->setAutoRaise(true);
  button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button_->setFont(cs::font(cs::TextStyle::caption));
  button_->setCursor(Qt::PointingHandCursor);
  QPalette p = button_->palette();
  p.setColor(QPalette::ButtonText, cs::secondary(this));
  button_->setPalette(p);
  layout_->addWidget(button_, 0, Qt::AlignLeft);
  connect(button_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
  updateButton();
}

void SourcesDisclosure::setExpanded(bool expanded) {
  // Without this return a repeated expand would build a second list and lose the pointer to the
  // first, which would stay in the layout.
  if (expanded == expanded_) return;
  expanded_ = expanded;
  if (expanded_) {
    buildList();
  } else {
    // Deleting the widget also takes it out of layout_ and destroys its labels. The click comes
    // from button_, which is outside the list, so deletion need not wait.
    delete list_;
    list_ = nullptr;
  }
  updateButton();
}

void SourcesDisclosure::updateButton() {
  // The chevron and the quote mark lead the label, both from the icon set,
  // as tall as the label's text; the symbol property names the chevron that
  // is showing.
  const char* chevron = expanded_ ? "chevron.down" : "chevron.right";
  cs::tagSymbol(button_, chevron);
  const int side = button_->fontMetrics().height();
  // Wide enough for two square symbols and a third of a side more: a text height of 15 gives 35 by
  // 15.
  button_->setIconSize(QSize(side * 2 + side / 3, side));
  button_->setIcon(symbolRowIcon(chevron, "text.quote", cs::secondary(this), side));
  const QString label = QString::fromStdString(sourcesLabel(sources_));
  // Qt reads "&" in button text as a mnemonic mark, hence the conversion; the "label" property
  // keeps the string as sourcesLabel returned it.
  button_->setText(libraryui::literalButtonText(label));
  button_->setProperty("label", label);
}

void SourcesDisclosure::buildList() {
  auto* box = new cs::RoundedBox(this, 8);
  box->setFill(cs::secondaryBackground(this));
  list_ = box;
  list_->setObjectName("passageList");
  auto* column = new QVBoxLayout(list_);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(10);
  for (const Passage& passage : sources_) {
    auto* entry = new QVBoxLayout;
    entry->setSpacing(3);
    if (passage.chapterTitle) {
      auto* title = new QLabel(QString::fromStdString(*passage.chapterTitle), list_);
      title->setObjectName("passageTitle");
      // By default a QLabel guesses the format, and a title that looks like markup would be
      // rendered as such.
      title->setTextFormat(Qt::PlainText);
      title->setFont(cs::font(cs::TextStyle::caption2, QFont::DemiBold));
      cs::setForeground(title, cs::accent(this));
      entry->addWidget(title);
    }
    // An excerpt in whole lines, as a search hit's: a passage runs to
    // many lines, and blank lines between its paragraphs would take the
    // few shown.
    static const QRegularExpression blankLines("\\n\\s*\\n");
    auto* body = new libraryui::ClampedLabel(kExcerptLines, list_);
    body->setObjectName("passageText");
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->setFont(cs::font(cs::TextStyle::caption));
    // \s* also matches newlines, so a run of several blank lines collapses in one match: "a\n
    // \n\nb" becomes "a\nb".
    body->setFullText(QString::fromStdString(passage.text).replace(blankLines, "\n"));
    cs::setForeground(body, cs::secondary(this));
    entry->addWidget(body);
    column->addLayout(entry);
  }
  layout_->addWidget(list_);
}

}  // namespace sorvan
