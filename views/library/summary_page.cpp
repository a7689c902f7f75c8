// Building the summary page column.
#include "views/library/summary_page.h"

#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/text.h"
#include "generation/model_catalog.h"
#include "views/library/library_style.h"
#include "views/library/markdown_view.h"
#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan {
namespace {

// build() adds the regenerate banner to a summary whose stored promptVersion differs from this
// number, so raising it to 2 puts the banner on every summary stored as 1.
constexpr std::int64_t kCurrentPromptVersion = 1;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Text is set as plain text so that markup characters in a title, key point or question show
// literally. The colour goes in through the palette rather than a style sheet. Wrapping is on by
// default; callers that need a single line, such as chips and question numbers, turn it off
// afterwards.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, const char* name = "") {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  // A word wider than the column breaks anywhere rather than widening the page.
  label->setText(breakableAnywhere(text));
  label->setFont(font);
  label->setWordWrap(true);
  label->setObjectName(name);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
  return label;
}

// The symbol is as tall as one line of `font`, so aligned to the top of a row it sits beside the
// first line of text in that font.
QLabel* symbolLabel(std::string_view symbol, const QFont& font, const QColor& color) {
  QLabel* label = libraryui::symbolLabel(symbol, color, QFontMetrics(font).height());
  label->setObjectName("summarySymbol");
  return label;
}

// A symbol before a wrapping text, both in `color`.
QWidget* symbolAndText(std::string_view symbol, QLabel* text, const QColor& color) {
  // The symbol's size is read from the label's font, so `text` must have its font before it is
  // passed in. Top alignment keeps the symbol on the first line when the text wraps. The returned
  // holder becomes the parent of both.
  auto* holder = new QWidget;
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(symbolLabel(symbol, text->font(), color), 0, Qt::AlignTop);
  row->addWidget(text, 1);
  return holder;
}

// A rounded rectangle filled with one colour, painted (a style sheet per box
// would make every widget inside it style-sheet styled, which is slow to lay
// out on a long page).
class FilledBox : public QFrame {
 public:
  // A radius of 0 gives square corners, as used for dividers and the section bar.
  FilledBox(const QColor& color, double radius) : color_(color), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Square boxes are drawn without smoothing, which keeps one- and two-pixel bars crisp.
    painter.setRenderHint(QPainter::Antialiasing, radius_ > 0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    const QRectF area(rect());
    // The radius is capped at half the shorter side, so a caller can pass a large one to get a
    // full capsule. For example, a box 80 wide and 22 high with radius 14 is drawn with radius 11.
    const double radius = std::min({radius_, area.width() / 2, area.height() / 2});
    painter.drawRoundedRect(area, radius, radius);
  }

 private:
  QColor color_;
  double radius_;
};

// The box comes back without a layout or a parent; callers either put a layout on it or give it a
// fixed size to use it as a bar or divider.
QWidget* filledBox(const QColor& color, double radius, const char* name) {
  auto* box = new FilledBox(color, radius);
  box->setObjectName(name);
  return box;
}

// The flat, left-aligned header of a DisclosureGroup: the open or closed
// arrow, then the label, 8 points of space above and below.
class DisclosureHeader : public QToolButton {
 public:
  explicit DisclosureHeader(QWidget* parent) : QToolButton(parent) { libraryui::setPaintsOwnFocusRing(this); }

  // The hint must match what paintEvent draws: arrow, gap, text, with padding above and below.
  // With a font height of 18 the arrow is 12, so a text 100 wide and 18 high asks for 116 by 34.
  // The text is measured with the same mnemonic flag it is painted with, so "&" must already be
  // escaped, as DisclosureGroup does through literalButtonText.
  QSize sizeHint() const override {
    const QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
    return {arrowSize() + kSpacing + text.width(), text.height() + 2 * kPadding};
  }
  // Only the arrow counts towards the minimum width, so a long chapter title cannot force the
  // whole page to be wider than its scroll area.
  QSize minimumSizeHint() const override { return {arrowSize(), sizeHint().height()}; }

