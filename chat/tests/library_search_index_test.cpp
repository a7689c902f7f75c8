/*
 * Checks keyword search over the summaries of a whole library. Entries are cut into units such as
 * an overview, a chapter or the themes, and a query ranks those units, caps how many come from one
 * document and returns each hit with a snippet. The tests look at the units first, then at ranking
 * and limits, and last at the snippet function on its own. Documents are told apart by small
 * made-up ids, and unusual words keep the expected hits unambiguous.
 */
#include "chat/library_search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvan {
namespace {

using Entry = LibrarySearchIndex::Entry;

UUID idOf(std::uint8_t n) {
  // Zeroed except for the last byte, so different numbers give different ids.
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return UUID(bytes);
}

SummaryDocument::ChapterSummary chapter(std::optional<std::string> title, std::string summary,
                                        std::vector<std::string> keyPoints = {},
                                        std::optional<std::vector<std::string>> questions = std::nullopt) {
  return {std::move(title), std::move(summary), std::move(keyPoints), std::move(questions)};
}

SummaryDocument summaryWith(std::string synopsis, std::vector<SummaryDocument::ChapterSummary> chapters = {},
                            std::vector<std::string> themes = {}, std::vector<std::string> takeaways = {},
                            std::vector<std::string> quotes = {}) {
  SummaryDocument s;
  s.synopsis = std::move(synopsis);
  s.chapterSummaries = std::move(chapters);
  s.themes = std::move(themes);
  s.takeaways = std::move(takeaways);
  s.quotes = std::move(quotes);
  return s;
}

std::vector<std::string> locations(const std::vector<LibrarySearchIndex::Unit>& units) {
  std::vector<std::string> out;
  for (const auto& u : units) out.push_back(u.location);
  return out;
}

TEST(LibrarySearchIndex, CutsEachSummaryIntoUnitsInOrder) {
  SummaryDocument s = summaryWith("A tale of Martians.",
                                  {chapter("The Eve of the War", "Astronomers watch Mars.", {"Flashes seen", "Gas"},
                                           std::vector<std::string>{"Why Mars?"}),
                                   chapter(std::nullopt, "The cylinder lands."), chapter(std::nullopt, "Heat ray."),
                                   chapter(std::string(), "Untitled but present.")},
                                  {"Invasion", "Hubris"}, {}, {"No one would have believed"});
  SummaryDocument glossaryOnly = summaryWith("Short.");
  glossaryOnly.glossary = std::vector<SummaryDocument::GlossaryEntry>{{"martian", "from Mars"}};
  glossaryOnly.formulas = std::vector<std::string>{"E = mc2"};
  LibrarySearchIndex index({{idOf(1), "War of the Worlds", s}, {idOf(2), "Other", glossaryOnly}});

  const auto& units = index.units();
  // Empty sections give no unit, which is why the missing takeaways leave no gap between themes
  // and quotes. A missing chapter title becomes the chapter's position in the full list, so the
  // second chapter is "Chapter 2" although it is the first without a title. An empty title is kept
  // as it is.
  EXPECT_EQ(locations(units), (std::vector<std::string>{"Overview", "The Eve of the War", "Chapter 2", "Chapter 3",
                                                        "", "Themes", "Notable Quotes", "Overview"}));
  EXPECT_EQ(units[0].text, "War of the Worlds A tale of Martians.");
  // Title, summary and key points are joined by spaces, and the chapter's question is left out.
  EXPECT_EQ(units[1].text, "The Eve of the War Astronomers watch Mars. Flashes seen Gas");
  EXPECT_EQ(units[3].text, "Chapter 3 Heat ray.");
  // The leading space is the join after an empty title.
  EXPECT_EQ(units[4].text, " Untitled but present.");
  EXPECT_EQ(units[5].text, "Invasion Hubris");
  EXPECT_EQ(units[6].text, "No one would have believed");
  EXPECT_EQ(units[7].text, "Other Short.");
  EXPECT_EQ(units[7].documentID, idOf(2));
  EXPECT_EQ(units[7].documentTitle, "Other");
}

TEST(LibrarySearchIndex, QuestionsGlossaryAndFormulasAreNotSearchable) {
  SummaryDocument s = summaryWith("Plain.", {chapter("One", "Body.", {}, std::vector<std::string>{"zebra?"})});
  s.glossary = std::vector<SummaryDocument::GlossaryEntry>{{"quokka", "an animal"}};
  s.formulas = std::vector<std::string>{"okapi rule"};
  LibrarySearchIndex index({{idOf(1), "Book", s}});
  EXPECT_TRUE(index.search("zebra", 30, 3).empty());
  EXPECT_TRUE(index.search("quokka", 30, 3).empty());
  EXPECT_TRUE(index.search("okapi", 30, 3).empty());
}

TEST(LibrarySearchIndex, StopWordsAndSingleLettersFindNothing) {
  // The synopsis contains the very words searched for, so an empty result shows that they are
  // ignored and not merely absent.
  LibrarySearchIndex index({{idOf(1), "The Book", summaryWith("what is the a b c of it")}});
  EXPECT_TRUE(index.search("what is the", 30, 3).empty());
  EXPECT_TRUE(index.search("a b c", 30, 3).empty());
  EXPECT_TRUE(index.search("", 30, 3).empty());
}

TEST(LibrarySearchIndex, FindsUntitledThirdChapterByNumberAndTitleWords) {
  SummaryDocument s = summaryWith("Synopsis.", {chapter("Arrival", "Ships come."), chapter(std::nullopt, "Quiet."),
                                                chapter(std::nullopt, "The lighthouse burns.")});
  LibrarySearchIndex index({{idOf(7), "Harbour Tales", s}});
  auto results = index.search("lighthouse", 30, 3);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].location, "Chapter 3");
  EXPECT_EQ(results[0].documentID, idOf(7));
  EXPECT_EQ(results[0].documentTitle, "Harbour Tales");
  // The generated label is part of the searchable text and so appears in the snippet.
  EXPECT_EQ(results[0].snippet, "Chapter 3 The lighthouse burns.");

  auto byTitle = index.search("harbour", 30, 3);
  // The book's title belongs to the overview text alone, so a title word finds that unit and not
  // every chapter.
  ASSERT_EQ(byTitle.size(), 1u);
  EXPECT_EQ(byTitle[0].location, "Overview");
  EXPECT_EQ(index.search("arrival", 30, 3).at(0).location, "Arrival");
}

