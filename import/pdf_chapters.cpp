/*
 * Splits a PDF's text into chapters, either from its outline or from lines set in a larger font
 * than the body, and splits page texts into paragraphs. The outline path gathers entries, picks
 * one depth and cuts the page texts at the entries' pages. The heading path first scans every page
 * for lines and font sizes, because the body size and the heading threshold are known only once
 * the whole document has been measured. Both paths return nothing when the evidence is too weak to
 * give a usable division, and both build their paragraphs through pageParagraphs.
 */
#include "import/pdf_chapters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <unicode/utf8.h>

#include "core/text.h"

namespace sorvan::pdf {

namespace {

constexpr std::int64_t kMinHeadingCharacters = 2;
constexpr std::int64_t kMaxHeadingCharacters = 120;
constexpr std::int64_t kMaxPageNumberCharacters = 4;

// A line of a page text without its terminator, with its range in UTF-16 units.
struct LineRange {
  // A view into the page's text, valid only as long as that string lives.
  std::string_view text;
  std::size_t start16 = 0;
  std::size_t end16 = 0;
};

bool isLineTerminator(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Lines split at LF, CR, CR LF, U+0085, U+2028 and U+2029; a final terminator
// adds no empty line.
std::vector<LineRange> lineRanges(std::string_view s) {
  std::vector<LineRange> result;
  // Two positions advance together: `pos` and `lineStart` count bytes for slicing, while `units`
  // and `lineStart16` count UTF-16 units to match the font runs.
  std::size_t pos = 0, lineStart = 0, units = 0, lineStart16 = 0;
  while (pos < s.size()) {
    const std::size_t before = pos;
    const char32_t c = text::nextCodePoint(s, pos);
    if (!isLineTerminator(c)) {
      // A code point above U+FFFF is a surrogate pair in UTF-16. Counting it as one would shift
      // every later line against the font runs.
      units += c > 0xFFFF ? 2 : 1;
      continue;
    }
    result.push_back({s.substr(lineStart, before - lineStart), lineStart16, units});
    ++units;
    // CR LF ends one line but takes two units: "a\r\nb" gives "a" at 0 to 1 and "b" at 3 to 4.
    if (c == U'\r' && pos < s.size() && s[pos] == '\n') {
      ++pos;
      ++units;
    }
    lineStart = pos;
    lineStart16 = units;
  }
  if (lineStart < s.size()) result.push_back({s.substr(lineStart), lineStart16, units});
  return result;
}

// The caller must keep begin <= end <= pageTexts.size(); nothing is checked here.
std::vector<std::string> paragraphsOfRange(const std::vector<std::string>& pageTexts,
                                           std::size_t begin, std::size_t end) {
  return paragraphs(std::vector<std::string>(pageTexts.begin() + static_cast<std::ptrdiff_t>(begin),
                                             pageTexts.begin() + static_cast<std::ptrdiff_t>(end)));
}

// A font size rounded to the nearest half point, halves away from zero;
// absent when it is not a finite number.
std::optional<double> roundedSize(double pointSize) {
  // Half-point steps put nearly equal sizes into one histogram entry: 11.3 and 11.6 both become
  // 11.5.
  const double size = std::round(pointSize * 2) / 2;
  if (!std::isfinite(size)) return std::nullopt;
  return size;
}

struct HeadingScan {
  // Each kept line with the largest size found in it, or 0 when no run gives one. They stay in
  // document order, which the later division into chapters relies on.
  std::vector<std::pair<std::string, double>> lines;
  // UTF-16 units set in each size. Being an ordered map, it is walked from the smallest size up.
  std::map<double, std::int64_t> histogram;
};

// Adds the page's non-blank lines and their sizes to `scan`; false, with the
// page part-scanned, at a line past the `maxLines` already kept.
bool scanPage(const PdfAttributedText& page, std::int64_t maxLines, HeadingScan& scan) {
  auto runs = page.runs;
  // The forward-only scan below needs runs in order of their start, so a sorted copy is used.
  std::stable_sort(runs.begin(), runs.end(),
                   [](const PdfFontRun& a, const PdfFontRun& b) { return a.start16 < b.start16; });
  std::size_t firstRun = 0;
  for (const auto& line : lineRanges(page.text)) {
    if (text::trimmedSpacesAndTabs(line.text).empty()) continue;
    // Tested after blank lines are skipped, so they do not count towards the limit.
    if (static_cast<std::int64_t>(scan.lines.size()) >= maxLines) return false;
    // Runs that end before this line cannot reach any later line either.
    while (firstRun < runs.size() && runs[firstRun].start16 + runs[firstRun].length16 <= line.start16) {
      ++firstRun;
    }
    double lineSize = 0;
    for (std::size_t r = firstRun; r < runs.size() && runs[r].start16 < line.end16; ++r) {
      const auto& run = runs[r];
      const std::size_t from = std::max(run.start16, line.start16);
      const std::size_t to = std::min(run.start16 + run.length16, line.end16);
      // A run behind a longer one can still end before this line, since `firstRun` stops at the
      // longer one; its overlap is then empty and it is skipped here.
      if (from >= to || !run.pointSize) continue;
      const auto size = roundedSize(*run.pointSize);
      if (!size) continue;  // A degenerate text matrix gives no usable size.
      lineSize = std::max(lineSize, *size);
      // Only the overlap is counted, so a run across several lines is shared out among them. A
      // line with 40 units at 12 points and 5 at 18 has size 18 but adds 40 to the count for 12.
      scan.histogram[*size] += static_cast<std::int64_t>(to - from);
    }
    scan.lines.emplace_back(std::string(line.text), lineSize);
  }
  return true;
}

void flush(std::vector<std::string>& buffer, Chapter& chapter) {
  std::string joined;
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += buffer[i];
  }
  // Each buffered line has a character other than a space or tab, so no empty line can arise in
  // the join and the whole buffer becomes one paragraph at most.
  for (auto& paragraph : paragraphs({joined})) chapter.paragraphs.push_back(std::move(paragraph));
  buffer.clear();
}

// A heading with no text under it still counts, so its title is not lost.
bool hasContent(const Chapter& chapter) { return chapter.title || !chapter.paragraphs.empty(); }

// True when pageParagraphs keeps the piece: when it has a code point that
// neither the white-space run pattern (\s, the White_Space property) nor the
// trimming takes away. A malformed byte sequence counts as such a code point,
// since the pattern reads it as U+FFFD.
bool keepsText(std::string_view piece) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
  std::size_t pos = 0;
  while (pos < piece.size()) {
    // A code point takes at most four bytes: decoding from a window of four
    // keeps ICU's 32-bit offsets small whatever the length of the piece.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(piece.size() - pos, 4));
    std::int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + pos, used, window, c);
    if (c < 0) return true;
    const auto codePoint = static_cast<char32_t>(c);
    if (!text::isPatternWhitespace(codePoint) && !text::isWhitespaceOrNewline(codePoint)) return true;
    pos += static_cast<std::size_t>(used);
  }
  return false;
}

}  // namespace

