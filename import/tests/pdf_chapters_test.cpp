#include "import/pdf_chapters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/import_error.h"
#include "import/tests/fake_pdf_document.h"

namespace sorvan {
namespace {

using testing::FakePdfDocument;
using testing::outlineItem;
using testing::outlineRootOf;
using testing::sizedLines;
using Strings = std::vector<std::string>;

TEST(PdfParagraphs, SplitsAtBlankLinesAndJoinsLines) {
  EXPECT_EQ(pdf::paragraphs({"one\ntwo\n\nthree"}), (Strings{"one two", "three"}));
  EXPECT_EQ(pdf::paragraphs({"  \n \n\n\t\n"}), Strings{});
  EXPECT_EQ(pdf::paragraphs({"end of page", "start of next"}), (Strings{"end of page", "start of next"}));
  EXPECT_EQ(pdf::paragraphs({"a\t \u00A0b\r\nc\n\n\n\nd"}), (Strings{"a b c", "d"}));
  EXPECT_EQ(pdf::paragraphs({}), Strings{});
}

// A budget holds each paragraph of a page against the limit as it is found,
// on top of those already counted, without counting it; a requested stop ends
// the split even on a page of blank pieces only. The budget is left unchanged.
TEST(PdfParagraphs, ABudgetBoundsThePageAndStopsTheSplit) {
  DocumentLimits fourParagraphs;
  fourParagraphs.maxParagraphs = 4;
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    std::string page;
    std::int64_t counted;  // paragraphs counted before the page
    bool stop;
    const char* refusal;  // null: the paragraphs come back
  };
  const Case cases[] = {
      {"within the limit", "a\n\nb\n\n\n\nc", 1, false, nullptr},
      {"past the limit", "a\n\nb\n\n\n\nc", 2, false, "the book has more paragraphs than the limit of 4"},
      {"stopped", "a\n\nb\n\n\n\nc", 0, true, "stop"},
      {"stopped on blank pieces", " \n\n\n\n\t", 0, true, "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentBudget budget(fourParagraphs, c.stop ? stopped.get_token() : std::stop_token());
    budget.addParagraphs(c.counted);
    if (!c.refusal) {
      EXPECT_EQ(pdf::pageParagraphs(c.page, &budget), (Strings{"a", "b", "c"}));
    } else if (c.stop) {
      EXPECT_THROW((void)pdf::pageParagraphs(c.page, &budget), Cancelled);
    } else {
      try {
        (void)pdf::pageParagraphs(c.page, &budget);
        ADD_FAILURE() << "no refusal";
      } catch (const ImportError& e) {
        EXPECT_EQ(e, ImportError::malformedDocument(c.refusal));
      }
    }
    EXPECT_EQ(budget.paragraphs(), c.counted);
  }
}

// Counting a page's paragraphs gives the number the split gives, for every
// kind of white space, line break and malformed byte at either end of a piece
// or alone in it, and ends with the same refusal or Cancelled for the same
// budget; the budget is left unchanged.
TEST(PdfParagraphs, CountingGivesWhatTheSplitGives) {
  struct Case {
    const char* name;
    std::string page;
    std::int64_t paragraphs;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one", "a", 1},
      {"lines joined", "one\ntwo\n\nthree", 2},
      {"breaks at both ends", "\n\na\n\n", 1},
      {"runs of line feeds", "a\n\n\nb\n\n\n\nc\n\n\n\n\n", 3},
      {"only line feeds", "\n\n\n\n\n", 0},
      {"blank pieces", "  \n \n\n\t\n\n\v\f\r\n\n \r\n \n\nx", 1},
      {"carriage returns do not break", "a\r\n\r\nb", 1},
      {"no-break spaces", "\u00A0\n\n\u00A0\u202F\u2007\n\nb\u00A0", 1},
      {"next line", "\u0085\n\n\u0085a\u0085", 1},
      {"line and paragraph separators", "\u2028\u2029\n\n\u3000\u1680\u205F", 0},
      {"format characters are text", "\u200B\n\n\uFEFF\n\n\u180E\n\n\u2060", 4},
      {"a control character is text", std::string("\0\n\n\x01", 4), 2},
      {"a lone continuation pair", "\x80\xA0\n\n \x80 ", 2},
      {"a cut sequence", "\xE2\x80\n\n\xC2\n\n\xF0\x9F\x98", 3},
      {"a surrogate", "\xED\xA0\x80", 1},
      {"beyond the basic plane", "\xF0\x9F\x98\x80\n\n \xF0\x90\x80\x80 ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentBudget budget;
    EXPECT_EQ(static_cast<std::int64_t>(pdf::pageParagraphs(c.page).size()), c.paragraphs);
    EXPECT_EQ(pdf::countPageParagraphs(c.page, budget), c.paragraphs);
  }

  DocumentLimits fourParagraphs;
  fourParagraphs.maxParagraphs = 4;
  std::stop_source stopped;
  stopped.request_stop();
  struct Bounded {
    const char* name;
    std::string page;
    std::int64_t counted;  // paragraphs counted before the page
    bool stop;
  };
  const Bounded bounded[] = {
      {"within the limit", "a\n\nb\n\n\n\nc", 1, false},
      {"up to the limit", "a\n\n \n\nb\n\n\n\nc\n\nd", 0, false},
      {"past the limit", "a\n\nb\n\n\n\nc", 2, false},
      {"past the limit at the last piece", "a\n\nb\n\n\n\nc\n\nd\n\ne", 0, false},
      {"stopped", "a\n\nb\n\n\n\nc", 0, true},
      {"stopped on blank pieces", " \n\n\n\n\t", 0, true},
      {"stopped on an empty page", "", 0, true},
      {"past the limit and stopped", "a\n\nb", 4, true},
      {"stopped before the limit is passed", "a\n\nb", 3, true},
  };
  // What a call ends with: its paragraph count, or what it throws.
  const auto outcome = [](const auto& call) -> std::string {
    try {
      return std::to_string(call());
    } catch (const ImportError& e) {
      return e.what();
    } catch (const Cancelled&) {
      return "cancelled";
    }
  };
  for (const Bounded& c : bounded) {
    SCOPED_TRACE(c.name);
    DocumentBudget budget(fourParagraphs, c.stop ? stopped.get_token() : std::stop_token());
    budget.addParagraphs(c.counted);
    const std::string split = outcome([&] { return pdf::pageParagraphs(c.page, &budget).size(); });
    EXPECT_EQ(outcome([&] { return pdf::countPageParagraphs(c.page, budget); }), split);
    EXPECT_EQ(budget.paragraphs(), c.counted);
  }
}

TEST(PdfHeadingLine, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string line;
    double size;
    bool heading;
  } cases[] = {
      {"Chapter One", 12.5, true},
      {"Chapter One", 12.0, false},
      {"12", 14, false},
      {"-7", 14, false},
      {"+7", 14, false},
      {" 12\t", 14, false},
      {"\u22127", 14, true},  // a typographic minus is not an integer sign
      {"IV", 14, true},
      {"A", 14, false},
      {"12345", 14, true},
      {std::string(120, 'x'), 14, true},
      {std::string(121, 'x'), 14, false},
      {"Title", nan, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pdf::isHeadingLine(c.line, c.size, 12.5), c.heading) << c.line << " at " << c.size;
  }
  EXPECT_FALSE(pdf::isHeadingLine("Title", 14, nan));
}

// A document of one page per chapter; every chapter is a heading line followed
// by `bodyLines` lines of body text at 10 pt.
FakePdfDocument headingBook(int chapters, int bodyLines, double headingSize) {
  FakePdfDocument doc;
  for (int c = 0; c < chapters; ++c) {
    std::vector<std::pair<double, std::string>> lines{{headingSize, "Chapter " + std::to_string(c + 1)}};
    for (int l = 0; l < bodyLines; ++l) lines.emplace_back(10, "body line " + std::to_string(l));
    doc.attributed.push_back(sizedLines(lines));
    doc.texts.push_back(doc.attributed.back()->text);
  }
  return doc;
}

TEST(PdfHeadings, SizeThresholdDecides) {
  auto doc = headingBook(3, 10, 12.5);
  auto chapters = pdf::chaptersFromHeadings(doc);
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 3u);
  EXPECT_EQ((*chapters)[0].title, "Chapter 1");
  EXPECT_EQ((*chapters)[0].headingLevel, 1);
  ASSERT_EQ((*chapters)[0].paragraphs.size(), 1u);
  EXPECT_EQ((*chapters)[0].paragraphs[0].substr(0, 23), "body line 0 body line 1");
  EXPECT_FALSE(pdf::chaptersFromHeadings(headingBook(3, 10, 12.0)));
  // Sizes are rounded to half points first: 12.26 counts as 12.5.
  EXPECT_TRUE(pdf::chaptersFromHeadings(headingBook(3, 10, 12.26)));
}

TEST(PdfHeadings, HeadingCountLimits) {
  struct Case {
    int chapters, bodyLines, extraLines;
    bool accepted;
  } cases[] = {
      {3, 15, 2, true},     // 50 lines: at most 4 headings
      {5, 9, 0, false},     // 50 lines
      {10, 19, 0, true},    // 200 lines: at most 10
      {11, 17, 2, false},   // 200 lines
      {1, 40, 0, false},    // one heading is not enough
  };
  for (const auto& c : cases) {
    auto doc = headingBook(c.chapters, c.bodyLines, 14);
    std::vector<std::pair<double, std::string>> extra(static_cast<std::size_t>(c.extraLines), {10, "more"});
    if (!extra.empty()) {
      doc.attributed.push_back(sizedLines(extra));
      doc.texts.push_back(doc.attributed.back()->text);
    }
    EXPECT_EQ(pdf::chaptersFromHeadings(doc).has_value(), c.accepted)
        << c.chapters << " headings, " << c.bodyLines << " body lines each";
  }
}

// Every non-blank line is kept with its size until the scan ends, so a
// document of more lines than the paragraph limit is not split at headings,
// and its pages after that line are not read. A stop ends the scan.
TEST(PdfHeadings, ABudgetBoundsTheLinesKeptAndStopsTheScan) {
  const auto withLimit = [](std::int64_t maxParagraphs) {
    DocumentLimits limits;
    limits.maxParagraphs = maxParagraphs;
    return DocumentBudget(limits);
  };
  auto doc = headingBook(3, 10, 14);  // 33 lines, 11 a page
  const DocumentBudget exactly = withLimit(33);
  EXPECT_TRUE(pdf::chaptersFromHeadings(doc, &exactly));
  doc.attributedCalls = 0;
  const DocumentBudget fewer = withLimit(21);
  EXPECT_FALSE(pdf::chaptersFromHeadings(doc, &fewer));
  EXPECT_EQ(doc.attributedCalls, 2);

  std::stop_source stopped;
  stopped.request_stop();
  const DocumentBudget stopping(DocumentLimits{}, stopped.get_token());
  EXPECT_THROW((void)pdf::chaptersFromHeadings(doc, &stopping), Cancelled);
}

TEST(PdfHeadings, BodyBeforeFirstHeadingAndEmptyChapters) {
  FakePdfDocument doc;
  doc.attributed.push_back(sizedLines({{10, "intro one"},
                                       {10, "   "},
                                       {10, "intro two"},
                                       {16, "First"},
                                       {16, "Second"},
                                       {10, "text"},
                                       {10, "12"}}));
  doc.texts.push_back(doc.attributed[0]->text);
  auto chapters = pdf::chaptersFromHeadings(doc);
  ASSERT_TRUE(chapters);
  const std::vector<Chapter> expected{
      {std::nullopt, std::nullopt, {"intro one intro two"}},
      {"First", 1, {}},
      {"Second", 1, {"text 12"}},
  };
  EXPECT_EQ(*chapters, expected);
}

TEST(PdfHeadings, NoUsableSizes) {
  FakePdfDocument empty;
  empty.texts = {"x"};
  empty.attributed = {std::nullopt};
  EXPECT_FALSE(pdf::chaptersFromHeadings(empty));

  FakePdfDocument zero = headingBook(3, 10, 14);
  for (auto& page : zero.attributed) {
    for (auto& run : page->runs) run.pointSize = 0;
  }
  EXPECT_FALSE(pdf::chaptersFromHeadings(zero));

  // Non-finite sizes are skipped rather than counted.
  FakePdfDocument odd = headingBook(3, 10, 14);
  odd.attributed[0]->runs[1].pointSize = std::numeric_limits<double>::quiet_NaN();
  odd.attributed[1]->runs[1].pointSize = std::numeric_limits<double>::infinity();
  odd.attributed[2]->runs[1].pointSize = 1e308;
  EXPECT_TRUE(pdf::chaptersFromHeadings(odd));
}

TEST(PdfHeadings, LineSizeIsLargestRunAndHistogramCountsUtf16) {
  // Four astral letters at 16 pt count 8 UTF-16 units and outweigh six
  // letters of 10 pt, so 16 pt is the body size (threshold 20). The last line
  // mixes 10 and 24 pt and takes the larger size.
  FakePdfDocument doc;
  PdfAttributedText page;
  page.text = "\U0001D400\U0001D400\U0001D400\U0001D400\nabcdef\nH1\nH2";
  page.runs = {{0, 8, 16}, {9, 6, 10}, {16, 2, 24}, {19, 1, 10}, {20, 1, 24}};
  doc.attributed.push_back(page);
  doc.texts.push_back(page.text);
  auto chapters = pdf::chaptersFromHeadings(doc);
  const std::vector<Chapter> expected{
      {std::nullopt, std::nullopt, {"\U0001D400\U0001D400\U0001D400\U0001D400 abcdef"}},
      {"H1", 1, {}},
      {"H2", 1, {}},
  };
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, expected);
}

