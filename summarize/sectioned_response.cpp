/*
 * Turns a model's markdown answer into a map from heading to text and derives lists from it on
 * demand. The constructor splits the answer into lines, lets headingOf() pick out the headings and
 * stores the lines between them; the accessors look up a body and pass it through bulletItems() or
 * the stricter listItems(). Line views point into the input while stored bodies are copies, so a
 * parsed value doesn't depend on the answer string.
 */
#include "summarize/sectioned_response.h"

#include <algorithm>

#include "core/text.h"

namespace sorvan {

namespace {

// Splits at every newline character: U+000A-U+000D, U+0085, U+2028, U+2029.
// Each one ends a line, so "\r\n" leaves an empty line between its two halves.
std::vector<std::string_view> splitLines(std::string_view s) {
  // The views share the memory of `s`, which must outlive them. The rest after the last break is
  // added even if empty, so there is at least one line.
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t width = 0;
    if (b >= 0x0A && b <= 0x0D) {
      width = 1;
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      width = 2;
    } else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    lines.push_back(s.substr(start, i - start));
    i += width;
    start = i;
  }
  lines.push_back(s.substr(start));
  return lines;
}

// Removes the characters of `set` (ASCII only) from both ends.
std::string_view stripAscii(std::string_view s, std::string_view set) {
  // Working on bytes is enough, because ASCII bytes never occur inside a multi-byte UTF-8
  // character.
  std::size_t begin = s.find_first_not_of(set);
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(set);
  return s.substr(begin, end - begin + 1);
}

bool isQuotationMark(char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D'; }

// Removes leading and trailing code points that satisfy `drop`.
template <class Drop>
std::string_view stripCodePoints(std::string_view s, Drop drop) {
  // `begin` is fixed at the first kept code point and `end` moves behind each later one, so marks
  // in the middle survive. For "ab" in straight quotes, begin is 1 and end is 3.
  std::size_t begin = 0, end = 0, pos = 0;
  bool seenKept = false;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = text::nextCodePoint(s, pos);
    if (drop(c)) continue;
    if (!seenKept) begin = start;
    seenKept = true;
    end = pos;
  }
  return seenKept ? s.substr(begin, end - begin) : std::string_view{};
}

bool isKnownHeading(std::string_view name) {
  const auto& known = SectionedResponse::knownHeadings;
  return std::find(known.begin(), known.end(), name) != known.end();
}

// The heading a line names, or nothing when it is ordinary text. A marked line
// ("#..." or "**...") may carry marks, blanks and a colon around the name; a
// bare line must be the name alone, in any letter case.
std::optional<std::string> headingOf(std::string_view line) {
  std::string t = text::trimmedSpacesAndTabs(line);
  if (t.empty()) return std::nullopt;
  // An unmarked line isn't stripped, so "Summary" is a heading but "Summary:" is text. "**Key
  // Points:**" is reduced to "Key Points" and matches, while "**Summary** of events" stays text
  // because more than the name remains.
  bool marked = t.starts_with("#") || t.starts_with("**");
  std::string candidate = text::uppercased(marked ? stripAscii(t, "#* :") : std::string_view(t));
  if (isKnownHeading(candidate)) return candidate;
  return std::nullopt;
}

// Lines joined by "\n" and trimmed of white space and line breaks.
std::string joinedBody(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(lines[i]);
  }
  return text::trimmed(joined);
}

// One bullet line without its marker, item number and quotation marks.
std::string cleanedItem(std::string_view line) {
  // Needs one or two digits and a blank after the dot or bracket, so "12. Item" loses its number
  // while "3.5 percent" and "1984. A year" stay whole.
  static const text::Regex itemNumber("^\\d{1,2}[.)]\\s+");
  std::string item = text::trimmedSpacesAndTabs(line);
  // At most one marker is removed, and before the number, so "- 2) Item" becomes "Item".
  for (std::string_view marker : {"- ", "* ", "\u2022 ", "+ "}) {
    if (item.starts_with(marker)) {
      item.erase(0, marker.size());
      break;
    }
  }
  item = itemNumber.replaceAll(item, "");
  return text::trimmedSpacesAndTabs(stripCodePoints(item, isQuotationMark));
}

bool isPlaceholder(const std::string& item) {
  std::string lower = text::lowercased(item);
  std::string_view core = stripAscii(lower, ". ");
  return core.empty() || core == "none" || core == "n/a";
}

}  // namespace