// Pages are split one by one, so a paragraph that runs over a page break comes out as two.
std::vector<std::string> paragraphs(const std::vector<std::string>& pageTexts) {
  std::vector<std::string> result;
  for (const auto& page : pageTexts) {
    for (auto& paragraph : pageParagraphs(page)) result.push_back(std::move(paragraph));
  }
  return result;
}

// countPageParagraphs and keepsText count the pieces this keeps: a change to
// the split or to the cleaning of a piece is made to them as well.
std::vector<std::string> pageParagraphs(std::string_view pageText, const DocumentBudget* budget) {
  static const text::Regex whitespaceRun("\\s+");
  std::vector<std::string> result;
  std::size_t start = 0;
  // `<=` lets empty text, or text ending in a separator, give one last empty piece, which still
  // notices a stop and is then dropped. Adding 2 to the end of the text finishes the loop.
  while (start <= pageText.size()) {
    std::size_t end = pageText.find("\n\n", start);
    if (end == std::string_view::npos) end = pageText.size();
    std::string piece(pageText.substr(start, end - start));
    // Single line breaks are only wrapping inside a paragraph. With three in a row, as in
    // "a\n\n\nb", the second piece is "\nb" and the spare break is trimmed away.
    std::replace(piece.begin(), piece.end(), '\n', ' ');
    piece = text::trimmed(whitespaceRun.replaceAll(piece, " "));
    // Every piece notices a stop; a paragraph meets the limit before it is kept.
    if (budget) budget->checkPending(static_cast<std::int64_t>(result.size()) + (piece.empty() ? 0 : 1));
    if (!piece.empty()) result.push_back(std::move(piece));
    start = end + 2;
  }
  return result;
}

