/*
 * Checks the exact prompts that the book chat engine builds, and the budgets that decide what goes
 * into them. CountingGenerator lets a test set the token count of a given text, so each budget can
 * be met or missed by a known amount; the counts must be set before the prompt is built. A
 * standard prompt first picks passages, then fits the overview, contents and chapter notes into
 * the system prompt, and last adds the newest turns of the history. A minimal prompt halves the
 * passage budget and drops the history, contents and notes. RetrievalBook and CountedSystem supply
 * books that are too long to be sent whole.
 */
#include <gtest/gtest.h>

#include "chat/chat_engine.h"
#include "chat/tests/chat_test_books.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Role = ChatTurn::Role;
using Fit = BookChatEngine::Fit;

// The markers are written out again here, so a change of the engine's wording or line breaks makes
// the tests fail.
const std::string kOpen = "\n\n=== REFERENCE MATERIAL (background only, never repeat) ===";
const std::string kClose = "\n=== END REFERENCE MATERIAL ===";

// Compares turns by text alone, because a new question turn has a new id each time.
std::vector<std::string> textsOf(const std::vector<ChatTurn>& turns) {
  std::vector<std::string> texts;
  for (const auto& turn : turns) texts.push_back(turn.text);
  return texts;
}

TEST(ChatPromptTest, WholeBook) {
  CountingGenerator counting;
  auto document = makeBook({makeChapter("Loomings", {"Call me Ishmael."})});
  BookChatEngine engine(document, makeSummary("A voyage.", {chapterSummary("Loomings", "Ishmael goes to sea.")}),
                        4096, 900, counting.counter());
  ASSERT_EQ(engine.mode(), BookChatEngine::Mode::wholeBook());
  // Both fits give the same prompt: the complete text stands in for the overview and the chapter
  // notes, so a minimal prompt has nothing to drop.
  for (Fit fit : {Fit::standard, Fit::minimal}) {
    auto prompt = engine.prompt("Who is Ishmael?", {}, fit);
    EXPECT_EQ(prompt.system, engine.preamble() + kOpen +
                                 "\nThe complete text follows.\n\nLoomings\n\nCall me Ishmael." + kClose);
    ASSERT_EQ(prompt.messages.size(), 1u);
    EXPECT_EQ(prompt.messages[0].role, Role::user);
    EXPECT_EQ(prompt.messages[0].text, "Who is Ishmael?");
    EXPECT_TRUE(prompt.messages[0].sources.empty());
    EXPECT_TRUE(prompt.sources.empty());
  }
  // Neither choosing the whole-book mode nor building its prompts asks the tokenizer for a count.
  EXPECT_EQ(counting.countCalls(), 0);
  // Each prompt makes a new user turn.
  EXPECT_NE(engine.prompt("q", {}, Fit::standard).messages[0].id, engine.prompt("q", {}, Fit::standard).messages[0].id);
}

// A book too long for the 4096-token context, so passages are retrieved:
// chapter "Whales" (passages 0, 1), untitled chapter (2), chapter "Sea" (3).
struct RetrievalBook {
  // The counter and the paragraphs must be declared before the engine, whose initializer uses
  // both.
  CountingGenerator counting;
  std::vector<std::string> paragraphs{"whale " + wordRun(700, "a"), "ship " + wordRun(700, "b"),
                                      "whale " + wordRun(700, "c"), "sea " + wordRun(700, "d")};
  BookChatEngine engine;

  RetrievalBook(SummaryDocument summary = makeSummary("A voyage."))
      : engine(makeBook({makeChapter("Whales", {paragraphs[0], paragraphs[1]}), makeChapter({}, {paragraphs[2]}),
                         makeChapter("Sea", {paragraphs[3]})}),
               summary, 4096, 900, counting.counter()) {
    // Every paragraph is its own passage and counts 150 tokens, whatever its real length.
    for (const auto& p : paragraphs) counting.count(p, 150);
  }
};

