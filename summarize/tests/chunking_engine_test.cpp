/*
 * Pins down how paragraphs become chunks, from splitting text at sentence and grapheme borders to
 * packing the pieces under a token budget with overlap. The tables give each paragraph a made-up
 * token count, so the expected sums can be checked by hand. Long paragraphs go through
 * splitParagraph first and then through chunks, which shows how the split pieces are packed. A
 * novel from the test data then checks general bounds on a larger input.
 */
#include "summarize/chunking_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "summarize/segmentation.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

using ChunkingEngine::Piece;

// A paragraph of the given token count whose text names it, e.g. "p300a".
struct Para {
  std::string text;
  std::int64_t tokens;
};

// Token counts are dropped here: the engine takes them separately, so a test must pass matching
// counts in the same chapter position.
Chapter chapterOf(const std::vector<Para>& paras, std::optional<std::string> title = std::nullopt) {
  Chapter chapter;
  chapter.title = std::move(title);
  for (const Para& p : paras) chapter.paragraphs.push_back(p.text);
  return chapter;
}

std::vector<std::int64_t> countsOf(const std::vector<Para>& paras) {
  std::vector<std::int64_t> counts;
  for (const Para& p : paras) counts.push_back(p.tokens);
  return counts;
}

// One sentence of exactly `length` characters ending in ". ".
std::string sentence(char letter, std::size_t length) {
  // One letter, length - 3 fillers and two closing characters add up to length. The subtraction is
  // unsigned, so length must be at least 3.
  return std::string(1, letter) + std::string(length - 3, 'a') + ". ";
}

struct Expected {
  std::string text;
  std::int64_t tokens;
};

// Budget 400, overlap 150: the last pieces of a finished chunk are repeated in the next while
// their sum stays within 150. With 300, 100, 300 the first chunk closes at 400, b (100) is carried
// over and the second is 100 + 300 = 400. Carried tokens may push a chunk past the budget, as 150
// + 300 = 450 does.
TEST(ChunkingEngine, PacksParagraphsWithOverlap) {
  struct Case {
    const char* name;
    std::vector<Para> paras;
    std::vector<Expected> chunks;
  } cases[] = {
      {"exactly the budget is one chunk", {{"a", 200}, {"b", 200}}, {{"a\n\nb", 400}}},
      {"last piece too large to share", {{"a", 300}, {"b", 300}, {"c", 50}}, {{"a", 300}, {"b\n\nc", 350}}},
      {"middle paragraph shared", {{"a", 300}, {"b", 100}, {"c", 300}}, {{"a\n\nb", 400}, {"b\n\nc", 400}}},
      {"overlap equal to its budget fits", {{"a", 250}, {"b", 150}, {"c", 300}}, {{"a\n\nb", 400}, {"b\n\nc", 450}}},
      {"small first chunk is wholly in the next",
       {{"a", 100}, {"b", 50}, {"c", 400}},
       {{"a\n\nb", 150}, {"a\n\nb\n\nc", 550}}},
      {"piece over the budget after overlap",
       {{"a", 100}, {"b", 500}, {"c", 100}},
       {{"a", 100}, {"a\n\nb", 600}, {"c", 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextChunk> got = ChunkingEngine::chunks({chapterOf(c.paras, "Tides")}, {countsOf(c.paras)}, 400, 150);
    ASSERT_EQ(got.size(), c.chunks.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.chunks[i].text);
      EXPECT_EQ(got[i].tokenCount, c.chunks[i].tokens);
      EXPECT_EQ(got[i].partIndex, static_cast<int>(i));
      EXPECT_EQ(got[i].partCount, static_cast<int>(got.size()));
      EXPECT_EQ(got[i].chapterIndex, 0);
      EXPECT_EQ(got[i].chapterTitle, "Tides");
      EXPECT_EQ(got[i].contentHash, ChunkingEngine::contentHash(got[i].text));
    }
  }
}

TEST(ChunkingEngine, ChapterIndicesTitlesAndHashes) {
  // Chapter 1 has no paragraphs and chapter 3 no counts, so neither yields a chunk, yet numbering
  // follows the input: the second result belongs to chapter 2.
  std::vector<Chapter> chapters = {chapterOf({{"same", 5}}, "One"), chapterOf({}, "Empty"),
                                   chapterOf({{"same", 5}}), chapterOf({{"x", 1}})};
  std::vector<std::vector<std::int64_t>> counts = {{5}, {}, {5}};  // the last chapter has no counts
  std::vector<TextChunk> got = ChunkingEngine::chunks(chapters, counts, 400, 150);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].chapterIndex, 0);
  EXPECT_EQ(got[0].chapterTitle, "One");
  EXPECT_EQ(got[1].chapterIndex, 2);
  EXPECT_EQ(got[1].chapterTitle, std::nullopt);
  EXPECT_EQ(got[0].contentHash, got[1].contentHash);
  EXPECT_EQ(got[0].contentHash, ChunkingEngine::contentHash("same"));

  ImportedDocument document;
  document.chapters = chapters;
  EXPECT_EQ(ChunkingEngine::chunks(document, counts, 400, 150), got);
}

