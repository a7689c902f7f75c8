/*
 * Checks the tokenizer, the stored statistics and the ranking of BM25Index. Small hand-made
 * corpora pin one rule each, with expected results given as text positions in rank order. The last
 * test then compares the index with a plain reimplementation on a random corpus. That
 * reimplementation calls the same tokenizer, so a tokenizer mistake can show only in the tests
 * with literal expectations.
 */
#include "chat/bm25_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace sorvan {
namespace {

using Positions = std::vector<std::int64_t>;
using Tokens = std::vector<std::string>;

// Text is lowercased, split, and stripped of stop words and one-character pieces. "don't" splits
// at the apostrophe into "don" and "t", and the "t" is dropped. The composed and the combining
// form of "café" stay two different tokens, so the tokenizer does not normalise them.
TEST(BM25IndexTest, Tokenize) {
  struct Case {
    const char* input;
    Tokens expected;
  };
  const Case cases[] = {
      {"The Whale, the WHALE!", {"whale", "whale"}},
      {"don't", {"don"}},
      {"gpt-4o and GPT-4O", {"gpt", "4o", "gpt", "4o"}},
      {"a I x 7 ok", {"ok"}},
      {"what is the", {}},
      {"", {}},
      {"  \n\t ", {}},
      // Letters of other scripts, combining marks and numbers stay inside words.
      {"Straße ÉCOLE caf\xC3\xA9 cafe\xCC\x81 \xD0\x9C\xD0\xB8\xD1\x80", {"straße", "école", "café", "cafe\xCC\x81", "мир"}},
      // One letter with a combining mark is one character and is dropped.
      {"e\xCC\x81 x", {}},
      {"two\u2014words\u00A0here", {"two", "words", "here"}},
      {"emoji\xF0\x9F\x98\x80split", {"emoji", "split"}},
      {"\xE2\x85\xAB roman", {"roman"}},
      {"\xE4\xB8\xAD\xE6\x96\x87", {"\xE4\xB8\xAD\xE6\x96\x87"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(BM25Index::tokenize(c.input), c.expected);
  }
}

// "a" is absent from the list because the length rule of the tokenizer already drops it.
TEST(BM25IndexTest, StopWords) {
  const auto& words = BM25Index::stopWords();
  EXPECT_EQ(words.size(), 55u);
  for (const char* w : {"the", "into", "does", "said", "about", "which"}) EXPECT_TRUE(words.contains(w)) << w;
  EXPECT_FALSE(words.contains("a"));
  EXPECT_FALSE(words.contains("whale"));
}

// Lengths count the tokens left after filtering, repeats included, and a text without tokens still
// counts in the average: (3 + 0 + 2) / 3. Document frequency counts texts, not occurrences, so
// "whale" has 1 although it appears twice in the first text.
TEST(BM25IndexTest, BuildsFields) {
  BM25Index index({"whale whale sea", "the and", "Sea ship"});
  EXPECT_EQ(index.count(), 3);
  EXPECT_EQ(index.lengths(), (Positions{3, 0, 2}));
  EXPECT_DOUBLE_EQ(index.averageLength(), 5.0 / 3.0);
  EXPECT_EQ(index.termFrequencies()[0], (BM25Index::TermCounts{{"whale", 2}, {"sea", 1}}));
  EXPECT_TRUE(index.termFrequencies()[1].empty());
  EXPECT_EQ(index.documentFrequency(), (BM25Index::TermCounts{{"whale", 1}, {"sea", 2}, {"ship", 1}}));
}

TEST(BM25IndexTest, EmptyIndex) {
  BM25Index index(std::vector<std::string>{});
  EXPECT_EQ(index.count(), 0);
  // With no texts there is nothing to average, and the value is fixed at 1 instead of dividing
  // zero by zero.
  EXPECT_EQ(index.averageLength(), 1.0);
  EXPECT_TRUE(index.search("whale", 10).empty());
  EXPECT_TRUE(BM25Index().search("whale", 10).empty());
  EXPECT_EQ(BM25Index().averageLength(), 1.0);
}

TEST(BM25IndexTest, IndexOfStopWordsOnlyNeverScores) {
  BM25Index index({"the and", "of to"});
  // Two texts without tokens give 0 / 2, unlike the fixed 1 of an index without texts. A score
  // divides by this average, so such an index must return nothing before that matters.
  EXPECT_EQ(index.averageLength(), 0.0);
  EXPECT_TRUE(index.search("the", 5).empty());
  EXPECT_TRUE(index.search("whale", 5).empty());
}

// The raw words do occur in these texts, but each query loses all its terms in the tokenizer and
// so matches nothing.
TEST(BM25IndexTest, QueriesWithoutTerms) {
  BM25Index index({"what is the whale", "and then the sea", "a b c"});
  for (const char* q : {"what is the", "and then", "a b c", "", "!!!"}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(index.search(q, 10).empty());
  }
}

TEST(BM25IndexTest, RepeatedQueryWordAndCase) {
  BM25Index index({"the sea is wide", "a whale in the sea", "whale whale whale"});
  EXPECT_EQ(index.search("whale whale", 10), index.search("whale", 10));
  EXPECT_EQ(index.search("Whale", 10), index.search("whale", 10));
  EXPECT_EQ(index.search("WHALE", 10), (Positions{2, 1}));
}

TEST(BM25IndexTest, DontIsIndexedAsDon) {
  BM25Index index({"I don't know", "nothing here"});
  EXPECT_EQ(index.search("don", 5), (Positions{0}));
  EXPECT_EQ(index.search("don't", 5), (Positions{0}));
  EXPECT_TRUE(index.search("t", 5).empty());
}

// Texts 1 and 3 score exactly the same, and the lower position must come first to keep results
// repeatable.
TEST(BM25IndexTest, IdenticalTextsKeepInputOrder) {
  BM25Index index({"ship harbour", "whale ship", "nothing", "whale ship"});
  EXPECT_EQ(index.search("whale", 10), (Positions{1, 3}));
}

TEST(BM25IndexTest, SaturationAndLengthNormalisation) {
  // Same length (four tokens): three occurrences beat one, but by less than 3x.
  BM25Index index({"whale whale whale ship", "whale ship sea sky", "whale ship sea sky wind rain",
                   "other words only here"});
  // Texts 1 and 2 both hold "whale" once, but text 2 has six tokens against four, so length
  // normalisation ranks it last. Text 3 lacks the word and is left out.
  EXPECT_EQ(index.search("whale", 10), (Positions{0, 1, 2}));
}

TEST(BM25IndexTest, ScoreFollowsFormula) {
  // Compare two texts with the exact formula to check k1, b and idf form.
  auto score = [](double tf, double df, double n, double len, double avg) {
    // Adding 1 inside the logarithm keeps idf positive even for a term found in every text. Below,
    // 2.2 is k1 + 1 with k1 = 1.2, and 0.25 is 1 - b with b = 0.75.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    return idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len / avg));
  };
  // Text 0: tf 3, len 4; text 1: tf 1, len 4 (avg 4, N 3, df 2).
  const double high = score(3, 2, 3, 4, 4), low = score(1, 2, 3, 4, 4);
  // The idf is ln(1.6), about 0.470. The tf factor is 6.6 / 4.2, about 1.571, for three
  // occurrences and 2.2 / 2.2 = 1 for one, so the scores are about 0.739 and 0.470.
  EXPECT_GT(high, low);
  EXPECT_LT(high, 3 * low);
  // A longer text with a higher count can still lose to a shorter one: the
  // ranking of two such texts must agree with the formula.
  BM25Index index({"whale ship sea sky", "whale whale sea sky wind rain rock sand mud fog", "zz yy"});
  // The lengths are 4, 10 and 2. Without the common idf the scores are about 1.114 and 1.103, so
  // text 0 wins narrowly. The pair is sensitive to the constants: b = 0.7 would give about 1.106
  // and 1.118 and reverse the order.
  const double avg = 16.0 / 3.0;
  const double s0 = score(1, 2, 3, 4, avg), s1 = score(2, 2, 3, 10, avg);
  EXPECT_EQ(index.search("whale", 10), s0 > s1 ? (Positions{0, 1}) : (Positions{1, 0}));
}

// A smaller limit must return a prefix of the full ranking, and zero or a negative limit returns
// nothing.
TEST(BM25IndexTest, Limits) {
  BM25Index index({"whale", "whale whale", "whale sea", "whale ship", "whale whale whale", "nothing"});
  auto all = index.search("whale", 10);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(index.search("whale", 3), Positions(all.begin(), all.begin() + 3));
  EXPECT_TRUE(index.search("whale", 0).empty());
  EXPECT_TRUE(index.search("whale", -1).empty());
}

// "ship" is in all four texts and has an idf of about 0.105, while "harpoon" is in one and has
// about 1.204, so the text with the rare word leads.
TEST(BM25IndexTest, RareTermOutranksCommonOne) {
  BM25Index index({"ship sea", "ship harpoon", "ship sea", "ship sea"});
  EXPECT_EQ(index.search("ship harpoon", 1), (Positions{1}));
}

TEST(BM25IndexTest, CopiesShareData) {
  BM25Index index({"whale"});
  BM25Index copy = index;
  // Equal addresses prove that the copy refers to the same stored vector and not to an equal one.
  EXPECT_EQ(&copy.lengths(), &index.lengths());
  EXPECT_EQ(copy.search("whale", 1), (Positions{0}));
}

// The ranking written the plain way: one term map per text, every text
// scored term by term in query order, then a stable sort by score.
Positions referenceSearch(const std::vector<std::string>& texts, const std::string& query, std::int64_t limit) {
  std::vector<BM25Index::TermCounts> counts;
  BM25Index::TermCounts df;
  double total = 0;
  for (const auto& text : texts) {
    BM25Index::TermCounts c;
    const auto tokens = BM25Index::tokenize(text);
    for (const auto& token : tokens) ++c[token];
    for (const auto& entry : c) ++df[entry.first];
    counts.push_back(std::move(c));
    total += static_cast<double>(tokens.size());
  }
  const double n = static_cast<double>(texts.size());
  const double avg = texts.empty() ? 1.0 : total / n;
  std::vector<std::string> terms;
  for (const auto& token : BM25Index::tokenize(query)) {
    // Repeated query words count once, in order of first appearance. The order matters because
    // floating-point sums depend on it, and a difference in the last bit could break a tie that
    // the index keeps.
    if (std::find(terms.begin(), terms.end(), token) == terms.end()) terms.push_back(token);
  }
  std::vector<std::pair<double, std::int64_t>> scored;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    double length = 0;
    for (const auto& entry : counts[i]) length += static_cast<double>(entry.second);
    double score = 0;
    for (const auto& term : terms) {
      auto it = counts[i].find(term);
      if (it == counts[i].end()) continue;
      const double d = static_cast<double>(df[term]);
      const double idf = std::log((n - d + 0.5) / (d + 0.5) + 1.0);
      const double tf = static_cast<double>(it->second);
      score += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * length / avg));
    }
    if (score > 0) scored.emplace_back(score, static_cast<std::int64_t>(i));
  }
  // Stability keeps equal scores in text order, the tie rule that the index must follow too.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Positions result;
  for (std::size_t i = 0; i < scored.size() && static_cast<std::int64_t>(i) < limit; ++i) result.push_back(scored[i].second);
  return result;
}