std::vector<std::string> pages(int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back("page " + std::to_string(i));
  return texts;
}

FakePdfDocument outlined(std::vector<PdfOutlineItem> top) {
  FakePdfDocument doc;
  doc.outline = outlineRootOf(std::move(top));
  return doc;
}

TEST(PdfOutline, LoneTopItemGivesWayToTheLevelBelow) {
  auto doc = outlined({outlineItem("Book", 0, {outlineItem("One", 0), outlineItem("Two", 2)})});
  auto chapters = pdf::chaptersFromOutline(doc, pages(4));
  const std::vector<Chapter> expected{{"One", 1, {"page 0", "page 1"}}, {"Two", 1, {"page 2", "page 3"}}};
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, expected);
}

TEST(PdfOutline, NoLevelWithTwoItems) {
  EXPECT_FALSE(pdf::chaptersFromOutline(outlined({outlineItem("Book", 0, {outlineItem("One", 1)})}), pages(3)));
  EXPECT_FALSE(pdf::chaptersFromOutline(FakePdfDocument{}, pages(3)));
  EXPECT_FALSE(pdf::chaptersFromOutline(outlined({}), pages(3)));
  // Two items on the same page leave one entry only.
  EXPECT_FALSE(pdf::chaptersFromOutline(outlined({outlineItem("A", 1), outlineItem("B", 1)}), pages(3)));
}