TEST(ChunkingEngine, PairsParagraphsWithCountsAsFarAsBothGo) {
  // The 1s in the Para entries are ignored. The counts passed make a and b sum to 5, and c, which
  // has none, is left out.
  std::vector<TextChunk> got = ChunkingEngine::chunks({chapterOf({{"a", 1}, {"b", 1}, {"c", 1}})}, {{2, 3}}, 400, 150);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "a\n\nb");
  EXPECT_EQ(got[0].tokenCount, 5);
}

TEST(ChunkingEngine, ContentHashIsSHA256Hex) {
  EXPECT_EQ(ChunkingEngine::contentHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ChunkingEngine::contentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TokenEstimator, EstimatesInProportion) {
  struct Case {
    // The estimate is piece * tokens / whole, rounded down and at least 1: 300 * 900 / 901 gives
    // 299, and 1 * 900 / 901 becomes 1. A whole of 0 counts as 1, so 5 * 7 / 1 is 35.
    std::int64_t piece, whole, tokens, expected;
  } cases[] = {
      {300, 901, 900, 299}, {1, 901, 900, 1}, {0, 10, 10, 1}, {5, 0, 7, 35}, {450, 900, 900, 450}, {3, 3, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokenEstimator::estimate(c.piece, c.whole, c.tokens), c.expected)
        << c.piece << "/" << c.whole << "*" << c.tokens;
  }
  EXPECT_EQ(TokenEstimator::estimate("e\u0301e\u0301", "e\u0301e\u0301e\u0301e\u0301", 10), 5);
  // Without a known count the estimate is a quarter of the grapheme clusters, rounded down and at
  // least 1. Eight accented letters give 2, where their 16 code points would give 4.
  EXPECT_EQ(TokenEstimator::estimate(""), 1);
  EXPECT_EQ(TokenEstimator::estimate("abcdefgh"), 2);
  EXPECT_EQ(TokenEstimator::estimate("abcdefg"), 1);
  EXPECT_EQ(TokenEstimator::estimate("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"), 2);
}

TEST(ChunkingEngine, SplitsLongParagraphsIntoSentenceRuns) {
  // 900 characters and 900 tokens, so estimates equal character counts. A is
  // 100 characters, L 450 (alone over the budget), B, C and D 100, E 50.
  std::string a = sentence('A', 100), l = sentence('L', 450), b = sentence('B', 100), c = sentence('C', 100),
              d = sentence('D', 100), e = sentence('E', 50);
  std::string paragraph = a + l + b + c + d + e;
  ASSERT_EQ(summarize::sentences(paragraph).size(), 6u);

  // A and L together would be 550, over the budget of 400, so A closes alone at 100. L stays whole
  // at 450, and B to E add up to 350. Each text loses its final blank, hence 99, 449 and 349
  // characters, but the tokens still count it.
  std::vector<Piece> pieces = ChunkingEngine::splitParagraph(paragraph, 900, 400);
  std::vector<Piece> expected = {{a.substr(0, 99), 100}, {l.substr(0, 449), 450}, {(b + c + d + e).substr(0, 349), 350}};
  EXPECT_EQ(pieces, expected);

  // The long sentence forms a chunk of its own, preceded only by the overlap.
  std::vector<TextChunk> got = ChunkingEngine::chunks({chapterOf({{paragraph, 900}})}, {{900}}, 400, 150);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, expected[0].text);
  EXPECT_EQ(got[1].text, expected[0].text + "\n\n" + expected[1].text);
  EXPECT_EQ(got[1].tokenCount, 550);
  EXPECT_EQ(got[2].text, expected[2].text);
  EXPECT_EQ(got[2].tokenCount, 350);
}

