/*
 * Splits the blocks of one document at its highest heading rank, the smallest level number
 * present. chapters finds that level, counts its headings and passes the blocks on to
 * singleChapter or splitChapters.
 */
#include "import/html_chapters.h"

#include <algorithm>

#include "core/text.h"

namespace sorvan {

namespace {

Chapter singleChapter(const std::vector<HTMLBlock>& blocks,
                      const std::optional<std::string>& tocTitle) {
  Chapter chapter{tocTitle, 1, {}};
  for (const auto& block : blocks) {
    if (!block.isHeading()) {
      chapter.paragraphs.push_back(block.text);
    } else if (!chapter.title) {
      // Reached only without a contents title; the headings that follow are then compared with
      // this one.
      chapter.title = block.text;
    } else if (!text::canonicallyEqual(block.text, *chapter.title)) {
      chapter.paragraphs.push_back(block.text);
    }
  }
  return chapter;
}

// Deeper headings become paragraphs of the open chapter: h2 "A", p "x", h3 "B", h2 "C" gives "A"
// with "x" and "B", then "C" with none.
std::vector<Chapter> splitChapters(const std::vector<HTMLBlock>& blocks, int topLevel,
                                   const std::optional<std::string>& tocTitle) {
  std::vector<Chapter> result;
  std::vector<std::string> preamble;
  std::optional<Chapter> open;
  for (const auto& block : blocks) {
    if (block.isHeading() && block.level == topLevel) {
      if (open) result.push_back(std::move(*open));
      open = Chapter{block.text, 1, {}};
    } else if (open) {
      open->paragraphs.push_back(block.text);
    } else {
      preamble.push_back(block.text);
    }
  }
  // The last chapter has no following heading to close it.
  if (open) result.push_back(std::move(*open));
  if (!preamble.empty()) result.insert(result.begin(), Chapter{tocTitle, 1, std::move(preamble)});
  return result;
}

}  // namespace

std::vector<Chapter> chapters(const std::vector<HTMLBlock>& blocks,
                              const std::optional<std::string>& tocTitle) {
  std::optional<int> topLevel;
  for (const auto& block : blocks) {
    if (block.isHeading()) topLevel = std::min(topLevel.value_or(block.level), block.level);
  }
  std::size_t atTopLevel = 0;
  if (topLevel) {
    atTopLevel = static_cast<std::size_t>(
        std::count_if(blocks.begin(), blocks.end(),
                      [&](const HTMLBlock& b) { return b.isHeading() && b.level == *topLevel; }));
  }
  // One h1 above five h2 headings counts as one at the top level, so the document stays a single
  // chapter.
  if (atTopLevel < 2) return {singleChapter(blocks, tocTitle)};
  return splitChapters(blocks, *topLevel, tocTitle);
}

}  // namespace sorvan
