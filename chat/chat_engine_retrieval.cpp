// Passage retrieval of the book chat engine: chapter references, short
// follow-ups and the passage token budget.
#include <utility>

#include "chat/bm25_index.h"
#include "chat/chat_engine.h"
#include "core/text.h"

namespace sorvan {

namespace {

// Counts cover the passage text alone, while questionMessage() also writes quotes and a chapter
// title around it; this is added for each passage.
constexpr std::int64_t kPassageOverhead = 10;

// A chapter number prefix at the start of a lower-cased title ("chapter 7. ").
const text::Regex& titlePrefix() {
  static const text::Regex regex(R"(^chapter\s+[ivxlc\d]+\.?\s*)");
  return regex;
}

// "chapter N" with a decimal or roman number anywhere in a lower-cased question.
const text::Regex& chapterMention() {
  static const text::Regex regex(R"(chapter\s+([0-9]+|[ivxlc]+))");
  return regex;
}

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::vector<Passage> BookChatEngine::retrievePassages(std::string_view question,
                                                      const std::vector<ChatTurn>& history, std::int64_t limit,
                                                      std::int64_t budget) const {
  // The chapter is read from the question alone, not from the widened query, so a chapter named in
  // an earlier question does not carry over to a short follow-up.
  const auto chapter = chapterReference(question);
  const std::string query = retrievalQuery(question, history);
  auto found = index().search(query, limit, chapter, true);
  if (found.empty()) return {};

  std::vector<std::string> texts;
  texts.reserve(found.size());
  for (const auto& passage : found) texts.push_back(passage.text);
  const auto counts = tokenCounts(texts);

  std::vector<Passage> kept;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::int64_t cost = (i < counts.size() ? counts[i] : 0) + kPassageOverhead;
    // A passage that is too large is skipped and the search goes on. With a budget of 500 and full
    // costs of 300, 250 and 150, the first and third are kept, 450 in total, in the order the
    // index returned them.
    if (total + cost <= budget) {
      total += cost;
      kept.push_back(std::move(found[i]));
    }
  }
  return kept;
}

std::optional<std::int64_t> BookChatEngine::chapterReference(std::string_view question) const {
  // Question and titles are both lower-cased and brought to NFC, because the containment test
  // below compares bytes.
  const std::string q = text::nfc(text::lowercased(question));
  const auto& titles = chapterTitles();
  // The first title found in the question wins, before any chapter number is looked at. "Chapter
  // 7. The Storm" is reduced to "the storm" and found in "who dies in the storm?". Reduced titles
  // under four characters are ignored, as they would turn up inside ordinary words; a plain
  // "Chapter 7" is reduced to nothing and left to the number match below.
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const std::string lower = text::lowercased(titles[i]);
    std::string stripped = lower;
    if (auto prefix = titlePrefix().firstMatch(lower)) stripped = lower.substr(prefix->end);
    stripped = text::nfc(text::trimmed(stripped));
    if (text::hasAtLeastGraphemes(stripped, 4) && containsText(q, stripped)) {
      return chapterIndex(static_cast<std::int64_t>(i));
    }
  }

  const auto match = chapterMention().firstMatch(q);
  if (!match) return std::nullopt;
  // The match starts with the word "chapter"; only spaces and tabs are trimmed
  // from what follows it.
  const std::string number = text::trimmedSpacesAndTabs(std::string_view(q).substr(match->start + 7, match->end - match->start - 7));
  // Decimal digits are tried first, then roman letters, so "chapter 4" and "chapter iv" both give
  // 4.
  auto value = text::parseInt(number);
  if (!value) value = romanNumeralValue(number);
  if (!value || *value <= 0) return std::nullopt;
  // The number counts titled chapters from one: "chapter 3" means position 2 in chapterTitles(),
  // whatever untitled chapters lie between.
  return chapterIndex(*value - 1);
}

// Finds the position through the passages, so a titled chapter without passages gives no result,
// and chapters sharing a title resolve to the first of them. It relies on chapterIndices() holding
// one entry per passage, in the same order.
std::optional<std::int64_t> BookChatEngine::chapterIndex(std::int64_t titlePosition) const {
  const auto& titles = chapterTitles();
  if (titlePosition < 0 || titlePosition >= static_cast<std::int64_t>(titles.size())) return std::nullopt;
  const std::string& title = titles[static_cast<std::size_t>(titlePosition)];
  const auto& passages = index().passages();
  const auto& chapters = index().chapterIndices();
  for (std::size_t i = 0; i < passages.size(); ++i) {
    // Chapter positions never decrease along the passages: the first hit is the smallest.
    if (passages[i].chapterTitle && text::canonicallyEqual(*passages[i].chapterTitle, title)) return chapters[i];
  }
  return std::nullopt;
}

std::string BookChatEngine::retrievalQuery(std::string_view question, const std::vector<ChatTurn>& history) {
  // A short follow-up such as "why?" has too few words to search with, so the newest user turn is
  // put in front of it; other roles are skipped. Without an earlier user turn the question stays
  // as it is.
  if (BM25Index::tokenize(question).size() <= 3) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->role == ChatTurn::Role::user) return it->text + " " + std::string(question);
    }
  }
  return std::string(question);
}

std::optional<std::int64_t> BookChatEngine::romanNumeralValue(std::string_view input) {
  const std::string lower = text::lowercased(input);
  std::int64_t total = 0, largest = 0;
  // Reads from the right and subtracts a letter smaller than the largest seen so far. For "xiv", v
  // gives 5, i lowers it to 4 and x raises it to 14.
  for (auto it = lower.rbegin(); it != lower.rend(); ++it) {
    std::int64_t value = 0;
    switch (*it) {
      case 'i': value = 1; break;
      case 'v': value = 5; break;
      case 'x': value = 10; break;
      case 'l': value = 50; break;
      case 'c': value = 100; break;
      default: return std::nullopt;
    }
    if (value < largest) {
      total -= value;
    } else {
      total += value;
      largest = value;
    }
  }
  // Reached with 0 for empty input, which therefore counts as no number.
  if (total <= 0) return std::nullopt;
  return total;
}

}  // namespace sorvan