TEST(ChunkingEngine, SentenceRunsCollapseWhiteSpaceAndKeepTheirEstimate) {
  // ICU ends a sentence after a line feed, so the first run joins two segments.
  std::string paragraph = "First  line\nwraps here. Second   one.";
  // The estimates use the 37 characters before clean-up: 24 * 100 / 37 is 64 and 13 * 100 / 37 is
  // 35. Together they make 99, over the budget of 90, which is why there are two runs.
  std::vector<Piece> expected = {{"First line wraps here.", 64}, {"Second one.", 35}};
  EXPECT_EQ(ChunkingEngine::splitParagraph(paragraph, 100, 90), expected);
}

TEST(ChunkingEngine, SentenceRunCleanUpMatchesTheRegularExpression) {
  // The clean-up must equal replacing "\s+" by a blank and trimming white space
  // and line breaks, also for no-break, ideographic and other Unicode spaces.
  const text::Regex whitespaceRun("\\s+");
  const std::string sentences[] = {
      "\u00a0\u3000Lead\u2003and\u00a0\u00a0inner\t\tspaces. ",
      "Zero\u200bwidth stays\u0085next\u2028line\u202f\u205fend.\u3000 ",
      " \v\f Last one\u1680here. ",
  };
  std::string paragraph;
  for (const std::string& s : sentences) paragraph += s;
  // A budget of one token puts every sentence in a run of its own (ICU also
  // ends sentences at U+0085 and U+2028).
  std::vector<std::string_view> segments = summarize::sentences(paragraph);
  std::vector<Piece> pieces = ChunkingEngine::splitParagraph(paragraph, 1000, 1);
  ASSERT_EQ(pieces.size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(pieces[i].text, text::trimmed(whitespaceRun.replaceAll(segments[i], " "))) << i;
  }
  std::string joined;
  for (const Piece& piece : pieces) joined += piece.text + "|";
  // The literal result does not rely on the regular expression or on trimmed, so a mistake shared
  // by both sides above would still show.
  EXPECT_EQ(joined, "Lead and inner spaces.|Zero\u200bwidth stays|next|line end.|Last one here.|");
}

