/*
 * Cuts a document down to its own text by dropping what surrounds the Gutenberg markers and then
 * the short chapters. apply drives it: the start cut runs first, the end cut searches what is
 * left, and the length test judges the trimmed chapters. The functions share no state and pass
 * chapters along by value.
 */
#include "import/boilerplate_filter.h"

#include <string>

#include "core/text.h"

namespace sorvan::BoilerplateFilter {

namespace {

constexpr std::string_view kEditionNeedle = "PROJECT GUTENBERG";
constexpr std::size_t kMinimumChapterCharacters = 600;

// Where a marker was found: the chapter index and, for a paragraph marker,
// the paragraph index (absent when the title is the marker).
struct MarkerPosition {
  std::size_t chapter = 0;
  std::optional<std::size_t> paragraph;
};

// Searches in reading order, a chapter's title before its paragraphs, and stops at the first hit.
std::optional<MarkerPosition> findMarker(const std::vector<Chapter>& chapters,
                                         std::string_view word) {
  for (std::size_t c = 0; c < chapters.size(); ++c) {
    const Chapter& chapter = chapters[c];
    if (chapter.title && isGutenbergMarker(*chapter.title, word)) return MarkerPosition{c, {}};
    for (std::size_t p = 0; p < chapter.paragraphs.size(); ++p) {
      if (isGutenbergMarker(chapter.paragraphs[p], word)) return MarkerPosition{c, p};
    }
  }
  return std::nullopt;
}

std::vector<Chapter> afterStartMarker(std::vector<Chapter> chapters) {
  auto marker = findMarker(chapters, "START");
  if (!marker) return chapters;
  std::vector<Chapter> result(std::make_move_iterator(chapters.begin() + marker->chapter),
                              std::make_move_iterator(chapters.end()));
  Chapter& first = result.front();
  if (!marker->paragraph) {
    // The title was the marker, so it goes while the chapter's paragraphs stay.
    first.title.reset();
  } else {
    // The + 1 removes the marker paragraph too: a marker at index 2 erases paragraphs 0 to 2. The
    // chapter keeps its title.
    first.paragraphs.erase(first.paragraphs.begin(),
                           first.paragraphs.begin() + *marker->paragraph + 1);
  }
  return result;
}

std::vector<Chapter> beforeEndMarker(std::vector<Chapter> chapters) {
  auto marker = findMarker(chapters, "END");
  if (!marker) return chapters;
  if (!marker->paragraph) {
    // A marker in the title drops that chapter and all later ones.
    chapters.resize(marker->chapter);
  } else {
    chapters.resize(marker->chapter + 1);
    auto& paragraphs = chapters.back().paragraphs;
    // Keeps the paragraphs before the marker, so index 0 leaves the chapter with none.
    paragraphs.resize(*marker->paragraph);
  }
  return chapters;
}

// Titles do not count. Paragraphs of 350 and 250 characters reach 600 and pass, and counting stops
// there; a total of 599 fails.
bool isLongEnough(const Chapter& chapter) {
  std::size_t total = 0;
  for (const auto& paragraph : chapter.paragraphs) {
    total += text::graphemeCount(paragraph);
    if (total >= kMinimumChapterCharacters) return true;
  }
  return false;
}

}  // namespace

// Both phrases must occur, in either order and anywhere in the text, so the word START alone in a
// story is no marker.
bool isGutenbergMarker(std::string_view text, std::string_view word) {
  std::string upper = text::uppercased(text);
  std::string needle = "*** " + std::string(word) + " OF";
  return upper.find(needle) != std::string::npos && upper.find(kEditionNeedle) != std::string::npos;
}

std::vector<Chapter> stripGutenbergFrame(std::vector<Chapter> chapters) {
  return beforeEndMarker(afterStartMarker(std::move(chapters)));
}

ImportedDocument apply(ImportedDocument document) {
  std::vector<Chapter> kept;
  // Strips a copy, leaving document.chapters whole for the case where no chapter is long enough.
  for (auto& chapter : stripGutenbergFrame(document.chapters)) {
    if (isLongEnough(chapter)) kept.push_back(std::move(chapter));
  }
  if (!kept.empty()) document.chapters = std::move(kept);
  return document;
}

}  // namespace sorvan::BoilerplateFilter