SectionedResponse::SectionedResponse(std::string_view answer) {
  std::optional<std::string> heading;
  std::vector<std::string_view> current, preamble;
  // Skips an empty body, so a repeated heading without text can't erase an earlier section, while
  // one with text replaces it.
  auto close = [&] {
    if (!heading) return;
    std::string body = joinedBody(current);
    if (!body.empty()) sections[*heading] = std::move(body);
  };
  for (std::string_view line : splitLines(answer)) {
    if (std::optional<std::string> found = headingOf(line)) {
      // The old section must be closed before `heading` and `current` change, or its lines would
      // be filed under the new name.
      close();
      heading = std::move(found);
      current.clear();
    } else {
      (heading ? current : preamble).push_back(line);
    }
  }
  close();
  if (sections.empty()) {
    std::string body = joinedBody(preamble);
    if (!body.empty()) sections["SUMMARY"] = std::move(body);
  }
}

std::vector<std::string> SectionedResponse::bulletItems(const std::optional<std::string>& body) {
  std::vector<std::string> items;
  if (!body) return items;
  for (std::string_view line : splitLines(*body)) {
    if (text::trimmedSpacesAndTabs(line).empty()) continue;
    std::string item = cleanedItem(line);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::vector<std::string> SectionedResponse::listItems(const std::optional<std::string>& body) {
  std::vector<std::string> items = bulletItems(body);
  std::erase_if(items, isPlaceholder);
  return items;
}

std::optional<SummaryDocument::GlossaryEntry> SectionedResponse::glossaryEntry(std::string_view item) {
  // Separators are tried in this order, not by position, so "well - being — a state" splits at the
  // em dash. The first one found decides: a rejected term or definition doesn't lead to another
  // try.
  for (std::string_view separator : {" \u2014 ", " \u2013 ", " - ", ": "}) {
    std::size_t at = item.find(separator);
    if (at == std::string_view::npos) continue;
    std::string term(stripAscii(item.substr(0, at), " *_`"));
    std::string definition = text::trimmedSpacesAndTabs(item.substr(at + separator.size()));
    // Unwraps a definition wholly in round brackets; the search for a second '(' leaves "(a) and
    // (b)" alone. The size check comes first because front() and back() need a non-empty string.
    if (definition.size() >= 2 && definition.front() == '(' && definition.back() == ')') {
      std::string_view inner = std::string_view(definition).substr(1, definition.size() - 2);
      if (inner.find('(') == std::string_view::npos) definition = text::trimmedSpacesAndTabs(inner);
    }
    if (term.empty() || text::graphemeCount(definition) <= 2) return std::nullopt;
    return SummaryDocument::GlossaryEntry{std::move(term), std::move(definition)};
  }
  return std::nullopt;
}

std::optional<std::string> SectionedResponse::body(std::string_view heading) const {
  auto it = sections.find(std::string(heading));
  if (it == sections.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SectionedResponse::summary() const {
  if (auto found = body("SUMMARY")) return found;
  return body("SYNOPSIS");
}

std::optional<std::string> SectionedResponse::synopsis() const {
  if (auto found = body("SYNOPSIS")) return found;
  return body("SUMMARY");
}

std::vector<std::string> SectionedResponse::keyPoints() const {
  std::vector<std::string> items = bulletItems(body("KEY POINTS"));
  if (items.empty()) items = bulletItems(body("KEY CONCEPTS"));
  return items;
}

std::vector<std::string> SectionedResponse::themes() const { return bulletItems(body("THEMES")); }

std::vector<std::string> SectionedResponse::takeaways() const { return bulletItems(body("TAKEAWAYS")); }

std::vector<std::string> SectionedResponse::quotes() const {
  std::vector<std::string> items = bulletItems(body("QUOTES"));
  std::erase_if(items, [](const std::string& item) {
    // Counts grapheme clusters rather than bytes, so accented and non-Latin text is measured as a
    // reader sees it. "None." with its full stop fails this length test.
    return text::lowercased(item) == "none" || text::graphemeCount(item) <= 8;
  });
  return items;
}

std::vector<std::string> SectionedResponse::questions() const { return listItems(body("QUESTIONS")); }

std::vector<std::string> SectionedResponse::formulas() const { return listItems(body("FORMULAS")); }

std::vector<SummaryDocument::GlossaryEntry> SectionedResponse::glossary() const {
  std::vector<SummaryDocument::GlossaryEntry> entries;
  for (const std::string& item : listItems(body("TERMS"))) {
    if (auto entry = glossaryEntry(item)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace sorvan