TEST(ChunkingEngine, SlicesParagraphsWithoutSentenceBreaks) {
  // The number of slices is tokens / budget rounded up, and their length is characters / slices
  // rounded down but at least 1. For 901 characters, 900 / 400 gives 3 slices of 300, and the odd
  // character becomes a fourth piece. For ab, 50 / 5 asks for 10 slices, so each character stands
  // alone with 25 tokens, above the budget.
  struct Case {
    const char* name;
    std::string paragraph;
    std::int64_t tokens, budget;
    std::vector<Piece> expected;
  } cases[] = {
      {"901 characters", std::string(901, 'x'), 900, 400,
       {{std::string(300, 'x'), 299}, {std::string(300, 'x'), 299}, {std::string(300, 'x'), 299}, {"x", 1}}},
      {"white space kept", "a  b\tc \n", 10, 5, {{"a  b", 5}, {"\tc \n", 5}}},
      {"grapheme clusters are never cut", "e\u0301e\u0301e\u0301\U0001F469\u200D\U0001F4BBe\u0301e\u0301", 6, 3,
       {{"e\u0301e\u0301e\u0301", 3}, {"\U0001F469\u200D\U0001F4BBe\u0301e\u0301", 3}}},
      {"budget larger than the count", "abc", 2, 5, {{"abc", 2}}},
      {"empty paragraph", "", 10, 5, {}},
      {"more slices than characters", "ab", 50, 5, {{"a", 25}, {"b", 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkingEngine::splitParagraph(c.paragraph, c.tokens, c.budget), c.expected);
  }
}

// Chunks a real novel with paragraphs merged into long ones, so sentence runs
// and overlaps all occur, and checks what every chunk must satisfy.
TEST(ChunkingEngine, NovelChunksKeepTheirBounds) {
  std::string text = testing::readFile(testing::testDataDir() /
                                       "corpora/reference/01_epub2-ncx_war-of-the-worlds.pandoc.txt");
  std::vector<Chapter> chapters;
  std::vector<std::vector<std::int64_t>> counts;
  std::size_t start = 0, n = 0;
  while (start < text.size()) {
    // Without a further blank line find returns npos, the largest value, so min picks the end of
    // the text and the loop stops.
    std::size_t end = std::min(text.size(), text.find("\n\n", start));
    std::string paragraph = text.substr(start, end - start);
    start = end + 2;
    // n is raised here, so the test below sees numbers from 1. Paragraph 21 opens the second
    // chapter and is divisible by 3, which is why gluing also requires a non-empty chapter before
    // back() is used.
    if (n++ % 20 == 0) {
      chapters.emplace_back();
      counts.emplace_back();
    }
    // Every third paragraph is glued to the one before it: long paragraphs.
    if (n % 3 == 0 && !chapters.back().paragraphs.empty()) {
      chapters.back().paragraphs.back() += " " + paragraph;
      counts.back().back() += TokenEstimator::estimate(paragraph) * 3;
    } else {
      chapters.back().paragraphs.push_back(paragraph);
      counts.back().push_back(TokenEstimator::estimate(paragraph) * 3);
    }
  }
  const std::int64_t budget = 384, overlap = 150;
  std::vector<TextChunk> chunks = ChunkingEngine::chunks(chapters, counts, budget, overlap);
  ASSERT_GT(chunks.size(), 100u);
  for (const TextChunk& chunk : chunks) {
    ASSERT_TRUE(text::isValidUTF8(chunk.text));
    EXPECT_EQ(chunk.contentHash, text::sha256Hex(chunk.text));
    EXPECT_LT(chunk.partIndex, chunk.partCount);
    if (chunk.tokenCount > budget + overlap) {
      // Only a single piece larger than the budget, after its overlap, may do that.
      EXPECT_GT(chunk.partCount, 1);
    }
  }
  // Chunks come in reading order: each either starts a later chapter or has the part number after
  // its predecessor's.
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_TRUE(chunks[i].chapterIndex > chunks[i - 1].chapterIndex ||
                chunks[i].partIndex == chunks[i - 1].partIndex + 1);
  }
}

TEST(ChunkingEngine, BudgetBelowOneIsTreatedAsOne) {
  std::vector<TextChunk> got = ChunkingEngine::chunks({chapterOf({{"a", 3}, {"b", 0}})}, {{3, 0}}, 0, 0);
  ASSERT_FALSE(got.empty());
  // A budget raised to 1 asks for 3 / 1 slices of one character each.
  EXPECT_EQ(ChunkingEngine::splitParagraph("abc", 3, 0).size(), 3u);
}

TEST(Segmentation, SentencesAndGraphemes) {
  std::vector<std::string_view> expected = {"One. ", "Two? ", "Three"};
  EXPECT_EQ(summarize::sentences("One. Two? Three"), expected);
  EXPECT_TRUE(summarize::sentences("").empty());
  // Boundaries are byte offsets including 0 and the end: a takes one byte, e with its combining
  // accent three, and CR LF is one cluster of two. Four boundaries thus mean three clusters.
  std::vector<std::size_t> bounds = {0, 1, 4, 6};
  EXPECT_EQ(summarize::graphemeBoundaries("ae\u0301\r\n"), bounds);
  EXPECT_EQ(summarize::graphemeBoundaries(""), std::vector<std::size_t>{0});
  EXPECT_EQ(summarize::graphemeCount("ae\u0301\r\n\U0001F469\u200D\U0001F4BB"), 4u);
  EXPECT_EQ(summarize::graphemeCount(""), 0u);
}

}  // namespace
}  // namespace sorvan
