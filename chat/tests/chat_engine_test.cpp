/*
 * Checks how the chat engine divides a model's context into token budgets and decides between
 * handing over the whole book and retrieving passages. It also covers the prompt material taken
 * from the book and its summary, and the choice between exact token counts and estimates. Most
 * tests build an engine through engineFor with a chosen context and reply reserve, then read its
 * derived values. Book sizes are set to the character so that both sides of a limit are tested.
 */
#include "chat/chat_engine.h"

#include <gtest/gtest.h>

#include "chat/chat_reply.h"
#include "chat/tests/chat_test_books.h"
#include "core/errors.h"
#include "core/text.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Counts = std::vector<std::int64_t>;
using Mode = BookChatEngine::Mode;

// Starts with a full stop because it follows straight after the book's name in the preamble. The
// em dash is spelled as its UTF-8 bytes.
const std::string kInstructions =
    ". Ground every answer in the book's actual content. When the material doesn't contain the answer, say so "
    "plainly instead of guessing. Keep answers concise and specific; quote the book when it helps.\n\nAlways "
    "answer in your own words, in prose. The reference material below is background for you alone \xE2\x80\x94 "
    "never repeat it back, and never list the table of contents or the chapter notes to the user.";

BookChatEngine engineFor(const ImportedDocument& document, std::int64_t context, std::int64_t reserve,
                         ChatTokenCounter counter = {}) {
  // An empty counter is allowed and makes the engine use estimates.
  return BookChatEngine(document, makeSummary("A whaling voyage."), context, reserve, std::move(counter));
}

// A book whose full text has exactly `characters` characters.
ImportedDocument bookOfCharacters(std::size_t characters) {
  // One untitled chapter with one paragraph, so no title or separator adds to the length.
  return makeBook({makeChapter(std::nullopt, {std::string(characters, 'x')})});
}

TEST(BookChatEngineTest, WorkedBudgets) {
  struct Case {
    std::int64_t context, grounding, passages, history, limit;
    bool exact;
    std::size_t wholeBookUpTo;
  };
  // The budgets fit 45, 35 and 20 percent, rounded down, of the context less the reserve and
  // another 200 tokens: 4096 - 900 - 200 = 2996 gives 1348, 1048 and 599. The whole book fits
  // while its characters divided by four, rounded down, stay within grounding: 5395 gives 1348,
  // but 5396 gives 1349. The passage limits fit about one per 225 tokens of passage budget, so
  // 2438 gives 10.
  const Case cases[] = {
      {4096, 1348, 1048, 599, 4, true, 5395},
      {8192, 3135, 2438, 1393, 10, true, 12543},
      {16384, 6361, 4947, 2827, 21, false, 25447},
      {32768, 13734, 10682, 6104, 47, false, 54939},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    const std::int64_t reserve = ChatReply::maxTokens(c.context);
    auto fits = engineFor(bookOfCharacters(c.wholeBookUpTo), c.context, reserve);
    EXPECT_EQ(fits.groundingBudget(), c.grounding);
    EXPECT_EQ(fits.passageBudget(), c.passages);
    EXPECT_EQ(fits.historyBudget(), c.history);
    EXPECT_EQ(fits.needsExactCounts(), c.exact);
    EXPECT_EQ(fits.mode(), Mode::wholeBook());
    EXPECT_EQ(fits.wholeBookText(), std::string(c.wholeBookUpTo, 'x'));

    auto tooLong = engineFor(bookOfCharacters(c.wholeBookUpTo + 1), c.context, reserve);
    EXPECT_EQ(tooLong.mode(), Mode::retrieval(c.limit));
    EXPECT_FALSE(tooLong.wholeBookText());
  }
}

TEST(BookChatEngineTest, SmallContextKeepsMinimumBudget) {
  // Here available is the context minus the reserve, before the further 200 tokens come off. 800
  // leaves exactly 600, while 100 and -50 would end below zero and are raised to 600, which gives
  // 270, 210 and 120. The passage limit has its own minimum of 4.
  for (std::int64_t available : {800, 100, -50}) {
    auto engine = engineFor(bookOfCharacters(5000), 900 + available, 900);
    EXPECT_EQ(engine.groundingBudget(), 270);
    EXPECT_EQ(engine.passageBudget(), 210);
    EXPECT_EQ(engine.historyBudget(), 120);
    EXPECT_EQ(engine.mode(), Mode::retrieval(4));
  }
  EXPECT_EQ(engineFor(bookOfCharacters(5000), 1801, 1000).groundingBudget(), 270);  // 601 available -> 600
}

