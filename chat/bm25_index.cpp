#include "chat/bm25_index.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "chat/chat_text.h"
#include "core/text.h"

namespace sorvan {

namespace {

constexpr double kK1 = 1.2;
constexpr double kK1PlusOne = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;

constexpr std::array<std::string_view, 55> kStopWords = {
    "the",  "and",   "of",    "to",   "in",    "it",    "is",    "was",   "that", "she",  "he",
    "you",  "her",   "his",   "had",  "with",  "as",    "for",   "at",    "on",   "be",   "but",
    "not",  "they",  "this",  "have", "from",  "or",    "by",    "we",    "an",   "were", "are",
    "been", "their", "them",  "there", "then", "so",    "if",    "no",    "out",  "up",   "what",
    "who",  "all",   "would", "when", "about", "which", "said",  "did",   "do",   "does", "into"};

// Hashes std::string keys and std::string_view probes alike, so lookups of a
// token never build a string.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

bool isStopWord(std::string_view piece) {
  // Every stop word is ASCII and two to five letters long.
  if (piece.size() > 5) return false;
  static const std::unordered_set<std::string_view, TransparentHash, std::equal_to<>> words(kStopWords.begin(),
                                                                                           kStopWords.end());
  return words.contains(piece);
}

// ASCII letters and digits: the ASCII part of chattext::isAlphanumeric.
constexpr std::array<bool, 128> kAsciiAlphanumeric = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return table;
}();

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Splits texts into tokens. One tokeniser serves a whole index build, so its
// buffers and its grapheme break iterator are made once, not per text or per
// token. Not thread-safe; each thread uses its own.
class Tokenizer {
 public:
  // Calls emit(std::string_view) for each token of the text, in order. The
  // views are valid until the next call.
  template <class Emit>
  void run(std::string_view input, Emit&& emit) {
    lowercase(input);
    std::size_t pos = 0, start = 0;
    bool ascii = true;
    auto flush = [&](std::size_t end) {
      const std::string_view piece(lower_.data() + start, end - start);
      if (hasTwoCharacters(piece, ascii) && !isStopWord(piece)) emit(piece);
    };
    const std::size_t size = lower_.size();
    while (pos < size) {
      const auto byte = static_cast<unsigned char>(lower_[pos]);
      if (byte < 0x80) {
        ++pos;
        if (!kAsciiAlphanumeric[byte]) {
          flush(pos - 1);
          start = pos;
          ascii = true;
        }
        continue;
      }
      const std::size_t at = pos;
      const char32_t c = text::nextCodePoint(lower_, pos);
      if (!chattext::isAlphanumeric(c)) {
        flush(at);
        start = pos;
        ascii = true;
      } else {
        ascii = false;
      }
    }
    flush(size);
  }

 private:
  // Root-locale full lower-casing; ASCII text maps byte by byte to the same
  // result without the round trip through UTF-16.
  void lowercase(std::string_view input) {
    if (!isAscii(input)) {
      lower_ = text::lowercased(input);
      return;
    }
    lower_.assign(input);
    for (char& c : lower_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }

  // At least two user-perceived characters; ASCII pieces are counted by bytes.
  bool hasTwoCharacters(std::string_view piece, bool ascii) {
    if (piece.size() < 2) return false;
    if (ascii) return true;
    // One code point is one character whatever its byte length.
    std::size_t pos = 0;
    text::nextCodePoint(piece, pos);
    if (pos >= piece.size()) return false;
    if (!graphemes_) {
      UErrorCode status = U_ZERO_ERROR;
      graphemes_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status) || !graphemes_) {
        graphemes_.reset();
        return text::hasAtLeastGraphemes(piece, 2);
      }
    }
    // The iterator keeps a reference to the text, so the buffer outlives it.
    pieceText_ = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
    graphemes_->setText(pieceText_);
    graphemes_->first();
    return graphemes_->next() != icu::BreakIterator::DONE && graphemes_->next() != icu::BreakIterator::DONE;
  }

  std::string lower_;
  std::unique_ptr<icu::BreakIterator> graphemes_;
  icu::UnicodeString pieceText_;
};

// Distinct terms of a build, numbered from 0 in order of first appearance.
class TermTable {
 public:
  std::uint32_t idOf(std::string_view term) {
    auto it = ids_.find(term);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(ids_.size());
    ids_.emplace(std::string(term), id);
    return id;
  }
  std::unordered_map<std::string, std::uint32_t, TransparentHash, std::equal_to<>> take() { return std::move(ids_); }

 private:
  std::unordered_map<std::string, std::uint32_t, TransparentHash, std::equal_to<>> ids_;
};

}  // namespace