TEST(LibrarySearchIndex, AtMostThreeUnitsPerDocumentTheBestOnes) {
  // Five units of document 1 mention "whale"; the ones with more mentions
  // (same length class) rank higher.
  SummaryDocument s = summaryWith("whale", {chapter("A", "whale whale whale"), chapter("B", "whale"),
                                            chapter("C", "whale whale"), chapter("D", "whale whale whale whale")},
                                  {"whale"});
  SummaryDocument other = summaryWith("a whale too");
  LibrarySearchIndex index({{idOf(1), "Moby", s}, {idOf(2), "Other", other}});
  auto results = index.search("whale", 30, 3);
  std::vector<std::string> moby;
  int others = 0;
  for (const auto& r : results) {
    if (r.documentID == idOf(1)) moby.push_back(r.location);
    else ++others;
  }
  // The cap applies per document: the first book stops at three hits and still leaves room for the
  // other one.
  EXPECT_EQ(moby.size(), 3u);
  EXPECT_EQ(others, 1);
  // "D" has 4 mentions and "A" 3 of slightly shorter text: both among the best.
  EXPECT_NE(std::find(moby.begin(), moby.end(), "D"), moby.end());
  EXPECT_NE(std::find(moby.begin(), moby.end(), "A"), moby.end());
  EXPECT_EQ(std::find(moby.begin(), moby.end(), "B"), moby.end());
}

TEST(LibrarySearchIndex, LimitsTotalAndExaminesOnlyTripleTheLimit) {
  std::vector<Entry> entries;
  for (std::uint8_t i = 0; i < 10; ++i) entries.push_back({idOf(i), "Book", summaryWith("comet sighting")});
  LibrarySearchIndex index(entries);
  // Ten different documents match, so the total limit of 4 decides here and not the cap of 3 per
  // document.
  EXPECT_EQ(index.search("comet", 4, 3).size(), 4u);
  EXPECT_EQ(index.search("comet", 0, 3).size(), 0u);
  // One document with nine matching units and limit 2: only the first six
  // candidates are examined, and at most one per document is taken.
  SummaryDocument many = summaryWith("comet", {chapter("1", "comet"), chapter("2", "comet"), chapter("3", "comet"),
                                               chapter("4", "comet"), chapter("5", "comet"), chapter("6", "comet")});
  LibrarySearchIndex crowded({{idOf(1), "Many", many}, {idOf(2), "Late", summaryWith("comet")}});
  auto results = crowded.search("comet", 2, 1);
  // Fewer results than the limit can come back. "Late" matches as well, but the units of "Many"
  // fill the six candidates (2 * 3), and the cap of 1 then leaves a single hit.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].documentID, idOf(1));
}

TEST(LibrarySearchIndex, EqualScoresKeepEntryOrder) {
  // Both units have one match and the same number of words, so they tie and the order in which the
  // caller lists the entries decides.
  LibrarySearchIndex index({{idOf(1), "Newer", summaryWith("nebula")}, {idOf(2), "Older", summaryWith("nebula")}});
  auto results = index.search("nebula", 30, 3);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].documentTitle, "Newer");
  EXPECT_EQ(results[1].documentTitle, "Older");
}

