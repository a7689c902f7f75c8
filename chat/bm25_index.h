// The ranking engine of library search and book chat: an immutable Okapi BM25
// index over a fixed list of texts, and the one tokeniser both use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvan {

// Ranks a fixed list of texts against free-text queries (k1 = 1.2, b = 0.75,
// idf = ln((N - df + 0.5) / (df + 0.5) + 1)).
//
// Thread contract: immutable after construction; any thread may read it and
// copies share their data. tokenize and stopWords are thread-safe.
class BM25Index {
 public:
  using TermCounts = std::unordered_map<std::string, std::int64_t>;

  // An index of no texts.
  BM25Index();
  // Builds the index from the texts, in order. Never fails.
  explicit BM25Index(const std::vector<std::string>& documents);

  // Positions of the best-matching texts in the input list, best first, at
  // most `limit` of them (none for a limit of 0 or below). Texts without any
  // query term never appear; equal scores keep input order. Never fails.
  std::vector<std::int64_t> search(std::string_view query, std::int64_t limit) const;

  // Lower-cases the text, splits it at every character outside the Unicode
  // letters, marks and numbers, and keeps, in order, the pieces of at least 2
  // characters that are not stop words. Duplicates are kept.
  static std::vector<std::string> tokenize(std::string_view text);
  // The 55 stop words; built once on first use.
  static const std::unordered_set<std::string>& stopWords();

  // One term map per text, in input order.
  const std::vector<TermCounts>& termFrequencies() const;
  // Token count of each text, in input order.
  const std::vector<std::int64_t>& lengths() const;
  // Number of texts containing each term.
  const TermCounts& documentFrequency() const;
  // Mean of lengths(); 1 for an index of no texts.
  double averageLength() const;
  // Number of indexed texts.
  std::int64_t count() const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace sorvan