TEST(PdfOutline, PageOrderAndFirstItemPerPage) {
  auto doc = outlined({outlineItem("Volume", 0, {outlineItem("Late", 2), outlineItem("Early", 0)}),
                       outlineItem("Volume 2", 1, {outlineItem("Same page", 2)})});
  // Depth 1 has two items (pages 0 and 1).
  auto top = pdf::chaptersFromOutline(doc, pages(3));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 2u);
  // At depth 2 "Late" (met first in the walk) titles page 2; "Same page" gives none.
  auto deeper = outlined({outlineItem("Late", 2), outlineItem("Early", 0), outlineItem("Same page", 2)});
  auto chapters = pdf::chaptersFromOutline(deeper, pages(3));
  const std::vector<Chapter> expected{{"Early", 1, {"page 0", "page 1"}}, {"Late", 1, {"page 2"}}};
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, expected);
}

TEST(PdfOutline, ForeignPageRunsPreviousChapterToTheEnd) {
  auto doc = outlined({outlineItem("One", 0), outlineItem("Two", 1), outlineItem("Gone", kPageNotFound)});
  auto chapters = pdf::chaptersFromOutline(doc, pages(4));
  const std::vector<Chapter> expected{{"One", 1, {"page 0"}}, {"Two", 1, {"page 1", "page 2", "page 3"}}};
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, expected);
}

