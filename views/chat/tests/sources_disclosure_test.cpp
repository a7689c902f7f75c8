/*
 * Checks the line that names the sources of an answer, first as the plain function sourcesLabel
 * and then as the SourcesDisclosure widget built on passages. The label condenses the passages to
 * distinct chapters, while the unfolded list shows each passage. The widget tests read the
 * button's "label" and "symbol" properties for the meaning, and its text and icon for what is
 * really drawn.
 */
#include "views/chat/sources_disclosure.h"
#include "views/library/library_style.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QToolButton>

#include "views/chat/tests/view_test_support.h"

namespace sorvan {
namespace {

Passage titled(const char* title, const char* text = "text") { return Passage{std::string(title), text}; }
// No title at all, which is how a passage outside any named chapter is given.
Passage untitled(const char* text = "text") { return Passage{std::nullopt, text}; }

TEST(SourcesLabel, NamesDistinctChaptersOrCountsPassages) {
  struct Case {
    std::vector<Passage> sources;
    std::string label;
  };
  // Titles count once, in order of first appearance, and untitled passages are ignored if any
  // other has a title. One or two titles are listed; from three on, the first is followed by the
  // number left. So A, B, A, C, B reduces to A, B, C and gives "A and 2 more". With no titles the
  // passages themselves are counted.
  const std::vector<Case> cases{
      {{titled("Chapter 3"), titled("Chapter 3"), titled("Chapter 5")}, "Chapter 3, Chapter 5"},
      {{titled("Prologue"), titled("One"), titled("Two"), titled("Three")}, "Prologue and 3 more"},
      {{titled("Prologue"), titled("Prologue"), titled("One"), untitled()}, "Prologue, One"},
      {{titled("Only"), titled("Only"), untitled()}, "Only"},
      {{untitled(), untitled(), untitled()}, "3 passages"},
      {{untitled()}, "1 passage"},
      {{}, "0 passages"},
      // Canonically equal titles are one chapter: "é" precomposed and decomposed.
      {{titled("Caf\xC3\xA9"), titled("Cafe\xCC\x81"), titled("B")}, "Caf\xC3\xA9, B"},
      {{titled("A"), titled("B"), titled("A"), titled("C"), titled("B")}, "A and 2 more"},
  };
  for (const Case& c : cases) EXPECT_EQ(sourcesLabel(c.sources), c.label);
}

TEST(SourcesDisclosure, StartsCollapsedAndUnfoldsEveryPassage) {
  testing::testApplication();
  SourcesDisclosure disclosure({titled("Prologue", "First."), titled("Prologue", "Second."), untitled("Third.")});
  EXPECT_FALSE(disclosure.isExpanded());
  // While collapsed the list does not exist, so callers must expect null here and not a hidden
  // widget.
  EXPECT_EQ(disclosure.passageList(), nullptr);
  EXPECT_EQ(disclosure.button()->property("label").toString(), "Prologue");
  EXPECT_EQ(disclosure.button()->property("symbol").toString(), "chevron.right");

  disclosure.button()->click();
  ASSERT_TRUE(disclosure.isExpanded());
  ASSERT_NE(disclosure.passageList(), nullptr);
  EXPECT_EQ(disclosure.button()->property("symbol").toString(), "chevron.down");
  QStringList titles;
  for (const QLabel* label : disclosure.passageList()->findChildren<QLabel*>("passageTitle")) titles << label->text();
  QStringList texts;
  // Read through fullText(), since a clamped label may display a shortened text.
  for (const auto* label : disclosure.passageList()->findChildren<libraryui::ClampedLabel*>("passageText")) {
    texts << label->fullText();
  }
  // Two titles against three texts: the repeated chapter is not merged in the list, and the
  // untitled passage gets no title label.
  EXPECT_EQ(titles, (QStringList{"Prologue", "Prologue"}));
  EXPECT_EQ(texts, (QStringList{"First.", "Second.", "Third."}));

  disclosure.button()->click();
  EXPECT_FALSE(disclosure.isExpanded());
  EXPECT_EQ(disclosure.passageList(), nullptr);
}

TEST(SourcesDisclosure, AnAmpersandInAChapterTitleIsShownNotTakenAsAShortcut) {
  testing::testApplication();
  SourcesDisclosure disclosure({titled("Q&A"), titled("Salt & Pepper")});
  const QString text = disclosure.button()->text();
  // Qt reads a single "&" in button text as a shortcut marker, so the text must hold it doubled,
  // as in "Q&&A, Salt && Pepper". Undoing the doubling gives the titles back, and the property
  // keeps the plain form.
  EXPECT_TRUE(QKeySequence::mnemonic(text).isEmpty()) << text.toStdString();
  EXPECT_EQ(QString(text).replace("&&", "&"), "Q&A, Salt & Pepper");
  EXPECT_EQ(disclosure.button()->property("label").toString(), "Q&A, Salt & Pepper");
}

// The quote mark beside the chevron comes from the icon set, not from the
// text: the label is the chapters alone and the icon holds two symbols, each
// whole in its half.
TEST(SourcesDisclosure, TheChevronAndTheQuoteMarkAreIconsBesideTheLabel) {
  testing::testApplication();
  SourcesDisclosure disclosure({titled("Prologue")});
  EXPECT_EQ(disclosure.button()->text(), "Prologue");
  const QSize size = disclosure.button()->iconSize();
  // Leaves room for two squares as high as the icon, side by side.
  ASSERT_GT(size.width(), 2 * size.height() - 1);
  // A pixel ratio of 1.0 makes image pixels match the icon size, so the coordinates below hold on
  // any screen.
  const QImage icon = disclosure.button()->icon().pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(icon.size(), size);
  // Ink in the left square (the chevron) and in the right one (the mark).
  for (const int left : {0, size.width() - size.height()}) {
    SCOPED_TRACE(left);
    int ink = 0;
    for (int y = 0; y < icon.height(); ++y) {
      // Counts pixels more than half opaque. In an icon 30 by 14 the squares would start at 0 and
      // 16, so neither symbol can stand in for the other.
      for (int x = left; x < left + size.height(); ++x) ink += qAlpha(icon.pixel(x, y)) > 128 ? 1 : 0;
    }
    EXPECT_GT(ink, 0);
  }
}

}  // namespace
}  // namespace sorvan