TEST(LibrarySearchIndex, SnippetWindowAroundTheFirstTerm) {
  std::string sixty(60, 'x');
  struct Case {
    std::string text;
    std::string expected;
  };
  // The window opens 60 characters before the hit: offset 60 gives start 0, offset 61 gives start
  // 1 and drops the "y". Matching ignores case, but the snippet keeps the text's own spelling.
  std::vector<Case> cases = {
      // Hit at offset 60: starts at the beginning, no ellipsis.
      {sixty + "target end", sixty + "target end"},
      // Hit at offset 61: starts one character in, with an ellipsis.
      {"y" + sixty + "target end", "…" + sixty + "target end"},
      // Case is ignored when looking for the term.
      {"A TARGET here", "A TARGET here"},
  };
  for (const auto& c : cases) EXPECT_EQ(LibrarySearchIndex::snippet(c.text, "target", 180), c.expected) << c.text;
}

TEST(LibrarySearchIndex, SnippetCutsAtMaxLengthWithoutClosingMark) {
  std::string text = "start " + std::string(300, 'z');
  std::string snippet = LibrarySearchIndex::snippet(text, "start", 180);
  EXPECT_EQ(snippet, text.substr(0, 180));
  // Counting is by characters: each "é" (two bytes) counts once.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  // The term is missing, so the snippet is taken from the start: 180 characters of two bytes make
  // 360. Cutting by bytes would give half as much.
  std::string cut = LibrarySearchIndex::snippet(accents, "zzz", 180);
  EXPECT_EQ(cut.size(), 360u);
  // Window from 60 before a late hit, 180 characters long.
  std::string late = std::string(100, 'a') + " needle " + std::string(300, 'b');
  std::string window = LibrarySearchIndex::snippet(late, "needle", 180);
  // "needle" begins at offset 101, so the window starts at 101 - 60 = 41. The ellipsis comes on
  // top of the 180 characters.
  EXPECT_EQ(window, "…" + late.substr(41, 180));
}

TEST(LibrarySearchIndex, SnippetCleansMarkdownAndWhitespace) {
  // Bold and underline markers go, and so does a run of one to six # signs followed by white
  // space, even in the middle of a line. "#not" has no space after it and seven signs are too
  // many, so both stay. White space is then collapsed to single spaces. The query matches nothing,
  // which keeps the snippet at the start and shows the whole cleaned text.
  std::string text = "## Heading\n\n**Bold** and __under__   text\twith #not heading ###### six\n# and ####### seven";
  EXPECT_EQ(LibrarySearchIndex::snippet(text, "zzzz", 180),
            "Heading Bold and under text with #not heading six and ####### seven");
  EXPECT_EQ(LibrarySearchIndex::snippet("  padded  ", "zzzz", 180), "padded");
}

TEST(LibrarySearchIndex, SnippetAnchorsOnSubstringAndFallsBackToStart) {
  std::string pad(80, 'p');
  // "art" first occurs inside "start".
  std::string text = pad + " start then art";
  // The "art" in "start" is at offset 83, and 83 - 60 = 23. Searching for whole words would have
  // found offset 92 and started at 32.
  EXPECT_EQ(LibrarySearchIndex::snippet(text, "art", 180), "…" + text.substr(23));
  // The first term ("absent") is missing: the snippet is the start even
  // though a later term occurs.
  EXPECT_EQ(LibrarySearchIndex::snippet(text, "absent start", 20), pad.substr(0, 20));
  // No term at all.
  EXPECT_EQ(LibrarySearchIndex::snippet(text, "the of", 10), pad.substr(0, 10));
}

TEST(LibrarySearchIndex, ResultIdentity) {
  LibrarySearchResult a{idOf(3), "T", "Themes", "abcdefghijklmnopqrstuvwxyz0123"};
  LibrarySearchResult b = a;
  b.snippet = "abcdefghijklmnopqrstuvwxDIFFERENT";
  // The id uses the document, the location and the first 24 characters of the snippet. These two
  // agree up to "x", so they share an id although equality, which compares the full snippet, tells
  // them apart.
  EXPECT_EQ(a.id(), b.id());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id(), idOf(3).uuidString() + "-Themes-abcdefghijklmnopqrstuvwx");
  LibrarySearchResult shortSnippet{idOf(3), "T", "Overview", "short"};
  // A snippet under 24 characters goes into the id whole, without padding.
  EXPECT_EQ(shortSnippet.id(), idOf(3).uuidString() + "-Overview-short");
}

}  // namespace
}  // namespace sorvan