TEST(ChatPromptTest, QuestionMessageWithPassages) {
  RetrievalBook book;
  ASSERT_EQ(book.engine.mode(), BookChatEngine::Mode::retrieval(4));
  auto prompt = book.engine.prompt("Where is the whale?", {}, Fit::standard);
  const auto& p = book.paragraphs;
  // The second passage is expected although its own text does not contain the word whale, as the
  // other two do. Passages come in book order, and the untitled chapter gives no title.
  ASSERT_EQ(prompt.sources, (std::vector<Passage>{{"Whales", p[0]}, {"Whales", p[1]}, {std::nullopt, p[2]}}));
  ASSERT_EQ(prompt.messages.size(), 1u);
  // A passage without a chapter title gets no brackets, just the curly quotes.
  EXPECT_EQ(prompt.messages[0].text,
            "Passages from the book that may be relevant:\n"
            "\n[Whales] \xE2\x80\x9C" + p[0] + "\xE2\x80\x9D\n"
            "\n[Whales] \xE2\x80\x9C" + p[1] + "\xE2\x80\x9D\n"
            "\n\xE2\x80\x9C" + p[2] + "\xE2\x80\x9D\n"
            "\nQuestion: Where is the whale?");
  // The passages are reported in the prompt's own sources and are not attached to the question
  // turn.
  EXPECT_TRUE(prompt.messages[0].sources.empty());
  EXPECT_EQ(prompt.system, book.engine.preamble() + kOpen + "\n\nOverview:\nA voyage." + kClose);
}

TEST(ChatPromptTest, NoPassageFound) {
  RetrievalBook book(makeSummary("A voyage.", {chapterSummary("Whales", "Big fish.")}));
  auto prompt = book.engine.prompt("harpoon?", {}, Fit::standard);
  EXPECT_TRUE(prompt.sources.empty());
  // Without passages the question is sent bare, with neither the introduction nor the "Question:"
  // label.
  EXPECT_EQ(prompt.messages.back().text, "harpoon?");
  EXPECT_EQ(prompt.system, book.engine.preamble() + kOpen + "\n\nOverview:\nA voyage." +
                               "\n\nTable of contents (for locating topics only):\n1. Whales" +
                               "\n\nChapter notes:\n1. Whales: Big fish." + kClose);
}

TEST(ChatPromptTest, MinimalFit) {
  RetrievalBook book(makeSummary("A voyage.", {chapterSummary("Whales", "Big fish.")}));
  // Passages cost 160 each with their overhead: the halved budget of 524 holds three.
  const auto history = std::vector<ChatTurn>{ChatTurn::make(Role::user, "Hi"), ChatTurn::make(Role::assistant, "Hello")};
  auto standard = book.engine.prompt("whale ship sea", history, Fit::standard);
  // Four passages cost 4 * 160 = 640 tokens, which the full budget of about twice 524 holds. In
  // the minimal prompt three cost 480 and a fourth would exceed 524.
  EXPECT_EQ(standard.sources.size(), 4u);
  EXPECT_EQ(standard.messages.size(), 3u);
  auto minimal = book.engine.prompt("whale ship sea", history, Fit::minimal);
  EXPECT_EQ(minimal.sources.size(), 3u);
  // Only the question is left, as the two earlier turns are dropped.
  ASSERT_EQ(minimal.messages.size(), 1u);
  EXPECT_EQ(minimal.system, book.engine.preamble() + kOpen + "\n\nOverview:\nA voyage." + kClose);
}

// System prompts with exact counts: preamble, synopsis and contents counted
// from the table, grounding budget 1348.
struct CountedSystem {
  // The grounding budget is (4096 - 900 - 200) * 0.45 = 1348.2, with the fraction dropped.
  RetrievalBook book;
  // Must match the engine's contents list exactly, since counts are looked up by text. A chapter
  // without a title is listed by its number.
  std::string contents = "1. One\n2. Two\n3. Chapter 3\n4. Four";

  // The third chapter has a note but no title, and the fourth a title but no note, so "Four"
  // appears in the contents and never among the notes.
  explicit CountedSystem(std::string synopsis)
      : book(makeSummary(std::move(synopsis), {chapterSummary("One", "first"), chapterSummary("Two", "second"),
                                               chapterSummary(std::nullopt, "third"), chapterSummary("Four", "")})) {}
};

