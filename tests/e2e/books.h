// Small books written by the tests: an EPUB (libzip) and a PDF (cairo), each
// with a few chapters of plain sentences.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sorvan::e2e {

struct Chapter {
  std::string title;
  std::vector<std::string> paragraphs;
};

// Chapters of `paragraphs` paragraphs each, mentioning `keyword` once per chapter.
std::vector<Chapter> sampleChapters(int chapters, int paragraphs, const std::string& keyword);

void writeEpub(const std::filesystem::path& path, const std::string& title, const std::string& author,
               const std::vector<Chapter>& chapters);
void writePdf(const std::filesystem::path& path, const std::string& title, const std::vector<Chapter>& chapters);

}  // namespace sorvan::e2e
