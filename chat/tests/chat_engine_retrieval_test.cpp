/*
 * Checks how the book chat picks material for a question: reading a chapter reference out of the
 * wording, widening a short follow-up with earlier conversation, and keeping the passages that fit
 * a token budget. The small static helpers are tested directly, while the rest goes through an
 * engine built on a book made in memory. WhaleBook adds a token counter with fixed answers, so the
 * budget arithmetic is exact and the tests can see how often counting happens.
 */
#include <gtest/gtest.h>

#include "chat/chat_engine.h"
#include "chat/tests/chat_test_books.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Role = ChatTurn::Role;

TEST(ChatRetrievalTest, RomanNumerals) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // The reading is additive with subtraction, not a check for proper form: in "ic" the i stands
  // before a larger c, giving 100 - 1 = 99, and "iiii" adds up to 4. Case does not matter, but one
  // character outside the accepted letters, a space included, rejects the whole text.
  const Case cases[] = {{"i", 1},    {"iv", 4},  {"IX", 9},  {"xl", 40},     {"xlii", 42}, {"c", 100},
                        {"ic", 99},  {"iiii", 4}, {"", std::nullopt}, {"iva", std::nullopt},
                        {"m", std::nullopt}, {"4", std::nullopt}, {"i v", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BookChatEngine::romanNumeralValue(c.text), c.value);
  }
}

// Titled chapters, in order: "Chapter 1. The Coming of the Martians" (document
// chapter 1), "Chapter 4" (2), "The Heat-Ray" (3), "Empty Chapter" (4, no
// paragraphs), "Chapter II. The Falling Star" (5), "The Heat-Ray" again (6).
BookChatEngine martians() {
  auto document = makeBook({makeChapter(std::nullopt, {"Preface text."}),
                            makeChapter("Chapter 1. The Coming of the Martians", {"Nobody would have believed."}),
                            makeChapter("Chapter 4", {"The cylinder opens."}),
                            makeChapter("The Heat-Ray", {"A beam of heat."}),
                            makeChapter("Empty Chapter", {}),
                            makeChapter("Chapter II. The Falling Star", {"A falling star."}),
                            makeChapter("The Heat-Ray", {"Another beam."})});
  return BookChatEngine(document, makeSummary(""), 32768, 2048, {});
}