 protected:
  // Draws the arrow, label and focus ring itself instead of calling the base class. The arrow type
  // doubles as the open state: DisclosureGroup sets it to down when open, and any other value is
  // drawn as a right arrow.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const int arrow = arrowSize();
    // The arrow is a square centred vertically at the left edge; the label starts kSpacing after
    // it.
    option.rect = QRect(0, (height() - arrow) / 2, arrow, arrow);
    style()->drawPrimitive(arrowType() == Qt::DownArrow ? QStyle::PE_IndicatorArrowDown : QStyle::PE_IndicatorArrowRight,
                           &option, &painter, this);
    const QRect textArea = rect().adjusted(arrow + kSpacing, 0, 0, 0);
    style()->drawItemText(&painter, textArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, palette(),
                          isEnabled(), text(), QPalette::ButtonText);
    if (libraryui::showsKeyboardFocus(this)) libraryui::paintFocusRing(painter, QRectF(rect()), 6, palette());
  }

 private:
  static constexpr int kPadding = 8;
  static constexpr int kSpacing = 4;
  int arrowSize() const { return fontMetrics().height() * 2 / 3; }
};

// Installs the layout on `owner`, which must not have one yet. Top alignment keeps the contents
// together at the top when the owner is given more height than they need.
QVBoxLayout* vstack(QWidget* owner, int spacing, QMargins margins = {}) {
  auto* layout = new QVBoxLayout(owner);
  layout->setSpacing(spacing);
  layout->setContentsMargins(margins);
  layout->setAlignment(Qt::AlignTop);
  return layout;
}

// Without a colour, the style's textColor stays unset; glossary definitions and quotes pass the
// secondary colour.
MarkdownText* markdownText(const std::string& content, const QFont& font, double lineSpacing,
                           std::optional<QColor> color = std::nullopt) {
  MarkdownView::Style style;
  style.baseFont = font;
  style.textColor = color;
  style.lineSpacing = lineSpacing;
  return new MarkdownText(content, std::move(style));
}

// A filled circle the size of the widget.
class Circle : public QWidget {
 public:
  // The parent is required because the dot is placed by hand inside a holder that has no layout.
  Circle(const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(rect());
  }

 private:
  QColor color_;
};

// A 5-point circle centred on the first line of text, moved 2 points up.
QWidget* keyPointDot(const QFont& font, const QPalette& palette) {
  const int lineHeight = QFontMetrics(font).height();
  auto* holder = new QWidget;
  // The holder is exactly one text line high, so in a top-aligned row the dot stays beside the
  // first line however far the key point wraps.
  holder->setFixedSize(5, lineHeight);
  auto* dot = new Circle(accentColor(palette, 0.6), holder);
  dot->setObjectName("keyPointDot");
  dot->setFixedSize(5, 5);
  // The first 2 is half the dot's height rounded down, the second the upward shift. A line height
  // of 18 gives 9 - 2 - 2 = 5; the floor of 0 keeps the dot inside the holder for very small
  // fonts.
  dot->move(0, std::max(0, lineHeight / 2 - 2 - 2));
  return holder;
}

// The outer widget exists only for the 4 points of space above the box: the box's own margins lie
// inside its coloured fill, so they could not provide it.
QWidget* questionBox(const std::vector<std::string>& questions, const QPalette& palette) {
  auto* outer = new QWidget;
  QVBoxLayout* outerLayout = vstack(outer, 0, QMargins(0, 4, 0, 0));
  QWidget* box = filledBox(accentColor(palette, 0.07), 8, "questionBox");
  QVBoxLayout* layout = vstack(box, 6, QMargins(12, 12, 12, 12));
  layout->addWidget(symbolAndText("questionmark.circle",
                                  plainLabel(QObject::tr("Test yourself"),
                                             textStyleFont(TextStyle::caption, QFont::DemiBold),
                                             accentColor(palette), "testYourself"),
                                  accentColor(palette)));
  const QFont font = textStyleFont(TextStyle::callout);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    // Numbering starts at 1 for index 0. Wrapping is turned off so that a narrow column cannot
    // break "10." over two lines.
    QLabel* number = plainLabel(QObject::tr("%1.").arg(i + 1), font, tertiaryColor(palette), "questionNumber");
    number->setWordWrap(false);
    row->addWidget(number, 0, Qt::AlignTop);
    row->addWidget(plainLabel(qs(questions[i]), font, palette.color(QPalette::WindowText), "question"), 1);
    layout->addLayout(row);
  }
  outerLayout->addWidget(box);
  return outer;
}