TEST(BookChatEngineTest, WholeBookTextIsTheFullText) {
  auto document = makeBook({makeChapter("One", {"Call me Ishmael.", "Some years ago."}), makeChapter({}, {}),
                            makeChapter("Three", {})});
  auto engine = engineFor(document, 32768, 2048);
  EXPECT_EQ(engine.mode(), Mode::wholeBook());
  // Titles, paragraphs and chapters are all joined by a blank line. The empty middle chapter adds
  // no text but keeps its separators, hence four newlines before "Three", whose title counts even
  // without paragraphs.
  EXPECT_EQ(engine.wholeBookText(), "One\n\nCall me Ishmael.\n\nSome years ago.\n\n\n\nThree");

  auto empty = engineFor(makeBook({}), 4096, 900);
  EXPECT_EQ(empty.mode(), Mode::wholeBook());
  // An empty book yields an empty text, which differs from the absent value that retrieval mode
  // gives.
  EXPECT_EQ(empty.wholeBookText(), "");
  EXPECT_TRUE(empty.index().passages().empty());
}

TEST(BookChatEngineTest, ChapterTitlesSkipUntitledChapters) {
  auto engine = engineFor(makeBook({makeChapter({}, {"a"}), makeChapter("Loomings", {"b"}), makeChapter("", {}),
                                    makeChapter("The Carpet-Bag", {"c"})}),
                          32768, 2048);
  // The two lists do not line up. Titles include the empty one, whose chapter has no paragraphs,
  // while the index holds the chapters with text, including the untitled first one.
  EXPECT_EQ(engine.chapterTitles(), (std::vector<std::string>{"Loomings", "", "The Carpet-Bag"}));
  EXPECT_EQ(engine.index().chapterIndices(), (Counts{0, 1, 3}));
}

TEST(BookChatEngineTest, Preamble) {
  struct Case {
    std::optional<std::string> title, author;
    std::string name;
  };
  // The author is named only beside a title; an author alone still gives "the book".
  const Case cases[] = {
      {"Moby-Dick", "Herman Melville", "\"Moby-Dick\" by Herman Melville"},
      {"Moby-Dick", std::nullopt, "\"Moby-Dick\""},
      {std::nullopt, "Herman Melville", "the book"},
      {std::nullopt, std::nullopt, "the book"},
  };
  for (const auto& c : cases) {
    auto engine = engineFor(makeBook({}, c.title, c.author), 4096, 900);
    EXPECT_EQ(engine.preamble(),
              "You are a well-read assistant answering questions about " + c.name + kInstructions);
  }
  // The instructions after the name: 394 characters with one em dash.
  EXPECT_EQ(text::graphemeCount(kInstructions), 394u);
}

TEST(BookChatEngineTest, ChapterNotes) {
  // Notes are cut at 350 characters, not bytes: 349 letters plus the two-byte accented one are
  // kept whole and "tail" is dropped. The short note is 351 bytes but 349 characters, so it must
  // come back untouched.
  const std::string longNote = std::string(349, 'a') + "\xC3\xA9" + "tail";
  const std::string shortNote = std::string(348, 'b') + "e\xCC\x81";  // 349 characters
  auto summary = makeSummary("Synopsis.", {chapterSummary("Loomings", longNote), chapterSummary("", shortNote),
                                           chapterSummary(std::nullopt, ""), chapterSummary(std::nullopt, "x")});
  BookChatEngine engine(makeBook({}), summary, 4096, 900, {});
  using Note = BookChatEngine::ChapterNote;
  EXPECT_EQ(engine.synopsis(), "Synopsis.");
  // A missing title is replaced by the chapter's one-based position, while an empty title stays
  // empty. A chapter with an empty note keeps its entry.
  EXPECT_EQ(engine.chapterNotes(), (std::vector<Note>{{0, "Loomings", std::string(349, 'a') + "\xC3\xA9"},
                                                      {1, "", shortNote},
                                                      {2, "Chapter 3", ""},
                                                      {3, "Chapter 4", "x"}}));
  BookChatEngine none(makeBook({}), makeSummary(""), 4096, 900, {});
  EXPECT_TRUE(none.chapterNotes().empty());
}

