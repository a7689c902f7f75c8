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

// Distinct terms numbered from 0 in order of first appearance: their bytes
// in one buffer and an open-addressing table from hash to id, so interning a
// token costs one hash and usually one comparison, and no allocation.
class TermTable {
 public:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  TermTable() : slots_(1024, Slot{0, kAbsent}) {}

  // The term's id, or kAbsent.
  std::uint32_t find(std::string_view term) const { return slots_[slotOf(term, hashOf(term))].id; }

  // The term's id, numbering it when new.
  std::uint32_t intern(std::string_view term) {
    const std::uint64_t hash = hashOf(term);
    std::size_t slot = slotOf(term, hash);
    if (slots_[slot].id != kAbsent) return slots_[slot].id;
    const auto id = static_cast<std::uint32_t>(size());
    bytes_.append(term);
    ends_.push_back(bytes_.size());
    slots_[slot] = Slot{static_cast<std::uint32_t>(hash), id};
    if (2 * size() > slots_.size()) grow();
    return id;
  }

  std::size_t size() const { return ends_.size(); }

  std::string_view term(std::uint32_t id) const {
    const std::size_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(bytes_).substr(begin, ends_[id] - begin);
  }

 private:
  struct Slot {
    std::uint32_t hash;
    std::uint32_t id;
  };

  // FNV-1a with a final mix; terms are short.
  static std::uint64_t hashOf(std::string_view term) {
    std::uint64_t h = 1469598103934665603ull;
    for (char c : term) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
  }

  // The slot holding the term, or the empty slot where it belongs.
  std::size_t slotOf(std::string_view term, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.id == kAbsent) return slot;
      if (s.hash == static_cast<std::uint32_t>(hash) && this->term(s.id) == term) return slot;
    }
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, kAbsent});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kAbsent) continue;
      std::size_t slot = static_cast<std::size_t>(hashOf(term(s.id))) & mask;
      while (slots_[slot].id != kAbsent) slot = (slot + 1) & mask;
      slots_[slot] = s;
    }
  }

  std::string bytes_;
  std::vector<std::size_t> ends_;  // end of each term in bytes_
  std::vector<Slot> slots_;        // a power of two, at most half full
};

}  // namespace

// Postings are stored flat, per term: the positions of the texts containing
// term t are postings[postingStart[t] .. postingStart[t + 1]), in input
// order, once per occurrence, so a run of equal positions is the term's
// count in that text. The string-keyed maps of the public accessors are only
// made when first asked for.
struct BM25Index::Data {
  TermTable terms;
  std::vector<std::size_t> postingStart;          // by term id, one more than terms
  std::vector<std::uint32_t> postings;
  std::vector<std::int64_t> documentFrequencies;  // by term id
  std::vector<std::int64_t> lengths;
  double averageLength = 1;
  std::int64_t count = 0;

  mutable std::once_flag mapsMade;
  mutable std::vector<TermCounts> termFrequencies;
  mutable TermCounts documentFrequency;

  void makeMaps() const;

  // Calls each(position, count) for every text containing the term, in order.
  template <class Each>
  void forEachPosting(std::uint32_t term, Each&& each) const {
    const std::size_t last = postingStart[term + 1];
    for (std::size_t p = postingStart[term]; p < last;) {
      const std::uint32_t position = postings[p];
      std::size_t end = p + 1;
      while (end < last && postings[end] == position) ++end;
      each(position, end - p);
      p = end;
    }
  }
};

void BM25Index::Data::makeMaps() const {
  termFrequencies.assign(static_cast<std::size_t>(count), {});
  documentFrequency.reserve(terms.size());
  for (std::uint32_t t = 0; t < terms.size(); ++t) {
    const std::string term(terms.term(t));
    documentFrequency.emplace(term, documentFrequencies[t]);
    forEachPosting(t, [&](std::uint32_t position, std::size_t occurrences) {
      termFrequencies[position].emplace(term, static_cast<std::int64_t>(occurrences));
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
  TermTable& terms = data->terms;
  data->lengths.reserve(documents.size());
  // First pass: every text's tokens as term ids, one list for all texts. A
  // token takes at least two bytes and a separator one, so this bound spares
  // the list any regrowth; pages past the real need are never touched.
  std::vector<std::uint32_t> stream;
  std::size_t bound = 0;
  for (const auto& document : documents) bound += (document.size() + 1) / 3;
  stream.reserve(bound);
  std::vector<std::size_t> occurrences;  // by term id
  Tokenizer tokenizer;
  std::int64_t total = 0;
  for (const auto& document : documents) {
    const std::size_t before = stream.size();
    tokenizer.run(document, [&](std::string_view token) {
      const std::uint32_t id = terms.intern(token);
      if (id == occurrences.size()) occurrences.push_back(0);
      ++occurrences[id];
      stream.push_back(id);
    });
    const auto length = static_cast<std::int64_t>(stream.size() - before);
    data->lengths.push_back(length);
    total += length;
  }

  // Second pass: regroup by term; a counting sort keeps texts in input order.
  data->postingStart.assign(terms.size() + 1, 0);
  for (std::size_t t = 0; t < terms.size(); ++t) data->postingStart[t + 1] = data->postingStart[t] + occurrences[t];
  std::vector<std::size_t>& next = occurrences;
  std::copy(data->postingStart.begin(), data->postingStart.end() - 1, next.begin());
  data->postings.resize(stream.size());
  data->documentFrequencies.assign(terms.size(), 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto position = static_cast<std::uint32_t>(i);
    const std::size_t end = at + static_cast<std::size_t>(data->lengths[i]);
    for (; at < end; ++at) {
      const std::uint32_t id = stream[at];
      const std::size_t slot = next[id]++;
      if (slot == data->postingStart[id] || data->postings[slot - 1] != position) ++data->documentFrequencies[id];
      data->postings[slot] = position;
    }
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

  // Each text's score is the sum of its terms' parts in query-term order,
  // starting from 0; texts without any term keep 0 and are left out.
  const double n = static_cast<double>(d.count);
  std::vector<double> scores(static_cast<std::size_t>(d.count), 0.0);
  for (const auto& term : terms) {
    const std::uint32_t id = d.terms.find(term);
    if (id == TermTable::kAbsent) continue;
    const double df = static_cast<double>(d.documentFrequencies[id]);
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    d.forEachPosting(id, [&](std::uint32_t i, std::size_t occurrences) {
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