// Called by a chapter's DisclosureGroup when the row first opens, possibly long after the page was
// built, so it depends only on its arguments and not on PageBuilder.
QWidget* chapterContent(const SummaryDocument::ChapterSummary& chapter, const QPalette& palette) {
  auto* content = new QWidget;
  QVBoxLayout* layout = vstack(content, 10, QMargins(2, 8, 0, 8));
  layout->addWidget(markdownText(chapter.summary, textStyleFont(TextStyle::body), 3));
  if (!chapter.keyPoints.empty()) {
    auto* points = new QVBoxLayout;
    points->setSpacing(4);
    const QFont font = textStyleFont(TextStyle::callout);
    for (const std::string& point : chapter.keyPoints) {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      row->addWidget(keyPointDot(font, palette), 0, Qt::AlignTop);
      row->addWidget(plainLabel(qs(point), font, secondaryColor(palette), "keyPoint"), 1);
      points->addLayout(row);
    }
    layout->addLayout(points);
  }
  // The questions may be absent or present but empty; both leave out the box, so its heading never
  // stands over nothing.
  if (chapter.questions && !chapter.questions->empty()) layout->addWidget(questionBox(*chapter.questions, palette));
  return content;
}

// Builds the widgets top to bottom, each section appending itself to layout_, so the order of
// calls is the order on the page. The builder is a temporary that is gone once the page is
// returned: anything that runs later, such as opening a chapter or pressing Regenerate, must
// capture copies or the caller's own objects, never `this`.
class PageBuilder {
 public:
  PageBuilder(const LibraryDocument& document, const SummaryDocument& summary, std::vector<bool>& expanded,
              std::function<void()> regenerate)
      : document_(document), summary_(summary), expanded_(expanded), regenerate_(std::move(regenerate)) {}

  // column_, palette_ and layout_ must be set before any block is made, since the blocks take
  // their colours from palette_ and section() adds to layout_. The column is returned without a
  // parent, for the caller to place.
  QWidget* build() {
    column_ = new QWidget;
    column_->setObjectName("summaryColumn");
    // The limit includes the side margins, so the text is at most 760 - 2 * 36 = 688 wide.
    column_->setMaximumWidth(760);
    palette_ = column_->palette();
    layout_ = vstack(column_, 28, QMargins(36, 28, 36, 28));
    layout_->addWidget(titleBlock());
    if (summary_.promptVersion != kCurrentPromptVersion) layout_->addWidget(banner());
    addSections();
    QLabel* footer = plainLabel(summaryFooterText(summary_.modelTierID), textStyleFont(TextStyle::caption),
                                tertiaryColor(palette_), "summaryFooter");
    footer->setContentsMargins(0, 4, 0, 0);
    layout_->addWidget(footer);
    layout_->addStretch(1);  // a short page keeps its natural spacing
    return column_;
  }

  // Makes the title block alone, without build(), so column_ and layout_ stay null and the code it
  // reaches must not use them. The caller supplies the palette so that the new block matches the
  // column it goes into.
  QWidget* titleBlock(const QPalette& palette) {
    palette_ = palette;
    return titleBlock();
  }

 private:
  // The synopsis and the chapters are added even when empty; the other sections appear only when
  // they have entries. A textbook changes two headings but not the order.
  void addSections() {
    const bool textbook = summary_.isTextbook();
    section("Synopsis", markdownText(summary_.synopsis, textStyleFont(TextStyle::body), 4));
    if (!summary_.themes.empty()) {
      section(textbook ? "Concepts Across Chapters" : "Themes", itemList(summary_.themes, "circle.hexagongrid"));
    }
    if (!summary_.takeaways.empty()) {
      section(textbook ? "What You Should Be Able To Do" : "Key Takeaways", itemList(summary_.takeaways, "lightbulb"));
    }
    section("Chapter by Chapter", chapterBox());
    if (summary_.glossary && !summary_.glossary->empty()) section("Glossary", glossaryBox());
    if (summary_.formulas && !summary_.formulas->empty()) {
      section("Formulas & Rules", itemList(*summary_.formulas, "function"));
    }
    if (!summary_.quotes.empty()) section("Notable Quotes", quoteList());
  }