TEST(BookChatEngineTest, Estimates) {
  // An estimate is characters divided by four, rounded down, and at least 1. The last text has 12
  // bytes but four characters, hence 1. Its literal is split because a hex escape would otherwise
  // swallow the following "e" as another digit.
  EXPECT_EQ(estimatedTokenCounts({"", "abc", "0123456789", std::string(400, 'x'), "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81"}),
            (Counts{1, 1, 2, 100, 1}));
}

TEST(BookChatEngineTest, ExactCountsUpTo8192Tokens) {
  CountingGenerator counting;
  counting.count("whale", 7);
  const std::vector<std::string> texts{"whale", "0123456789"};

  auto exact = engineFor(makeBook({}), 8192, 1024, counting.counter());
  EXPECT_TRUE(exact.needsExactCounts());
  // "whale" has a set count of 7; the other text is not in the table and gets its estimate, 10 / 4
  // = 2.
  EXPECT_EQ(exact.tokenCounts(texts), (Counts{7, 2}));
  EXPECT_EQ(counting.countCalls(), 1);

  auto estimated = engineFor(makeBook({}), 8193, 1024, counting.counter());
  EXPECT_FALSE(estimated.needsExactCounts());
  EXPECT_EQ(estimated.tokenCounts(texts), (Counts{1, 2}));
  // Still 1 from the first engine: above 8192 tokens the counter is not called.
  EXPECT_EQ(counting.countCalls(), 1);
}

TEST(BookChatEngineTest, ShortExactAnswerFallsBackToEstimates) {
  auto short_ = engineFor(makeBook({}), 4096, 900, [](const std::vector<std::string>&) { return Counts{50}; });
  // One count for two texts cannot be matched up, so the whole answer is discarded and the 50 is
  // not used.
  EXPECT_EQ(short_.tokenCounts({"whale", "0123456789"}), (Counts{1, 2}));
  auto failing = CountingGenerator();
  failing.generator->setCountTokensError(std::make_exception_ptr(std::runtime_error("no tokenizer")));
  // Here the error is caught inside the test counter, which returns estimates itself. The throwing
  // lambda further down tests the engine's own fallback.
  auto fallback = engineFor(makeBook({}), 4096, 900, failing.counter());
  EXPECT_EQ(fallback.tokenCounts({"0123456789"}), (Counts{2}));
  EXPECT_EQ(engineFor(makeBook({}), 4096, 900).tokenCounts({"0123456789"}), (Counts{2}));
  auto throwing = engineFor(makeBook({}), 4096, 900, [](const std::vector<std::string>&) -> Counts {
    throw std::runtime_error("tokenizer broke");
  });
  EXPECT_EQ(throwing.tokenCounts({"0123456789"}), (Counts{2}));
  auto cancelled = engineFor(makeBook({}), 4096, 900, [](const std::vector<std::string>&) -> Counts {
    throw Cancelled();
  });
  // Cancellation must reach the caller instead of turning into an estimate. The plain lambda is
  // needed because CountingGenerator's counter swallows every exception.
  EXPECT_THROW(cancelled.tokenCounts({"0123456789"}), Cancelled);
}

TEST(BookChatEngineTest, ContextFromTheGenerator) {
  CountingGenerator counting;
  counting.generator->setContextTokens(8192);
  const std::int64_t context = counting.generator->contextTokens(counting.tier);
  // 12544 characters are estimated at 3136 tokens, one more than the grounding budget of 3135 for
  // this context.
  auto engine = engineFor(bookOfCharacters(12544), context, ChatReply::maxTokens(context), counting.counter());
  EXPECT_EQ(engine.mode(), Mode::retrieval(10));
  EXPECT_TRUE(engine.needsExactCounts());
}

TEST(BookChatEngineTest, CopiesShareTheBook) {
  auto engine = engineFor(bookOfCharacters(100), 4096, 900);
  BookChatEngine copy = engine;
  // The same address shows that copying an engine does not duplicate its passages.
  EXPECT_EQ(&copy.index().passages(), &engine.index().passages());
}

}  // namespace
}  // namespace sorvan