TEST(ChatPromptTest, NotesByPriorityWithinTheBudget) {
  CountedSystem s("A voyage.");
  auto& c = s.book.counting;
  // Preamble, overview and contents take 100 + 400 + 50 = 550 of the 1348 tokens before any note
  // is tried. The overview stays whole, as 400 is below its limit of 40 %, or 539.
  c.count(s.book.engine.preamble(), 100);
  c.count("A voyage.", 400);
  c.count(s.contents, 50);
  c.count("3. Chapter 3: third", 700);
  c.count("1. One: first", 200);
  c.count("2. Two: second", 90);
  // Passages of chapter "Chapter 3" lift its note first: 550 + 700 = 1250
  // fits, "One" (1450) does not, "Two" (1340) does.
  auto system = s.book.engine.systemPrompt({Passage{"Chapter 3", "x"}, Passage{std::nullopt, "y"}}, Fit::standard);
  // A note that does not fit is skipped and the next one is still tried. The chosen notes are then
  // written in chapter order, so 2 stands before 3 although 3 was picked first.
  EXPECT_EQ(system, s.book.engine.preamble() + kOpen + "\n\nOverview:\nA voyage." +
                        "\n\nTable of contents (for locating topics only):\n" + s.contents +
                        "\n\nChapter notes:\n2. Two: second\n3. Chapter 3: third" + kClose);
  // Without that passage, notes go by position: One (750), Two (840), then
  // Chapter 3 does not fit.
  system = s.book.engine.systemPrompt({}, Fit::standard);
  EXPECT_EQ(system, s.book.engine.preamble() + kOpen + "\n\nOverview:\nA voyage." +
                        "\n\nTable of contents (for locating topics only):\n" + s.contents +
                        "\n\nChapter notes:\n1. One: first\n2. Two: second" + kClose);
  // The minimal prompt leaves out contents and notes even though there is room for them.
  EXPECT_EQ(s.book.engine.systemPrompt({}, Fit::minimal), s.book.engine.preamble() + kOpen + "\n\nOverview:\nA voyage." + kClose);
}

TEST(ChatPromptTest, OverviewIsCut) {
  const std::string synopsis = wordRun(100, "s");
  CountedSystem s(synopsis);
  auto& c = s.book.counting;
  // S = min(1348 - 1148, 0.4 * 1348) = 200 of 400 synopsis tokens.
  c.count(s.book.engine.preamble(), 1148);
  // 200 of 400 tokens is a fraction of 0.5. Of the 100 words, 100 * 0.5 * 0.95 = 47.5 are allowed,
  // so 47 are kept.
  c.count(synopsis, 400);
  // Preamble and cut overview already fill the budget (1148 + 200 = 1348), so contents of a single
  // token are left out, while the note that counts zero still goes in.
  c.count(s.contents, 1);
  c.count("2. Two: second", 0);
  auto system = s.book.engine.systemPrompt({}, Fit::standard);
  EXPECT_EQ(system, s.book.engine.preamble() + kOpen + "\n\nOverview:\n" + wordRun(47, "s") + "\xE2\x80\xA6" +
                        "\n\nChapter notes:\n2. Two: second" + kClose);
  // A preamble that takes the whole budget leaves no room for an overview.
  c.count(s.book.engine.preamble(), 1348);
  // With no room left the heading of the overview goes too, and the markers enclose nothing.
  EXPECT_EQ(s.book.engine.systemPrompt({}, Fit::minimal), s.book.engine.preamble() + kOpen + kClose);
}

TEST(ChatPromptTest, OverviewLimitedToFortyPercent) {
  const std::string synopsis = wordRun(1000, "s");
  CountedSystem s(synopsis);
  s.book.counting.count(s.book.engine.preamble(), 10);
  // The preamble leaves plenty of room here, so the 40 % limit decides: 0.4 * 1348 gives 539, half
  // of 1078. That keeps 1000 * 0.5 * 0.95 = 475 words.
  s.book.counting.count(synopsis, 1078);  // S = 539 -> fraction 0.5
  auto system = s.book.engine.systemPrompt({}, Fit::minimal);
  EXPECT_EQ(system, s.book.engine.preamble() + kOpen + "\n\nOverview:\n" + wordRun(475, "s") + "\xE2\x80\xA6" + kClose);
}

TEST(ChatPromptTest, FitHistory) {
  CountingGenerator counting;
  // The book and the summary are empty because only the token counter matters to fitHistory.
  BookChatEngine engine(makeBook({}), makeSummary(""), 4096, 900, counting.counter());
  const std::vector<ChatTurn> history{ChatTurn::make(Role::user, "old"), ChatTurn::make(Role::assistant, "middle"),
                                      ChatTurn::make(Role::user, "new")};
  counting.count("old", 900);
  counting.count("middle", 100);
  counting.count("new", 50);
  EXPECT_EQ(engine.fitHistory(history, 200), (std::vector<ChatTurn>{history[1], history[2]}));
  // Each turn costs four tokens more than its text: 50 + 4 for the newest and 100 + 4 for the
  // middle one make 158, which just fits. One token less drops the middle turn.
  EXPECT_EQ(engine.fitHistory(history, 158), (std::vector<ChatTurn>{history[1], history[2]}));
  EXPECT_EQ(engine.fitHistory(history, 157), (std::vector<ChatTurn>{history[2]}));
  // The newest turn is kept even when it alone, at 54 tokens, exceeds the budget.
  EXPECT_EQ(engine.fitHistory(history, 40), (std::vector<ChatTurn>{history[2]}));
  EXPECT_EQ(engine.fitHistory(history, 5000), history);
  const int calls = counting.countCalls();
  EXPECT_TRUE(engine.fitHistory({}, 100).empty());
  // An empty history must not cost a call to the tokenizer.
  EXPECT_EQ(counting.countCalls(), calls);
  // Older, shorter turns are not tried after the first that does not fit.
  counting.count("tiny", 0);
  const std::vector<ChatTurn> withTiny{ChatTurn::make(Role::user, "tiny"), history[0], history[2]};
  // Going back from the newest turn, "old" at 904 tokens ends the search, so "tiny" is left out
  // although its 4 tokens would fit. The history sent thus has no gaps.
  EXPECT_EQ(engine.fitHistory(withTiny, 200), (std::vector<ChatTurn>{history[2]}));
}