  QWidget* titleBlock() {
    auto* block = new QWidget;
    // SummaryView looks this name up among the column's direct children to swap the block in
    // place. If the name or the nesting changed, the lookup would fail and the view would rebuild
    // the whole page instead.
    block->setObjectName("summaryTitleBlock");
    QVBoxLayout* layout = vstack(block, 6);
    layout->addWidget(plainLabel(qs(document_.title()),
                                 textStyleFont(TextStyle::largeTitle, QFont::Bold, FontDesign::serif),
                                 palette_.color(QPalette::WindowText), "summaryTitle"));
    if (document_.author()) {
      layout->addWidget(plainLabel(qs(*document_.author()),
                                   textStyleFont(TextStyle::title3, std::nullopt, FontDesign::serif),
                                   secondaryColor(palette_), "summaryAuthor"));
    }
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    chips->setContentsMargins(0, 6, 0, 0);
    // Paired by position with summaryChipTexts: format, chapters, date, depth. A text added or
    // moved there needs the same change here, as the loop below indexes this array by the text's
    // position.
    static constexpr std::string_view symbols[] = {"doc", "list.bullet", "clock", "wand.and.stars"};
    const QStringList texts = summaryChipTexts(document_, summary_);
    for (int i = 0; i < texts.size(); ++i) chips->addWidget(chip(texts[i], symbols[i]), 0, Qt::AlignVCenter);
    chips->addStretch(1);
    layout->addLayout(chips);
    return block;
  }

  // The chip is as wide as its contents; the stretch after the last chip takes up the rest of the
  // row.
  QWidget* chip(const QString& text, std::string_view symbol) {
    const QFont font = textStyleFont(TextStyle::caption, QFont::Medium);
    const QColor color = secondaryColor(palette_);
    // The font height is more than half of the chip's height, so FilledBox caps it and the ends
    // become half circles.
    QWidget* capsule = filledBox(quaternaryColor(palette_, 0.6), QFontMetrics(font).height(), "summaryChipBox");
    auto* row = new QHBoxLayout(capsule);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(4);
    row->addWidget(symbolLabel(symbol, font, color), 0, Qt::AlignVCenter);
    QLabel* label = plainLabel(text, font, color, "summaryChip");
    label->setWordWrap(false);
    // The label's displayed text has passed through breakableAnywhere, so the text as given is
    // kept in the accessible name and in a property.
    label->setAccessibleName(text);
    label->setProperty("chipText", text);
    row->addWidget(label, 0, Qt::AlignVCenter);
    return capsule;
  }

  QWidget* banner() {
    QWidget* box = filledBox(accentColor(palette_, 0.1), 10, "summaryBanner");
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    const QFont font = textStyleFont(TextStyle::callout);
    QLabel* text = plainLabel(QObject::tr("This summary was made with an older version of Sorvan's prompts."),
                              font, palette_.color(QPalette::WindowText), "summaryBannerText");
    auto* button = new QPushButton(QObject::tr("Regenerate"));
    button->setObjectName("regenerateButton");
    button->setFlat(true);
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    // The lambda holds its own copy of the callback because the builder is gone by the time of a
    // click. The callback may lead to this page being replaced, which is why SummaryView removes
    // the old page with deleteLater.
    QObject::connect(button, &QPushButton::clicked, button, [regenerate = regenerate_] { regenerate(); });
    row->addWidget(symbolAndText("sparkles", text, accentColor(palette_)), 1);
    row->addStretch(0);
    row->addWidget(button);
    return box;
  }