// Counts without building any cleaned string. The budget sees the same running count after each
// piece as it does in pageParagraphs, so both meet the limit at the same piece.
std::int64_t countPageParagraphs(std::string_view pageText, const DocumentBudget& budget) {
  std::int64_t count = 0;
  std::size_t start = 0;
  while (start <= pageText.size()) {
    std::size_t end = pageText.find("\n\n", start);
    if (end == std::string_view::npos) end = pageText.size();
    if (keepsText(pageText.substr(start, end - start))) ++count;
    budget.checkPending(count);
    start = end + 2;
  }
  return count;
}

void collectOutlineEntries(const PdfOutlineItem& root, std::vector<OutlineEntry>& into) {
  struct Frame {
    const PdfOutlineItem* node;
    std::int64_t depth;
    std::size_t next;
  };
  // An explicit stack keeps deep outlines off the call stack. The root itself is not recorded; its
  // children have depth 1, and entries come out in reading order, parents before children.
  std::vector<Frame> stack{{&root, 0, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.node->children.size()) {
      stack.pop_back();
      continue;
    }
    // `next` moves on before the child is pushed, so the parent resumes at the following sibling.
    const PdfOutlineItem& child = frame.node->children[frame.next++];
    const std::int64_t depth = frame.depth + 1;
    const auto& destination = child.destination ? child.destination : child.goToActionDestination;
    if (child.label && destination && destination->pageIndex) {
      std::string label = text::trimmed(*child.label);
      if (!label.empty()) into.push_back({std::move(label), depth, *destination->pageIndex});
    }
    // `frame` may dangle after the push below; nothing reads it afterwards.
    if (depth < kMaxOutlineWalkDepth && !child.children.empty()) stack.push_back({&child, depth, 0});
  }
}

std::optional<std::vector<Chapter>> chaptersFromOutline(const PdfDocument& document,
                                                        const std::vector<std::string>& pageTexts) {
  const auto root = document.outlineRoot();
  if (!root) return std::nullopt;
  std::vector<OutlineEntry> entries;
  collectOutlineEntries(*root, entries);
  if (entries.empty()) return std::nullopt;

  std::map<std::int64_t, std::vector<OutlineEntry>> byDepth;
  for (auto& entry : entries) byDepth[entry.depth].push_back(std::move(entry));
  // The map runs from the shallowest depth, so this finds the first level with at least two
  // entries. A lone book title at depth 1 above ten chapters at depth 2 selects depth 2.
  auto level = std::find_if(byDepth.begin(), byDepth.end(),
                            [](const auto& group) { return group.second.size() > 1; });
  if (level == byDepth.end()) return std::nullopt;
  auto chosen = std::move(level->second);
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const OutlineEntry& a, const OutlineEntry& b) { return a.pageIndex < b.pageIndex; });
  // Only one chapter can start on a page. The stable sort kept outline order within a page, so the
  // entry listed first survives.
  chosen.erase(std::unique(chosen.begin(), chosen.end(),
                           [](const OutlineEntry& a, const OutlineEntry& b) {
                             return a.pageIndex == b.pageIndex;
                           }),
               chosen.end());
  if (chosen.size() < 2) return std::nullopt;

  const auto pageCount = static_cast<std::int64_t>(pageTexts.size());
  std::vector<Chapter> chapters;
  const std::int64_t first = chosen.front().pageIndex;
  // Pages before the first entry become an untitled chapter when they hold text. The minimum below
  // covers an entry that points past the last page.
  if (first >= 1) {
    auto preamble = paragraphsOfRange(pageTexts, 0, static_cast<std::size_t>(std::min(first, pageCount)));
    if (!preamble.empty()) chapters.push_back({std::nullopt, 1, std::move(preamble)});
  }
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const std::int64_t start = chosen[k].pageIndex;
    // A chapter runs up to the next entry's page. With entries at pages 3 and 10 of 20, counted
    // from 0, the chapters cover 3 to 9 and 10 to 19.
    std::int64_t end = k + 1 < chosen.size() ? chosen[k + 1].pageIndex : pageCount;
    if (start < 0 || start >= end || start >= pageCount) continue;
    // The next entry may point past the last page, so the end is clamped before it is used as an
    // index.
    end = std::min(end, pageCount);
    chapters.push_back({text::trimmedOrNil(chosen[k].label), 1,
                        paragraphsOfRange(pageTexts, static_cast<std::size_t>(start),
                                          static_cast<std::size_t>(end))});
  }
  if (chapters.empty()) return std::nullopt;
  return chapters;
}