TEST(ChatRetrievalTest, ChapterReferences) {
  auto engine = martians();
  struct Case {
    const char* question;
    std::optional<std::int64_t> chapter;
  };
  // A number means the position among titled chapters, not the number printed in a title: "chapter
  // 2" gives the chapter titled "Chapter 4", and "CHAPTER II" does the same. A title found in the
  // question wins over a number, even when its chapter is empty and the answer is therefore
  // absent. Titles also match without their "Chapter II." prefix, but a fragment such as "the
  // martians" is not enough. A lone "i" after "chapter" is read as the numeral 1.
  const Case cases[] = {
      {"What happens in The Coming of the Martians, in chapter 2?", 1},
      {"Summarise chapter 2", 2},
      {"summarise CHAPTER II please", 2},
      {"chapter 1", 1},
      {"chapter i", 1},
      {"the chapter i liked most", 1},
      {"the chapter covers what?", std::nullopt},
      {"chapter 0", std::nullopt},
      {"chapter 99999999999999999999999", std::nullopt},
      {"Tell me about THE HEAT-RAY.", 3},
      {"chapter 6", 3},
      {"chapter 4 then", std::nullopt},
      {"the empty chapter, or chapter 1", std::nullopt},
      {"what falls in the falling star?", 5},
      {"chapter\t3", 3},
      {"chapterhouse", std::nullopt},
      {"no chapter named", std::nullopt},
      {"the martians", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(engine.chapterReference(c.question), c.chapter);
  }
}

TEST(ChatRetrievalTest, ChapterIndexForTitle) {
  auto engine = martians();
  // Takes a zero-based position among the titled chapters, so the untitled preface shifts position
  // 0 to document chapter 1. Position 5 repeats the title of position 2 and resolves to that
  // earlier chapter, 3.
  EXPECT_EQ(engine.chapterIndex(0), 1);
  EXPECT_EQ(engine.chapterIndex(3), std::nullopt);
  EXPECT_EQ(engine.chapterIndex(5), 3);
  EXPECT_EQ(engine.chapterIndex(6), std::nullopt);
  EXPECT_EQ(engine.chapterIndex(-1), std::nullopt);
}

TEST(ChatRetrievalTest, RetrievalQuery) {
  const auto user = ChatTurn::make(Role::user, "Who is Ishmael?");
  const auto later = ChatTurn::make(Role::user, "Who is Ahab?");
  const auto answer = ChatTurn::make(Role::assistant, "The captain.");
  struct Case {
    const char* question;
    std::vector<ChatTurn> history;
    std::string query;
  };
  // The latest user turn is put in front and assistant turns are passed over. A question with
  // enough words of its own is searched alone.
  const Case cases[] = {
      {"and then?", {user, answer}, "Who is Ishmael? and then?"},
      {"and then?", {user, later, answer}, "Who is Ahab? and then?"},
      {"why him again", {user}, "Who is Ishmael? why him again"},
      {"why captain ahab hunted whales", {user}, "why captain ahab hunted whales"},
      {"and then?", {answer}, "and then?"},
      {"and then?", {}, "and then?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(BookChatEngine::retrievalQuery(c.question, c.history), c.query);
  }
}

// Three passages that all mention the whale, in one chapter, with exact
// counts of 190, 140 and 80 tokens; a second chapter about the sea.
struct WhaleBook {
  // Members are initialised in declaration order, so the counter and paragraphs must stay above
  // the engine that is built from them.
  CountingGenerator counting;
  std::vector<std::string> paragraphs{"whale " + wordRun(130, "a"), "whale " + wordRun(130, "b"),
                                      "whale " + wordRun(130, "c")};
  BookChatEngine engine;

  WhaleBook()
      : engine(makeBook({makeChapter("Whales", paragraphs), makeChapter("Sea", {"sea " + wordRun(130, "d")})}),
               makeSummary(""), 4096, 900, counting.counter()) {
    // Setting counts after the engine exists still works because the counter reads a shared table
    // when called. The table is keyed by exact text, so a passage must equal its paragraph to get
    // its number.
    counting.count(paragraphs[0], 190);
    counting.count(paragraphs[1], 140);
    counting.count(paragraphs[2], 80);
  }
};

TEST(ChatRetrievalTest, PassagesFitTheBudget) {
  WhaleBook book;
  auto kept = book.engine.retrievePassages("whale", {}, 4, 300);
  // The numbers fit a charge of 10 tokens on top of each passage's count. The first takes 200 of
  // 300, the second would need 150 and is skipped, and the third still fits with 90. The three
  // together need exactly 440, and a budget of 89 is one short of the smallest.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], (Passage{"Whales", book.paragraphs[0]}));
  EXPECT_EQ(kept[1], (Passage{"Whales", book.paragraphs[2]}));
  EXPECT_EQ(book.counting.countCalls(), 1);
  EXPECT_EQ(book.engine.retrievePassages("whale", {}, 4, 440).size(), 3u);
  EXPECT_EQ(book.engine.retrievePassages("whale", {}, 4, 89).size(), 0u);
}

TEST(ChatRetrievalTest, NothingFoundCountsNothing) {
  WhaleBook book;
  EXPECT_TRUE(book.engine.retrievePassages("harpoon", {}, 4, 5000).empty());
  EXPECT_EQ(book.counting.countCalls(), 0);
}

TEST(ChatRetrievalTest, NamedChapterRestrictsTheSearch) {
  WhaleBook book;
  // "whale" appears only in chapter 1, but the question names chapter 2.
  auto kept = book.engine.retrievePassages("the whale in chapter 2", {}, 4, 5000);
  // The passage is returned although no word of the question occurs in it: naming a chapter is
  // enough.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].chapterTitle, "Sea");
  // A short follow-up is searched with the previous question.
  auto followUp = book.engine.retrievePassages("why?", {ChatTurn::make(Role::user, "tell me about the sea")}, 4, 5000);
  ASSERT_EQ(followUp.size(), 1u);
  EXPECT_EQ(followUp[0].chapterTitle, "Sea");
}

}  // namespace
}  // namespace sorvan
