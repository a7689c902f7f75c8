// Inline Markdown, the block layout and the selectable text of MarkdownView.
#include "views/library/markdown_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTextDocument>

#include "views/library/inline_markdown.h"
#include "views/library/markdown_render.h"
#include "views/library/text_style.h"
#include "views/library/tests/font_cache_leaks.h"
#include "views/library/tests/qt_app.h"

namespace sorvan {
namespace {

// The expected HTML is compared character by character, escapes and attribute quotes included.
struct InlineCase {
  std::string input;
  QString html;
};

class InlineMarkdownTable : public ::testing::TestWithParam<InlineCase> {};

TEST_P(InlineMarkdownTable, Converts) {
  EXPECT_EQ(inlineMarkdownHtml(GetParam().input), GetParam().html) << GetParam().input;
}

// Markers without a partner stay as text: "*a**" closes at the first star and leaves the second.
// Underscores inside a word and stars between spaces do not mark anything. Code spans are escaped
// but not parsed, and double backticks let a single one stand inside, with one space trimmed at
// each end. The http, https and mailto targets become links, while file and javascript ones leave
// just the label. Brackets within a target are paired, so "Dune_(novel)" keeps its closing one and
// "alert(1)" leaves none behind.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineMarkdownTable,
    ::testing::Values(
        InlineCase{"plain", "plain"}, InlineCase{"a < b & c", "a &lt; b &amp; c"},
        InlineCase{"**bold** text", "<b>bold</b> text"}, InlineCase{"*em* and _em_", "<i>em</i> and <i>em</i>"},
        InlineCase{"***both***", "<i><b>both</b></i>"}, InlineCase{"__strong__", "<b>strong</b>"},
        InlineCase{"snake_case_name", "snake_case_name"}, InlineCase{"2 * 3 * 4", "2 * 3 * 4"},
        InlineCase{"**unclosed", "**unclosed"}, InlineCase{"*a**", "<i>a</i>*"},
        InlineCase{"~~gone~~", "<s>gone</s>"}, InlineCase{"~one~", "~one~"},
        InlineCase{"`x < 1`", "<code>x &lt; 1</code>"}, InlineCase{"`` a ` b ``", "<code>a ` b</code>"},
        InlineCase{"`**not bold**`", "<code>**not bold**</code>"}, InlineCase{"`open", "`open"},
        InlineCase{"\\*literal\\*", "*literal*"},
        InlineCase{"[site](https://example.org)", "<a href=\"https://example.org\">site</a>"},
        InlineCase{"[**b**](http://x.y \"title\")", "<a href=\"http://x.y\"><b>b</b></a>"},
        InlineCase{"[mail](mailto:a@b.c)", "<a href=\"mailto:a@b.c\">mail</a>"},
        InlineCase{"[file](file:///etc/passwd)", "file"}, InlineCase{"[js](javascript:alert(1))", "js"},
        InlineCase{"[w](https://en.wikipedia.org/wiki/Dune_(novel))",
                   "<a href=\"https://en.wikipedia.org/wiki/Dune_(novel)\">w</a>"},
        InlineCase{"<https://a.b/c>", "<a href=\"https://a.b/c\">https://a.b/c</a>"},
        InlineCase{"[not a link]", "[not a link]"}, InlineCase{"two  spaces", "two  spaces"},
        InlineCase{"\"q\"", "&quot;q&quot;"}));

class MarkdownViewTest : public ::testing::Test {
 protected:
  // Qt needs the application object before the first widget or font is made.
  void SetUp() override { testing::qtApp(); }
  // Gives the text as the reader sees it. Rich labels go through a QTextDocument to lose their
  // tags; plain ones are taken as they are, since reading code as HTML would swallow something
  // like "<b>".
  static QStringList plainTexts(const MarkdownView& view) {
    QStringList texts;
    for (QLabel* label : view.textLabels()) {
      QTextDocument doc;
      doc.setHtml(label->text());
      texts << (label->textFormat() == Qt::PlainText ? label->text() : doc.toPlainText());
    }
    return texts;
  }
  // A selectable view holds all its blocks in one label, so the first one has the whole text. The
  // view must have a label, as at(0) does not allow an empty list.
  static QString plainOfSelectable(const MarkdownView& view) {
    QTextDocument doc;
    doc.setHtml(view.textLabels().at(0)->text());
    return doc.toPlainText();
  }
};

// A word of up to five characters is left alone, and a longer one gets a break between every two
// characters. In HTML mode tags do not count and do not end the word, so "<b>abc</b>defg" is one
// word of seven, and "&amp;" counts as one character that must not be split. A <br> does end the
// word: three and four characters stay below the limit.
TEST(BreakableAnywhere, OnlyLongWordsGetBreakOpportunities) {
  // The zero-width space is invisible but lets a line wrap at its place.
  const QString z(QChar(0x200B));
  struct Case {
    QString input;
    bool html;
    QString expected;
  };
  const Case cases[] = {
      {"short words stay", false, "short words stay"},
      {"abcde gh", false, "abcde gh"},
      {"a abcdefg", false, "a a" + z + "b" + z + "c" + z + "d" + z + "e" + z + "f" + z + "g"},
      {"<b>abc</b>defg x", true, "<b>a" + z + "b" + z + "c" + z + "</b>d" + z + "e" + z + "f" + z + "g x"},
      {"ab&amp;cdef", true, "a" + z + "b" + z + "&amp;" + z + "c" + z + "d" + z + "e" + z + "f"},
      {"abc<br>defg", true, "abc<br>defg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(breakableAnywhere(c.input, c.html, 5), c.expected) << c.input.toStdString();
  }
}

// The long word stands both in a paragraph and in a code block, because either label could force
// the minimum width of the view.
TEST_F(MarkdownViewTest, AWordWiderThanTheColumnDoesNotWidenIt) {
  const std::string word(400, 'w');
  MarkdownView view("Go to https://example.org/" + word + " now.\n\n```\n" + word + "\n```", false, false);
  EXPECT_LT(view.minimumSizeHint().width(), 300);
  QTextDocument doc;
  doc.setHtml(view.textLabels().at(0)->text());
  // With the zero-width spaces removed the text must equal the input, so the breaks add to the
  // text and replace nothing.
  EXPECT_EQ(doc.toPlainText().remove(QChar(0x200B)).toStdString(), "Go to https://example.org/" + word + " now.");
}

// The two modes differ here: separate blocks give no label at all, while the selectable view keeps
// its single label with an empty text.
TEST_F(MarkdownViewTest, EmptyContentRendersNothing) {
  MarkdownView blocks("", false, false);
  EXPECT_TRUE(blocks.textLabels().isEmpty());
  MarkdownView selectable("", true, true);
  EXPECT_EQ(plainOfSelectable(selectable), "");
}

// A list gives one label per item, so five blocks become six labels, and the bullet signs are not
// part of the item texts. The code label is plain text, which keeps its stars as typed.
TEST_F(MarkdownViewTest, BlocksBecomeLabelsInOrder) {
  MarkdownView view("# Title\n\nSome **bold** text.\n\n- one\n- two\n\n> quoted\n\n```\nlet **x**\n```", false, false);
  const QList<QLabel*> labels = view.textLabels();
  QStringList names;
  for (QLabel* label : labels) names << label->objectName();
  EXPECT_EQ(names, QStringList({"markdownHeading", "markdownParagraph", "markdownBullet", "markdownBullet",
                                "markdownQuote", "markdownCode"}));
  EXPECT_EQ(plainTexts(view), QStringList({"Title", "Some bold text.", "one", "two", "quoted", "let **x**"}));
  EXPECT_TRUE(labels[1]->text().contains("<b>bold</b>"));
  EXPECT_EQ(labels[5]->textFormat(), Qt::PlainText);
  EXPECT_EQ(labels[5]->text(), "let **x**");
}

// The parser drops the written numbers, so 3 and 7 are shown as 1 and 2. In block mode the markers
// are labels of their own; in selectable mode they are part of the text, followed by two spaces.
TEST_F(MarkdownViewTest, NumberedListsCountFromOne) {
  MarkdownView view("3. x\n7. y", false, false);
  QStringList markers;
  for (QLabel* label : view.findChildren<QLabel*>("markdownMarker")) markers << label->text();
  EXPECT_EQ(markers, QStringList({"1.", "2."}));
  MarkdownView selectable("3. x\n7. y", false, true);
  EXPECT_EQ(plainOfSelectable(selectable), "1.  x\n2.  y");
}

// Sizes are compared with the named text styles instead of fixed points, so the test holds for any
// desktop font. The arguments after the level are compact and selectable: a full level 2 heading
// is title3 in block mode but headline in selectable mode, while a compact level 1 heading is
// title3 in both.
TEST_F(MarkdownViewTest, HeadingFontsFollowModeAndLevel) {
  const auto size = [](TextStyle s) { return textStyleFont(s).pointSizeF(); };
  MarkdownView full("## Two", false, false);
  EXPECT_DOUBLE_EQ(full.textLabels()[0]->font().pointSizeF(), size(TextStyle::title3));
  EXPECT_EQ(full.textLabels()[0]->font().weight(), QFont::DemiBold);
  EXPECT_DOUBLE_EQ(markdownHeadingFont(2, false, true).pointSizeF(), size(TextStyle::headline));
  MarkdownView compact("# One", true, false);
  EXPECT_DOUBLE_EQ(compact.textLabels()[0]->font().pointSizeF(), size(TextStyle::title3));
  EXPECT_DOUBLE_EQ(markdownHeadingFont(1, true, true).pointSizeF(), size(TextStyle::title3));
  EXPECT_DOUBLE_EQ(markdownHeadingFont(1, false, false).pointSizeF(), size(TextStyle::title2));
}

// Blocks are set apart by an empty line and items by a single newline, even where the input has
// one newline between paragraph and list. One label holds everything, so a selection can run
// across blocks.
TEST_F(MarkdownViewTest, SelectableTextSeparatesBlocksAndItems) {
  MarkdownView view("First para.\n\nSecond *para*.\n- a\n- b\n# H", true, true);
  EXPECT_EQ(plainOfSelectable(view), "First para.\n\nSecond para.\n\n\u2022  a\n\u2022  b\n\nH");
  EXPECT_EQ(view.textLabels().size(), 1);
}

// The cache is shared by the whole process, so it is emptied first. Contents 0 to 60 are 61
// entries for 60 places, which pushes out content 0 and keeps content 1.
TEST_F(MarkdownViewTest, SelectableCacheKeepsSixtyAndEvictsOldest) {
  auto& cache = SelectableTextCache::shared();
  cache.clear();
  MarkdownView first("content 0", true, true);
  // Builds are compared with a count taken here, not with a fixed number, so earlier tests do not
  // matter.
  const std::size_t builds = cache.builds();
  MarkdownView again("content 0", true, true);
  EXPECT_EQ(cache.builds(), builds);  // a hit builds nothing
  // Each view is gone at the end of its statement, yet the entries remain: the cache does not
  // depend on living views.
  for (int i = 1; i <= 60; ++i) MarkdownView("content " + std::to_string(i), true, true);
  EXPECT_EQ(cache.size(), 60u);
  // The palette is part of the key, so the lookups must use the one the views were drawn with.
  const QPalette palette = first.palette();
  EXPECT_FALSE(cache.contains(SelectableTextCache::key("content 0", true, palette)));
  EXPECT_TRUE(cache.contains(SelectableTextCache::key("content 1", true, palette)));
  const std::size_t before = cache.builds();
  MarkdownView rebuilt("content 0", true, true);
  EXPECT_EQ(cache.builds(), before + 1);
  // The key begins with f for full or c for compact, then the length and "#". The accented e below
  // is two code points but one character, hence 1.
  EXPECT_EQ(SelectableTextCache::key("ab", false, palette).left(3), "f2#");
  EXPECT_EQ(SelectableTextCache::key("e\u0301", true, palette).left(3), "c1#");  // characters, not code points
  EXPECT_NE(SelectableTextCache::key("ab", true, palette), SelectableTextCache::key("ab", false, palette));
}

// The secondary colour follows from the palette, so a view that kept what it computed under the
// light one would show it here. Both modes run, as they build their labels differently.
TEST_F(MarkdownViewTest, ALightDarkSwitchDrawsTheTextInTheNewColours) {
  SelectableTextCache::shared().clear();
  QPalette light;
  light.setColor(QPalette::WindowText, QColor(20, 20, 20));
  light.setColor(QPalette::Window, QColor(250, 250, 250));
  QPalette dark = light;
  dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  const std::string content = "- a list item\n\n> a quote";
  for (const bool selectable : {true, false}) {
    MarkdownView view(content, true, selectable);
    view.setPalette(light);
    view.setPalette(dark);
    const QList<QLabel*> labels = view.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    bool anyDark = false;
    for (QLabel* label : labels) {
      // The colour may sit in the palette of a label or be written into its HTML, so both places
      // are searched. One label with the dark colour is enough, but none may keep the light one.
      anyDark = anyDark || label->palette().color(QPalette::WindowText) == secondaryColor(dark) ||
                label->text().contains(cssColor(secondaryColor(dark)));
      EXPECT_FALSE(label->text().contains(cssColor(secondaryColor(light)))) << selectable;
      EXPECT_NE(label->palette().color(QPalette::WindowText), secondaryColor(light)) << selectable;
    }
    EXPECT_TRUE(anyDark) << selectable;
  }
  // Equal keys would let the dark view take cached text with light colours in it.
  EXPECT_NE(SelectableTextCache::key(content, true, light), SelectableTextCache::key(content, true, dark));
}

// Passing the style to the constructor must not lay out the text with defaults first and then
// again, so the count stays at one.
TEST_F(MarkdownViewTest, AStyleGivenAtConstructionLaysTheTextOutOnce) {
  MarkdownView::Style style;
  style.baseFont = textStyleFont(TextStyle::body, QFont::Bold, FontDesign::serif);
  style.textColor = QColor(200, 30, 30);
  style.lineSpacing = 3;
  MarkdownText text("one\n\n- two", style);
  EXPECT_EQ(text.renderCount(), 1);
  ASSERT_FALSE(text.textLabels().isEmpty());
  EXPECT_EQ(text.textLabels()[0]->font(), *style.baseFont);
  EXPECT_EQ(text.textLabels()[0]->palette().color(QPalette::WindowText), *style.textColor);
  EXPECT_TRUE(text.textLabels()[0]->text().contains("line-height:3.0px"));
}

TEST_F(MarkdownViewTest, MarkdownTextIsTheFullNonSelectableView) {
  const std::string content = "# T\n\nBody with `code`.\n\n1. a";
  MarkdownText text(content);
  MarkdownView view(content, false, false);
  EXPECT_FALSE(text.compact());
  EXPECT_FALSE(text.selectable());
  EXPECT_EQ(plainTexts(text), plainTexts(view));
  // The loop indexes both lists by the length of the first, so unequal lengths have to stop the
  // test here.
  ASSERT_EQ(text.textLabels().size(), view.textLabels().size());
  for (int i = 0; i < text.textLabels().size(); ++i) {
    EXPECT_EQ(text.textLabels()[i]->text(), view.textLabels()[i]->text());
    EXPECT_EQ(text.textLabels()[i]->font(), view.textLabels()[i]->font());
  }
}

// The font set before the content must carry over to the labels of the new text. The labels are
// fetched again after each change, because a render may replace them.
TEST_F(MarkdownViewTest, ContentAndStyleChangesRender) {
  MarkdownView view("one", false, false);
  QFont serif = textStyleFont(TextStyle::body, QFont::Bold, FontDesign::serif);
  view.setBaseFont(serif);
  view.setContent("two\n\nthree");
  EXPECT_EQ(plainTexts(view), QStringList({"two", "three"}));
  EXPECT_EQ(view.textLabels()[0]->font(), serif);
  view.setTextSelectionEnabled(true);
  EXPECT_TRUE(view.textLabels()[0]->textInteractionFlags() & Qt::TextSelectableByMouse);
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// Random inline markup must always give well-formed rich text (every tag
// closed) and never fail.
TEST(InlineMarkdown, SeededRandomTextsGiveBalancedTags) {
  // The single 0xC3 is an incomplete UTF-8 character, so broken input is mixed with the markup.
  const std::vector<std::string> alphabet = {"*", "**", "_", "~~", "`", "[", "]", "(", ")", "<", ">", "\\",
                                             "a", " ", "http://x", "&", "\xC3"};
  const unsigned seed = 1217;
  std::srand(seed);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int length = std::rand() % 30;
    for (int i = 0; i < length; ++i) input += alphabet[static_cast<std::size_t>(std::rand()) % alphabet.size()];
    const QString html = inlineMarkdownHtml(input);
    for (const char* tag : {"b", "i", "s", "code", "a"}) {
      // Text from the input has its "<" escaped, so only tags made by the converter are counted.
      // The form with a space finds tags with attributes, such as the href of a link.
      const QString open = QString("<%1>").arg(tag), openWithAttribute = QString("<%1 ").arg(tag);
      const QString close = QString("</%1>").arg(tag);
      EXPECT_EQ(html.count(open) + html.count(openWithAttribute), html.count(close))
          << "seed " << seed << " input " << input << " html " << html.toStdString();
    }
  }
}

}  // namespace
}  // namespace sorvan