std::optional<std::vector<Chapter>> chaptersFromHeadings(const PdfDocument& document,
                                                         const DocumentBudget* budget) {
  HeadingScan scan;
  const std::int64_t maxLines =
      budget ? budget->limits().maxParagraphs : std::numeric_limits<std::int64_t>::max();
  const std::int64_t pageCount = document.pageCount();
  for (std::int64_t i = 0; i < pageCount; ++i) {
    if (budget) budget->throwIfStopped();
    auto page = document.pageAttributedText(i);
    // Passing the line limit gives up on headings and returns nothing, with no exception; a stop
    // request does throw.
    if (page && !scanPage(*page, maxLines, scan)) return std::nullopt;
  }
  if (scan.histogram.empty()) return std::nullopt;

  double body = 0;
  std::int64_t bodyCount = -1;
  for (const auto& [size, count] : scan.histogram) {
    // The size covering the most text is the body. The strict comparison keeps the smaller size on
    // a tie.
    if (count > bodyCount) {
      body = size;
      bodyCount = count;
    }
  }
  if (body <= 0) return std::nullopt;
  // The fixed 2 points matter for small type: a body of 6 needs 8 rather than 7.5, while a body of
  // 10 needs 12.5.
  const double threshold = std::max(1.25 * body, body + 2);

  // Headings are marked and counted before any chapter is built, because building moves the lines
  // out of the scan.
  std::vector<bool> heading(scan.lines.size());
  std::int64_t headingCount = 0;
  for (std::size_t i = 0; i < scan.lines.size(); ++i) {
    heading[i] = isHeadingLine(scan.lines[i].first, scan.lines[i].second, threshold);
    if (heading[i]) ++headingCount;
  }
  const auto lineCount = static_cast<std::int64_t>(scan.lines.size());
  // Too many large lines suggest display text rather than chapter titles: 60 lines allow 4
  // headings, 200 lines allow 10.
  if (headingCount < 2 || headingCount > std::max<std::int64_t>(4, lineCount / 20)) return std::nullopt;

  std::vector<Chapter> chapters;
  Chapter current;
  std::vector<std::string> buffer;
  for (std::size_t i = 0; i < scan.lines.size(); ++i) {
    if (!heading[i]) {
      buffer.push_back(std::move(scan.lines[i].first));
      continue;
    }
    // The buffered lines belong to the chapter before this heading, so they are flushed before
    // `current` is replaced. Lines before the first heading form an untitled chapter.
    flush(buffer, current);
    if (hasContent(current)) chapters.push_back(std::move(current));
    current = Chapter{text::trimmedSpacesAndTabs(scan.lines[i].first), 1, {}};
  }
  // No heading follows the last chapter, so it is closed here.
  flush(buffer, current);
  if (hasContent(current)) chapters.push_back(std::move(current));
  if (chapters.size() < 2) return std::nullopt;
  return chapters;
}

bool isHeadingLine(std::string_view line, double fontSize, double threshold) {
  const std::string trimmed = text::trimmedSpacesAndTabs(line);
  // Written as a negation so that a NaN size is refused as well.
  if (!(fontSize >= threshold)) return false;
  const auto characters = static_cast<std::int64_t>(text::graphemeCount(trimmed));
  if (characters < kMinHeadingCharacters || characters > kMaxHeadingCharacters) return false;
  // A large "12" standing alone is taken for a page number and refused; "12345" is over four
  // characters and passes.
  if (characters <= kMaxPageNumberCharacters && text::parseInt(trimmed)) return false;
  return true;
}

}  // namespace sorvan::pdf