TEST(BM25IndexTest, MatchesPlainComputation) {
  // A random corpus with repeated words, repeated texts (exact ties), other
  // scripts, stop words and one-character pieces.
  const std::vector<std::string> words = {"whale", "Whale", "SHIP", "sea", "harpoon", "caf\xC3\xA9", "cafe\xCC\x81",
                                          "\xD0\xBC\xD0\xB8\xD1\x80", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3",
                                          "\xE4\xB8\xAD\xE6\x96\x87", "don't", "gpt-4o", "the", "and", "a", "x",
                                          "e\xCC\x81", "storm", "wind", "rope", "deck", "mast"};
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may give other values with another one.
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  auto sentence = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + words[pick(random)];
    return out;
  };
  std::vector<std::string> texts;
  // Text 8 repeats text 2, text 17 repeats text 5, and text 26 repeats text 8, so there are ties
  // of two and of three. A drawn length of 0 adds empty texts.
  for (int i = 0; i < 60; ++i) texts.push_back(i % 9 == 8 ? texts[static_cast<std::size_t>(i / 3)] : sentence(length(random)));
  const BM25Index index(texts);

  std::vector<BM25Index::TermCounts> counts;
  BM25Index::TermCounts df;
  for (const auto& text : texts) {
    BM25Index::TermCounts c;
    for (const auto& token : BM25Index::tokenize(text)) ++c[token];
    for (const auto& entry : c) ++df[entry.first];
    counts.push_back(std::move(c));
  }
  // The statistics are compared before the rankings, so a counting error shows up on its own and
  // not only as a wrong order.
  EXPECT_EQ(index.termFrequencies(), counts);
  EXPECT_EQ(index.documentFrequency(), df);

  for (int q = 0; q < 200; ++q) {
    const std::string query = sentence(1 + q % 4);
    SCOPED_TRACE(query);
    // A limit of 5 tests the cut, while 100 exceeds the 60 texts and compares the whole ranking.
    const std::int64_t limit = q % 3 == 0 ? 5 : 100;
    EXPECT_EQ(index.search(query, limit), referenceSearch(texts, query, limit));
  }
}

}  // namespace
}  // namespace sorvan