// Postings are kept per term: the positions of the texts containing term t,
// in input order, once per occurrence, so a run of equal positions is the
// term's count in that text. The string-keyed maps of the public accessors
// are only made when first asked for.
struct BM25Index::Data {
  std::unordered_map<std::string, std::uint32_t, TransparentHash, std::equal_to<>> termIds;
  std::vector<std::vector<std::uint32_t>> postings;  // by term id
  std::vector<std::int64_t> documentFrequencies;     // by term id
  std::vector<std::int64_t> lengths;
  double averageLength = 1;
  std::int64_t count = 0;

  mutable std::once_flag mapsMade;
  mutable std::vector<TermCounts> termFrequencies;
  mutable TermCounts documentFrequency;

  void makeMaps() const;
};

namespace {

// Calls each(text, count) for every run of one text in a posting list.
template <class Each>
void forEachRun(const std::vector<std::uint32_t>& list, Each&& each) {
  for (std::size_t p = 0; p < list.size();) {
    const std::uint32_t position = list[p];
    std::size_t end = p + 1;
    while (end < list.size() && list[end] == position) ++end;
    each(position, end - p);
    p = end;
  }
}

}  // namespace

void BM25Index::Data::makeMaps() const {
  std::vector<const std::string*> terms(termIds.size());
  for (const auto& [term, id] : termIds) terms[id] = &term;
  termFrequencies.assign(static_cast<std::size_t>(count), {});
  documentFrequency.reserve(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    documentFrequency.emplace(*terms[t], documentFrequencies[t]);
    forEachRun(postings[t], [&](std::uint32_t position, std::size_t occurrences) {
      termFrequencies[position].emplace(*terms[t], static_cast<std::int64_t>(occurrences));
    });
  }
}

const std::unordered_set<std::string>& BM25Index::stopWords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> set;
    for (std::string_view word : kStopWords) set.emplace(word);
    return set;
  }();
  return words;
}

std::vector<std::string> BM25Index::tokenize(std::string_view input) {
  std::vector<std::string> tokens;
  Tokenizer tokenizer;
  tokenizer.run(input, [&](std::string_view token) { tokens.emplace_back(token); });
  return tokens;
}

BM25Index::BM25Index() {
  static const std::shared_ptr<const Data> empty = std::make_shared<Data>();
  data_ = empty;
}

BM25Index::BM25Index(const std::vector<std::string>& documents) {
  auto data = std::make_shared<Data>();
  data->lengths.reserve(documents.size());
  Tokenizer tokenizer;
  TermTable table;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto position = static_cast<std::uint32_t>(i);
    std::int64_t length = 0;
    tokenizer.run(documents[i], [&](std::string_view token) {
      ++length;
      const std::uint32_t id = table.idOf(token);
      if (id == data->postings.size()) {
        data->postings.emplace_back();
        data->documentFrequencies.push_back(0);
      }
      auto& list = data->postings[id];
      if (list.empty() || list.back() != position) ++data->documentFrequencies[id];
      list.push_back(position);
    });
    data->lengths.push_back(length);
    total += length;
  }
  data->termIds = table.take();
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

  // Each text's score is the sum of its terms' parts in query-term order,
  // starting from 0; texts without any term keep 0 and are left out.
  const double n = static_cast<double>(d.count);
  std::vector<double> scores(static_cast<std::size_t>(d.count), 0.0);
  for (const auto& term : terms) {
    auto it = d.termIds.find(term);
    if (it == d.termIds.end()) continue;
    const std::uint32_t id = it->second;
    const double df = static_cast<double>(d.documentFrequencies[id]);
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    forEachRun(d.postings[id], [&](std::uint32_t i, std::size_t occurrences) {
      const double tf = static_cast<double>(occurrences);
      const double length = static_cast<double>(d.lengths[i]);
      scores[i] += idf * tf * kK1PlusOne / (tf + kK1 * (kOneMinusB + kB * length / d.averageLength));
    });
  }

  std::vector<std::pair<double, std::int64_t>> scored;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > 0) scored.emplace_back(scores[i], static_cast<std::int64_t>(i));
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto keep = std::min<std::size_t>(scored.size(), static_cast<std::size_t>(limit));
  std::vector<std::int64_t> result;
  result.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) result.push_back(scored[i].second);
  return result;
}

const std::vector<BM25Index::TermCounts>& BM25Index::termFrequencies() const {
  std::call_once(data_->mapsMade, [this] { data_->makeMaps(); });
  return data_->termFrequencies;
}
const std::vector<std::int64_t>& BM25Index::lengths() const { return data_->lengths; }
const BM25Index::TermCounts& BM25Index::documentFrequency() const {
  std::call_once(data_->mapsMade, [this] { data_->makeMaps(); });
  return data_->documentFrequency;
}
double BM25Index::averageLength() const { return data_->averageLength; }
std::int64_t BM25Index::count() const { return data_->count; }

}  // namespace sorvan