  // Wraps `body` with a heading and a short bar and appends it to the page. Wider spacing
  // separates the heading from the body (12) than the title from its bar (6).
  void section(const char* heading, QWidget* body) {
    auto* section = new QWidget;
    section->setObjectName("summarySection");
    // The property keeps the heading as written, while the label shows it in capitals.
    section->setProperty("heading", QString::fromUtf8(heading));
    QVBoxLayout* layout = vstack(section, 12);
    auto* head = new QWidget;
    QVBoxLayout* headLayout = vstack(head, 6);
    QFont font = textStyleFont(TextStyle::caption, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    QLabel* title = plainLabel(qs(text::uppercased(heading)), font, secondaryColor(palette_), "sectionHeading");
    title->setWordWrap(false);
    headLayout->addWidget(title);
    QWidget* bar = filledBox(accentColor(palette_), 0, "sectionBar");
    bar->setFixedSize(28, 2);
    headLayout->addWidget(bar);
    layout->addWidget(head);
    layout->addWidget(body);
    layout_->addWidget(section);
  }

  // The symbol is sized from the caption font and the text from the body font, so the symbol is a
  // little smaller than the line it marks. Each item is rendered as Markdown.
  QWidget* itemList(const std::vector<std::string>& items, std::string_view symbol) {
    auto* list = new QWidget;
    QVBoxLayout* layout = vstack(list, 8);
    for (const std::string& item : items) {
      auto* row = new QHBoxLayout;
      row->setSpacing(10);
      row->addWidget(symbolLabel(symbol, textStyleFont(TextStyle::caption), accentColor(palette_)), 0, Qt::AlignTop);
      MarkdownText* text = markdownText(item, textStyleFont(TextStyle::body), 2);
      text->setObjectName("summaryItem");
      row->addWidget(text, 1);
      layout->addLayout(row);
    }
    return list;
  }

  // Chapters and glossary: rows on a rounded box, a divider above every row but the first.
  QWidget* box(const char* name) {
    // The cards' shade, on which the text roles are readable in either palette.
    QWidget* box = filledBox(cardBackground(palette_), 12, name);
    // Stored on the box because addRow is static and has no access to the palette.
    box->setProperty("dividerColor", quaternaryColor(palette_, 1.2));
    vstack(box, 0, QMargins(16, 4, 16, 4));
    return box;
  }
  // The divider goes above the row, so three rows get two dividers and a single row gets none.
  // `box` must come from box(), which gives it the layout and the divider colour used here.
  static void addRow(QWidget* box, QWidget* row, std::size_t position) {
    if (position > 0) {
      QWidget* divider = filledBox(box->property("dividerColor").value<QColor>(), 0, "boxDivider");
      divider->setFixedHeight(1);
      box->layout()->addWidget(divider);
    }
    box->layout()->addWidget(row);
  }

  // Makes one collapsible row per chapter and ties each to its flag in the caller's vector, so
  // that rows reopen by position when the page is built again.
  QWidget* chapterBox() {
    QWidget* chapters = box("chapterBox");
    // Grows the vector to cover every chapter, new ones closed, but never shrinks it: with 5 flags
    // and 3 chapters all 5 remain, and the last two apply again if a later summary is longer.
    expanded_.resize(std::max(expanded_.size(), summary_.chapterSummaries.size()), false);
    for (std::size_t i = 0; i < summary_.chapterSummaries.size(); ++i) {
      const auto& chapter = summary_.chapterSummaries[i];
      // A chapter without a title is named by its position, so index 2 becomes "Chapter 3".
      const QString label = chapter.title ? qs(*chapter.title) : QStringLiteral("Chapter %1").arg(i + 1);
      // The chapter and palette are captured by value because this runs only when the row first
      // opens, after the builder has gone.
      auto* group = new DisclosureGroup(label, [chapter, palette = palette_] { return chapterContent(chapter, palette); });
      group->setObjectName("chapterRow");
      // Restored before the callback is set, so restoring does not report a change. A row that was
      // open makes its content right here; the others wait until they are opened.
      group->setExpanded(expanded_[i]);
      // The reference is bound to the caller's vector, not to the builder's member, so that vector
      // must outlive the rows. The index is checked on every call in case the vector has become
      // shorter since the page was built.
      group->onExpandedChanged = [&expanded = expanded_, i](bool open) {
        if (i < expanded.size()) expanded[i] = open;
      };
      addRow(chapters, group, i);
    }
    return chapters;
  }

  // Requires summary_.glossary to hold a value; addSections checks this before calling.
  QWidget* glossaryBox() {
    QWidget* glossary = box("glossaryBox");
    for (std::size_t i = 0; i < summary_.glossary->size(); ++i) {
      const auto& entry = (*summary_.glossary)[i];
      auto* row = new QWidget;
      row->setObjectName("glossaryRow");
      QVBoxLayout* layout = vstack(row, 3, QMargins(0, 8, 0, 8));
      layout->addWidget(plainLabel(qs(entry.term), textStyleFont(TextStyle::callout, QFont::DemiBold),
                                   palette_.color(QPalette::WindowText), "glossaryTerm"));
      layout->addWidget(markdownText(entry.definition, textStyleFont(TextStyle::callout), 2, secondaryColor(palette_)));
      addRow(glossary, row, i);
    }
    return glossary;
  }

  QWidget* quoteList() {
    auto* list = new QWidget;
    QVBoxLayout* layout = vstack(list, 14);
    QFont font = textStyleFont(TextStyle::body, std::nullopt, FontDesign::serif);
    font.setItalic(true);
    for (const std::string& quote : summary_.quotes) {
      auto* row = new QWidget;
      row->setObjectName("quoteRow");
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      rowLayout->setSpacing(12);
      // Only the width is fixed, so the bar stretches to the full height of the quote beside it.
      QWidget* bar = filledBox(accentColor(palette_, 0.7), 2, "quoteBar");
      bar->setFixedWidth(3);
      rowLayout->addWidget(bar);
      // The curly quotation marks are added here, around the stored text.
      MarkdownText* text = markdownText("\u201C" + quote + "\u201D", font, 3, secondaryColor(palette_));
      text->setObjectName("quoteText");
      rowLayout->addWidget(text, 1);
      layout->addWidget(row);
    }
    return list;
  }

  const LibraryDocument& document_;
  const SummaryDocument& summary_;
  // Belongs to the caller and is still written to by the chapter rows after this builder is gone.
  std::vector<bool>& expanded_;
  std::function<void()> regenerate_;
  QWidget* column_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QPalette palette_;
};

// Shortens the system's long date format rather than using a fixed one, which keeps the locale's
// order and punctuation: "dddd, MMMM d, yyyy" becomes "MMM d, yyyy". The day is the one in local
// time. A format that has the weekday elsewhere, with no comma or space after it, keeps it.
QString abbreviatedDate(Date date) {
  const QDate day = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970() * 1000)).date();
  const QLocale locale = QLocale::system();
  QString format = locale.dateFormat(QLocale::LongFormat);
  format.remove(QStringLiteral("dddd, ")).remove(QStringLiteral("dddd "));
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  return locale.toString(day, format);
}

}  // namespace