TEST(ChatPromptTest, StandardPromptSendsFittingHistory) {
  RetrievalBook book;
  const std::vector<ChatTurn> history{ChatTurn::make(Role::user, std::string(4000, 'q')),
                                      ChatTurn::make(Role::assistant, "Ahab.")};
  auto prompt = book.engine.prompt("harpoon?", history, Fit::standard);
  // The long first question does not fit but the answer after it does, so the history sent can
  // begin with an assistant turn.
  EXPECT_EQ(textsOf(prompt.messages), (std::vector<std::string>{"Ahab.", "harpoon?"}));
  // A turn from the history is passed on unchanged, with its id.
  EXPECT_EQ(prompt.messages[0], history[1]);
}

TEST(ChatPromptTest, CountsInThreeBatches) {
  RetrievalBook book(makeSummary("A voyage.", {chapterSummary("Whales", "Big fish."), chapterSummary("Sea", "")}));
  const std::vector<ChatTurn> history{ChatTurn::make(Role::user, "Hi"), ChatTurn::make(Role::assistant, "Hello")};
  auto prompt = book.engine.prompt("sea", history, Fit::standard);
  using Kind = ScriptedTextGenerator::CallKind;
  std::vector<std::vector<std::string>> batches;
  for (const auto& call : book.counting.generator->calls()) {
    ASSERT_EQ(call.kind, Kind::countTokens);
    ASSERT_EQ(call.batches.size(), 1u);
    EXPECT_EQ(call.tierID, "gemma4-e2b");
    batches.push_back(call.batches[0]);
  }
  // Counting is grouped into one call for the passages found, one for the parts of the system
  // prompt and one for the history, so the number of calls does not grow with the number of texts.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{book.paragraphs[3]}));
  // The chapter "Sea" has an empty note, so it is listed in the contents but no note of it is
  // counted.
  EXPECT_EQ(batches[1], (std::vector<std::string>{book.engine.preamble(), "A voyage.", "1. Whales\n2. Sea",
                                                  "1. Whales: Big fish."}));
  EXPECT_EQ(batches[2], (std::vector<std::string>{"Hi", "Hello"}));
  EXPECT_EQ(prompt.sources, (std::vector<Passage>{{"Sea", book.paragraphs[3]}}));
}

TEST(ChatPromptTest, Truncated) {
  struct Case {
    std::string text;
    double fraction;
    std::optional<std::string> expected;
  };
  // The text is split at single spaces and words * fraction * 0.95, rounded down, are kept, but at
  // least one; ten words at 0.5 give 4.75, so four. A fraction above 1 acts as 1, and one of zero
  // or less gives no text. A double space makes an empty word, a line break does not split, and a
  // text of one word or none comes back without an ellipsis.
  const Case cases[] = {
      {"a b c d", 0, std::nullopt},
      {"a b c d", -1, std::nullopt},
      {"one", 0.1, "one"},
      {"", 0.5, ""},
      {"a b", 0.1, "a\xE2\x80\xA6"},
      {"a  b", 1, "a \xE2\x80\xA6"},
      {"a b c d e f g h i j", 2, "a b c d e f g h i\xE2\x80\xA6"},
      {"a b c d e f g h i j", 0.5, "a b c d\xE2\x80\xA6"},
      {"line\none two", 0.7, "line\none\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    // Adds the text of the case to a failure message, since all cases share one check.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BookChatEngine::truncated(c.text, c.fraction), c.expected);
  }
}

}  // namespace
}  // namespace sorvan
