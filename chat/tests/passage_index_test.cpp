/*
 * Checks how chapters are packed into passages and how a search picks, widens and orders them. The
 * helpers build documents whose texts or word counts are known, so results compare as plain lists.
 * The packing tests use a target of 130 words, while the search tests share a small book with a
 * target of 1, which makes a passage of each paragraph. Chapters are named by their position in
 * the document, counted from 0.
 */
#include "chat/passage_index.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/text.h"

namespace sorvan {
namespace {

using Positions = std::vector<std::int64_t>;

// A paragraph of `n` distinct words "w<tag>_<i>".
std::string words(int n, const std::string& tag = "w") {
  std::string text;
  // The separator goes in front of each word but the first, so n = 3 gives "w0 w1 w2" and n = 0
  // gives an empty text.
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + tag + std::to_string(i);
  return text;
}

std::int64_t wordCount(const std::string& text) {
  std::int64_t n = 0;
  for (const auto& line : text::lines(text)) {
    // Starting afresh on each line keeps the last word of one paragraph apart from the first word
    // of the next.
    bool in = false;
    for (char c : line) {
      if (c == ' ') in = false;
      else if (!in) in = true, ++n;
    }
  }
  return n;
}

Chapter chapter(std::optional<std::string> title, std::vector<std::string> paragraphs) {
  return Chapter{std::move(title), std::nullopt, std::move(paragraphs)};
}

ImportedDocument book(std::vector<Chapter> chapters) {
  ImportedDocument document;
  document.chapters = std::move(chapters);
  return document;
}

std::vector<std::int64_t> passageWords(const PassageIndex& index) {
  std::vector<std::int64_t> counts;
  for (const auto& p : index.passages()) counts.push_back(wordCount(p.text));
  return counts;
}

TEST(PassageIndexTest, Packing) {
  struct Case {
    const char* name;
    std::vector<int> paragraphWords;
    std::vector<std::int64_t> expected;
  };
  // A passage closes once it holds 130 words, and a paragraph that would take it past 260 starts a
  // new one. Three forties make 120, still open, so a fourth brings 160 and the fifth is left
  // over. 100 + 200 = 300 is too much, while 129 + 131 = 260 just fits.
  const Case cases[] = {
      {"three of fifty make one passage", {50, 50, 50}, {150}},
      {"a long paragraph stands alone", {100, 200}, {100, 200}},
      {"five of forty", {40, 40, 40, 40, 40}, {160, 40}},
      {"a huge paragraph between short ones", {10, 400, 10}, {10, 400, 10}},
      {"exactly the target", {130, 1}, {130, 1}},
      {"up to twice the target", {129, 131}, {260}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paragraphs;
    for (int n : c.paragraphWords) paragraphs.push_back(words(n));
    PassageIndex index(book({chapter("One", paragraphs)}), 130);
    EXPECT_EQ(passageWords(index), c.expected);
  }
}

TEST(PassageIndexTest, WordsAreSeparatedOnlyByPlainSpaces) {
  // 200 words joined by newlines count as one word, so they join the next passage.
  std::string joinedByNewlines = words(200);
  std::replace(joinedByNewlines.begin(), joinedByNewlines.end(), ' ', '\n');
  // The counts are 1 + 2 + 128 = 131, and the first two stay below 130, so all three paragraphs
  // share one passage. Counted as 200, the first would have closed a passage by itself.
  PassageIndex index(book({chapter({}, {joinedByNewlines, "  two   words  ", words(128)})}), 130);
  ASSERT_EQ(index.passages().size(), 1u);
  // Paragraphs are joined by one newline, and the spaces inside them are kept as they were.
  EXPECT_EQ(index.passages()[0].text, joinedByNewlines + "\n  two   words  \n" + words(128));
}

TEST(PassageIndexTest, PassagesKeepChaptersApart) {
  PassageIndex index(book({chapter("One", {"alpha", "", "beta"}), chapter("Empty", {}),
                           chapter({}, {"gamma"}), chapter("Four", {"delta"})}),
                     130);
  ASSERT_EQ(index.passages().size(), 3u);
  // The empty paragraph stays as an empty line between its neighbours.
  EXPECT_EQ(index.passages()[0], (Passage{"One", "alpha\n\nbeta"}));
  EXPECT_EQ(index.passages()[1], (Passage{std::nullopt, "gamma"}));
  EXPECT_EQ(index.passages()[2], (Passage{"Four", "delta"}));
  // Position 1 is the chapter without paragraphs. It yields no passage but still uses up its
  // number, so the later chapters keep 2 and 3.
  EXPECT_EQ(index.chapterIndices(), (Positions{0, 2, 3}));
  EXPECT_EQ(index.index().count(), 3);
}

TEST(PassageIndexTest, EmptyBook) {
  PassageIndex index(book({}), 130);
  EXPECT_TRUE(index.passages().empty());
  EXPECT_TRUE(index.search("anything", 4, std::nullopt, true).empty());
  EXPECT_TRUE(index.search("anything", 4, 0, false).empty());
  EXPECT_TRUE(PassageIndex().search("anything", 4, std::nullopt, false).empty());
}

// Four chapters of three one-paragraph passages each (target 1 word).
PassageIndex smallBook() {
  return PassageIndex(book({chapter("A", {"apple", "banana", "cherry"}), chapter("B", {"harpoon", "whale", "sea"}),
                            chapter("C", {"whale whale", "rope", "sail"}), chapter("D", {"storm", "whale", "wind"})}),
                      1);
}

std::vector<std::string> texts(const std::vector<Passage>& passages) {
  std::vector<std::string> result;
  for (const auto& p : passages) result.push_back(p.text);
  return result;
}

TEST(PassageIndexTest, SearchWithoutChapter) {
  auto index = smallBook();
  // Three passages hold the word and the limit is 2. The one that holds it twice comes first, and
  // the expanded result below shows that the other is from chapter B, not D.
  EXPECT_EQ(texts(index.search("whale", 2, std::nullopt, false)), (std::vector<std::string>{"whale whale", "whale"}));
  // Expanded: neighbours inside each hit's chapter, in reading order.
  EXPECT_EQ(texts(index.search("whale", 2, std::nullopt, true)),
            (std::vector<std::string>{"harpoon", "whale", "sea", "whale whale", "rope"}));
  EXPECT_TRUE(index.search("nothing matches", 3, std::nullopt, true).empty());
}

TEST(PassageIndexTest, NeighboursNeverCrossChapters) {
  auto index = smallBook();
  // "storm" opens chapter D; the last passage of chapter C stays out.
  EXPECT_EQ(texts(index.search("storm", 1, std::nullopt, true)), (std::vector<std::string>{"storm", "whale"}));
  // "sea" closes chapter B, so its one neighbour is the passage before it.
  EXPECT_EQ(texts(index.search("sea", 1, std::nullopt, true)), (std::vector<std::string>{"whale", "sea"}));
}

TEST(PassageIndexTest, SearchWithinChapter) {
  auto index = smallBook();
  // The third argument is a chapter position, so 3 means D. The limit of 5 is not filled up with
  // passages that do not match.
  EXPECT_EQ(texts(index.search("whale", 5, 3, false)), (std::vector<std::string>{"whale"}));
  EXPECT_EQ(texts(index.search("whale", 5, 3, true)), (std::vector<std::string>{"storm", "whale", "wind"}));
  // No match inside the chapter: its first passages in reading order.
  EXPECT_EQ(texts(index.search("whale", 2, 0, false)), (std::vector<std::string>{"apple", "banana"}));
  // The limit counts passages before they are widened: one is chosen, "apple", and its neighbour
  // is added on top.
  EXPECT_EQ(texts(index.search("whale", 1, 0, true)), (std::vector<std::string>{"apple", "banana"}));
  EXPECT_EQ(texts(index.search("the and", 1, 2, false)), (std::vector<std::string>{"whale whale"}));
  // A chapter position without passages.
  EXPECT_TRUE(index.search("whale", 3, 9, true).empty());
}

}  // namespace
}  // namespace sorvan