// Only the header is created here; makeContent is stored until the group first opens. The group
// starts closed, matching the right arrow.
DisclosureGroup::DisclosureGroup(const QString& label, std::function<QWidget*()> makeContent, QWidget* parent)
    : QWidget(parent), label_(label), header_(new DisclosureHeader(this)), makeContent_(std::move(makeContent)) {
  QVBoxLayout* layout = vstack(this, 0);
  header_->setObjectName("chapterLabel");
  header_->setText(libraryui::literalButtonText(label));
  header_->setFont(textStyleFont(TextStyle::headline));
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setArrowType(Qt::RightArrow);
  header_->setAutoRaise(true);
  // The header fills the width of the row, so a click beside the label toggles it too.
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setCursor(Qt::PointingHandCursor);
  layout->addWidget(header_);
  connect(header_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
}

// Clicks and code both come through here. Setting the current state again does nothing, so
// onExpandedChanged runs only for real changes.
void DisclosureGroup::setExpanded(bool expanded) {
  if (expanded == expanded_) return;
  expanded_ = expanded;
  header_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  if (expanded && !content_ && makeContent_) {
    content_ = makeContent_();
    // Content is made once and then only hidden and shown. Dropping the function frees what it
    // captured, such as the copy of the chapter.
    makeContent_ = nullptr;
    // Adding the content to the layout gives it this group as parent; it must happen before
    // setVisible, which would open a parentless widget as a window of its own.
    layout()->addWidget(content_);
  }
  if (content_) content_->setVisible(expanded);
  // Called last, so the callback already sees the new state, the arrow and the content in place.
  if (onExpandedChanged) onExpandedChanged(expanded);
}

QString summaryFooterText(const std::string& modelTierID) {
  const ModelTier* tier = ModelCatalog::tier(modelTierID);
  return QObject::tr("Summarized on-device · %1").arg(qs(tier ? tier->displayName : modelTierID));
}

// The order is fixed, because titleBlock picks each chip's symbol by position. The depth comes
// last, so a summary without a style simply gives three texts and the earlier positions do not
// move.
QStringList summaryChipTexts(const LibraryDocument& document, const SummaryDocument& summary) {
  QStringList texts;
  texts << qs(text::uppercased(documentFormatRawValue(document.format())));
  texts << QString::number(document.chapterCount()) + " chapters";
  texts << abbreviatedDate(summary.generatedAt);
  if (summary.style) texts << qs(std::string(title(summary.style->depth)));
  return texts;
}

// The returned column has no parent, so the caller takes it over. `chapterExpanded` must live as
// long as the column, since its chapter rows keep a reference to it.
QWidget* buildSummaryPage(const LibraryDocument& document, const SummaryDocument& summary,
                          std::vector<bool>& chapterExpanded, std::function<void()> regenerate) {
  return PageBuilder(document, summary, chapterExpanded, std::move(regenerate)).build();
}

QWidget* buildSummaryTitleBlock(const LibraryDocument& document, const SummaryDocument& summary,
                                const QPalette& palette) {
  // A local vector and an empty callback are enough: the title block has no chapter rows to keep a
  // reference to the vector and no banner button to call the function.
  std::vector<bool> unused;
  return PageBuilder(document, summary, unused, {}).titleBlock(palette);
}

}  // namespace sorvan