TEST(PdfOutline, PreambleOnlyWithParagraphs) {
  auto doc = outlined({outlineItem("One", 2), outlineItem("Two", 3)});
  auto texts = pages(4);
  auto chapters = pdf::chaptersFromOutline(doc, texts);
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 3u);
  EXPECT_EQ((*chapters)[0], (Chapter{std::nullopt, 1, {"page 0", "page 1"}}));
  texts[0] = " ";
  texts[1] = "\n\n";
  chapters = pdf::chaptersFromOutline(doc, texts);
  ASSERT_TRUE(chapters);
  EXPECT_EQ(chapters->size(), 2u);
  EXPECT_EQ((*chapters)[0].title, "One");
}

TEST(PdfOutline, ChapterWithoutParagraphsIsKept) {
  auto doc = outlined({outlineItem("Empty", 0), outlineItem("Full", 1)});
  auto chapters = pdf::chaptersFromOutline(doc, {"", "text"});
  const std::vector<Chapter> expected{{"Empty", 1, {}}, {"Full", 1, {"text"}}};
  ASSERT_TRUE(chapters);
  EXPECT_EQ(*chapters, expected);
}

TEST(PdfOutline, UnusableItemsStillLeadToTheirChildren) {
  auto blank = outlineItem("  \n", 0, {outlineItem("A", 0), outlineItem(" B ", 1)});
  auto noDest = outlineItem("Nowhere", std::nullopt, {outlineItem("C", 2)});
  PdfOutlineItem noLabel;
  noLabel.destination = PdfDestination{0};
  noLabel.children = {outlineItem("D", 3)};
  PdfOutlineItem action;
  action.label = "Action";
  action.goToActionDestination = PdfDestination{1};
  PdfOutlineItem noPage;
  noPage.label = "No page";
  noPage.destination = PdfDestination{std::nullopt};
  std::vector<pdf::OutlineEntry> entries;
  pdf::collectOutlineEntries(outlineRootOf({blank, noDest, noLabel, action, noPage}), entries);
  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(e.label + "@" + std::to_string(e.depth) + ":" +
                                                std::to_string(e.pageIndex));
  EXPECT_EQ(labels, (Strings{"A@2:0", "B@2:1", "C@2:2", "D@2:3", "Action@1:1"}));
}

TEST(PdfOutline, DeepChainStopsAtTheDepthLimit) {
  PdfOutlineItem root;
  PdfOutlineItem* node = &root;
  for (int depth = 1; depth <= 200; ++depth) {
    node->children.push_back(outlineItem("Level " + std::to_string(depth), 0));
    node = &node->children.back();
  }
  std::vector<pdf::OutlineEntry> entries;
  pdf::collectOutlineEntries(root, entries);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(pdf::kMaxOutlineWalkDepth));
  EXPECT_EQ(entries.back().depth, pdf::kMaxOutlineWalkDepth);
  // Tear the chain down iteratively to keep the test's own stack small.
  while (!root.children.empty()) {
    auto next = std::move(root.children.back().children);
    root.children = std::move(next);
  }
}

}  // namespace
}  // namespace sorvan
