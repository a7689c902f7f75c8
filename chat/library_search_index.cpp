/*
 * Cuts each summary into units of text, ranks them with BM25 and answers a query with a few
 * snippets per document. The constructor collects the units and builds the index over their texts;
 * a unit's place in the vector is the number the index returns for it, so both must keep the same
 * order. A search walks the ranked positions, applies its limits and cuts a snippet from each
 * accepted unit. Units and index sit in one shared block that is not changed after construction.
 */
#include "chat/library_search_index.h"

#include <limits>
#include <unordered_map>

#include "chat/bm25_index.h"
#include "core/text.h"

namespace sorvan {

namespace {

// Characters of cleaned text kept before the first query term.
constexpr std::size_t kLeadCharacters = 60;
constexpr std::int64_t kSnippetLength = 180;
constexpr std::size_t kIdSnippetCharacters = 24;

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  std::size_t size = pieces.empty() ? 0 : separator.size() * (pieces.size() - 1);
  for (const auto& piece : pieces) size += piece.size();
  out.reserve(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// Scans once from left to right and does not look again at what it has joined: removing "**" from
// "***a" leaves "*a".
std::string removingAll(std::string text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    from = at + needle.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// White-space runs become one space; Markdown emphasis and heading markers go.
std::string cleanedSnippetText(std::string_view text) {
  static const text::Regex whitespaceRun("\\s+");
  static const text::Regex headingMarker("(^|\\s)#{1,6}\\s+");
  std::string out = whitespaceRun.replaceAll(text, " ");
  out = removingAll(std::move(out), "**");
  out = removingAll(std::move(out), "__");
  // Line breaks are already single spaces here, so a heading in mid-text is recognised by the
  // space before it. That space is put back through $1, or the words around the marker would fuse:
  // "End. ## Next" becomes "End. Next".
  out = headingMarker.replaceAll(out, "$1");
  return text::trimmedSpacesAndTabs(out);
}

// Byte offset of the first case-insensitive occurrence of `term`, if any.
std::optional<std::size_t> findIgnoringCase(const std::string& text, const std::string& term) {
  // Terms are letters, marks and numbers only, so they need no escaping
  // beyond the literal quote.
  text::Regex literal("\\Q" + term + "\\E", /*caseInsensitive=*/true);
  auto match = literal.firstMatch(text);
  if (!match) return std::nullopt;
  return match->start;
}

// The units of one entry, in index order.
void appendUnits(const LibrarySearchIndex::Entry& entry, std::vector<LibrarySearchIndex::Unit>& units) {
  auto add = [&](std::string location, std::string text) {
    units.push_back({entry.documentID, entry.title, std::move(location), std::move(text)});
  };
  const SummaryDocument& summary = entry.summary;
  // The document title is part of this text, so a query for the title finds the book. The unit is
  // added even when the synopsis is empty, which gives every entry at least one.
  add("Overview", entry.title + " " + summary.synopsis);
  for (std::size_t i = 0; i < summary.chapterSummaries.size(); ++i) {
    const auto& chapter = summary.chapterSummaries[i];
    // The number counts all chapter summaries, titled or not: an untitled third one becomes
    // "Chapter 3". The same label opens the unit's text and is therefore searchable.
    std::string location = chapter.title.value_or("Chapter " + std::to_string(i + 1));
    // The title, the summary and the key points, joined by spaces.
    std::size_t size = location.size() + 1 + chapter.summary.size();
    for (const auto& point : chapter.keyPoints) size += 1 + point.size();
    std::string text;
    text.reserve(size);
    text.append(location).append(" ").append(chapter.summary);
    for (const auto& point : chapter.keyPoints) text.append(" ").append(point);
    // The location may be moved only here, after the text above has copied it.
    add(std::move(location), std::move(text));
  }
  if (!summary.themes.empty()) add("Themes", joined(summary.themes, " "));
  if (!summary.takeaways.empty()) add("Key Takeaways", joined(summary.takeaways, " "));
  if (!summary.quotes.empty()) add("Notable Quotes", joined(summary.quotes, " "));
}

}  // namespace

struct LibrarySearchIndex::Data {
  std::vector<Unit> units;
  BM25Index index;
};

// The snippet is part of the id, so one unit can have different ids under different queries.
std::string LibrarySearchResult::id() const {
  return documentID.uuidString() + "-" + location + "-" + text::graphemePrefix(snippet, kIdSnippetCharacters);
}

LibrarySearchIndex::LibrarySearchIndex(std::vector<Entry> entries) {
  auto data = std::make_shared<Data>();
  std::size_t unitCount = 0;
  // The 4 stands for the overview, themes, takeaways and quotes. Empty lists add no unit, so this
  // is an upper bound that spares the vector from growing.
  for (const auto& entry : entries) unitCount += 4 + entry.summary.chapterSummaries.size();
  data->units.reserve(unitCount);
  for (const auto& entry : entries) appendUnits(entry, data->units);
  // The texts are lent to the index build and moved back, never copied.
  std::vector<std::string> texts;
  texts.reserve(data->units.size());
  for (auto& unit : data->units) texts.push_back(std::move(unit.text));
  data->index = BM25Index(texts);
  // Each text returns to the position it was taken from. Until this loop ends the units have no
  // usable text, so the data is published only afterwards.
  for (std::size_t i = 0; i < texts.size(); ++i) data->units[i].text = std::move(texts[i]);
  data_ = std::move(data);
}

std::vector<LibrarySearchResult> LibrarySearchIndex::search(std::string_view query, std::int64_t limit,
                                                            std::int64_t perDocumentLimit) const {
  std::vector<LibrarySearchResult> results;
  if (limit <= 0) return results;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Extra candidates make up for hits dropped by the per-document limit: a limit of 10 examines up
  // to 30. Dividing first keeps the multiplication from overflowing.
  std::int64_t candidateLimit = limit > kMax / 3 ? kMax : limit * 3;
  std::unordered_map<UUID, std::int64_t> perDocument;
  for (std::int64_t position : data_->index.search(query, candidateLimit)) {
    const Unit& unit = data_->units[static_cast<std::size_t>(position)];
    // A document seen for the first time starts at 0. With a per-document limit of 2, a third hit
    // from the same book is passed over without using up one of the results.
    std::int64_t& count = perDocument[unit.documentID];
    if (count >= perDocumentLimit) continue;
    ++count;
    results.push_back({unit.documentID, unit.documentTitle, unit.location, snippet(unit.text, query, kSnippetLength)});
    if (static_cast<std::int64_t>(results.size()) >= limit) break;
  }
  return results;
}

std::string LibrarySearchIndex::snippet(std::string_view text, std::string_view query, std::int64_t maxLength) {
  std::string cleaned = cleanedSnippetText(text);
  std::size_t length = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0;
  auto terms = BM25Index::tokenize(query);
  std::optional<std::size_t> hit;
  // Only the first term of the query places the window; if it is absent, the snippet starts at the
  // beginning even when later terms occur. The match may lie inside a longer word.
  if (!terms.empty()) hit = findIgnoringCase(cleaned, terms.front());
  if (!hit) return text::graphemePrefix(cleaned, length);
  // The hit is a byte offset, while the lead and the length count characters, so it is converted
  // here and the start is converted back below. A hit at character 200 starts the window at 140;
  // one at 45 starts it at 0.
  std::size_t offset = text::graphemeCount(std::string_view(cleaned).substr(0, *hit));
  std::size_t start = offset > kLeadCharacters ? offset - kLeadCharacters : 0;
  std::size_t startByte = text::graphemePrefix(cleaned, start).size();
  std::string window = text::graphemePrefix(std::string_view(cleaned).substr(startByte), length);
  // The ellipsis comes on top of the maximum length, so a shifted window can be one character
  // longer.
  return start > 0 ? "…" + window : window;
}

const std::vector<LibrarySearchIndex::Unit>& LibrarySearchIndex::units() const { return data_->units; }

}  // namespace sorvan
