#include "chat/bm25_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "chat/chat_text.h"
#include "core/text.h"

namespace sorvan {

struct BM25Index::Data {
  std::vector<TermCounts> termFrequencies;
  std::vector<std::int64_t> lengths;
  TermCounts documentFrequency;
  double averageLength = 1;
  std::int64_t count = 0;
};

namespace {

constexpr double kK1 = 1.2;
constexpr double kK1PlusOne = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

// At least two user-perceived characters; ASCII pieces are counted by bytes.
bool hasTwoCharacters(std::string_view piece, bool ascii) {
  if (piece.size() < 2) return false;
  return ascii || text::hasAtLeastGraphemes(piece, 2);
}

}  // namespace

const std::unordered_set<std::string>& BM25Index::stopWords() {
  static const std::unordered_set<std::string> words = [] {
    static constexpr std::array<const char*, 55> table = {
        "the",   "and",  "of",    "to",   "in",    "it",   "is",    "was",   "that", "she",  "he",
        "you",   "her",  "his",   "had",  "with",  "as",   "for",   "at",    "on",   "be",   "but",
        "not",   "they", "this",  "have", "from",  "or",   "by",    "we",    "an",   "were", "are",
        "been",  "their", "them", "there", "then", "so",   "if",    "no",    "out",  "up",   "what",
        "who",   "all",  "would", "when", "about", "which", "said", "did",   "do",   "does", "into"};
    return std::unordered_set<std::string>(table.begin(), table.end());
  }();
  return words;
}

std::vector<std::string> BM25Index::tokenize(std::string_view input) {
  const std::string lower = text::lowercased(input);
  const auto& stops = stopWords();
  std::vector<std::string> tokens;
  std::size_t pos = 0, start = 0;
  bool ascii = true;
  auto flush = [&](std::size_t end) {
    std::string_view piece(lower.data() + start, end - start);
    if (hasTwoCharacters(piece, ascii)) {
      std::string token(piece);
      if (!stops.contains(token)) tokens.push_back(std::move(token));
    }
  };
  while (pos < lower.size()) {
    const std::size_t at = pos;
    const char32_t c = text::nextCodePoint(lower, pos);
    if (!chattext::isAlphanumeric(c)) {
      flush(at);
      start = pos;
      ascii = true;
    } else if (c >= 0x80) {
      ascii = false;
    }
  }
  flush(lower.size());
  return tokens;
}

BM25Index::BM25Index() {
  static const std::shared_ptr<const Data> empty = std::make_shared<Data>();
  data_ = empty;
}

BM25Index::BM25Index(const std::vector<std::string>& documents) {
  auto data = std::make_shared<Data>();
  data->termFrequencies.reserve(documents.size());
  data->lengths.reserve(documents.size());
  std::int64_t total = 0;
  for (const auto& document : documents) {
    TermCounts counts;
    const auto tokens = tokenize(document);
    for (const auto& token : tokens) ++counts[token];
    for (const auto& entry : counts) ++data->documentFrequency[entry.first];
    data->termFrequencies.push_back(std::move(counts));
    data->lengths.push_back(static_cast<std::int64_t>(tokens.size()));
    total += static_cast<std::int64_t>(tokens.size());
  }
  data->count = static_cast<std::int64_t>(documents.size());
  data->averageLength = documents.empty() ? 1.0 : static_cast<double>(total) / static_cast<double>(data->count);
  data_ = std::move(data);
}

std::vector<std::int64_t> BM25Index::search(std::string_view query, std::int64_t limit) const {
  const Data& d = *data_;
  // Distinct query terms in order of first appearance, so scores are summed
  // in the same order on every run.
  std::vector<std::string> terms;
  for (auto& token : tokenize(query)) {
    if (std::find(terms.begin(), terms.end(), token) == terms.end()) terms.push_back(std::move(token));
  }
  if (terms.empty() || d.count == 0 || limit <= 0) return {};

  const double n = static_cast<double>(d.count);
  std::vector<double> idf;
  idf.reserve(terms.size());
  for (const auto& term : terms) {
    auto it = d.documentFrequency.find(term);
    const double df = it == d.documentFrequency.end() ? 1.0 : static_cast<double>(it->second);
    idf.push_back(std::log((n - df + 0.5) / (df + 0.5) + 1.0));
  }

  std::vector<std::pair<double, std::int64_t>> scored;
  for (std::int64_t i = 0; i < d.count; ++i) {
    const auto& counts = d.termFrequencies[static_cast<std::size_t>(i)];
    const double length = static_cast<double>(d.lengths[static_cast<std::size_t>(i)]);
    double score = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      auto it = counts.find(terms[t]);
      if (it == counts.end()) continue;
      const double tf = static_cast<double>(it->second);
      score += idf[t] * tf * kK1PlusOne / (tf + kK1 * (kOneMinusB + kB * length / d.averageLength));
    }
    if (score > 0) scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto keep = std::min<std::size_t>(scored.size(), static_cast<std::size_t>(limit));
  std::vector<std::int64_t> result;
  result.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) result.push_back(scored[i].second);
  return result;
}

const std::vector<BM25Index::TermCounts>& BM25Index::termFrequencies() const { return data_->termFrequencies; }
const std::vector<std::int64_t>& BM25Index::lengths() const { return data_->lengths; }
const BM25Index::TermCounts& BM25Index::documentFrequency() const { return data_->documentFrequency; }
double BM25Index::averageLength() const { return data_->averageLength; }
std::int64_t BM25Index::count() const { return data_->count; }

}  // namespace sorvan
