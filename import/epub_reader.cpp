/*
 * Turns an EPUB file into chapters with the book's title and author. extractDocument opens the
 * archive, lets the package stage read the spine and contents titles, and hands both to
 * spineChapters, which takes each document from markup to blocks to chapters in spine order. One
 * budget object serves the whole book, so the documents draw on the same limits.
 */
#include "import/epub_reader.h"

#include <algorithm>

#include "core/import_error.h"
#include "import/epub_package.h"
#include "import/html_chapters.h"
#include "import/html_text_extractor.h"
#include "import/import_limits.h"

namespace sorvan {

namespace {

bool isContentDocument(const epub::OPFParser::ManifestItem& item) {
  return item.mediaType == "application/xhtml+xml" || item.mediaType == "text/html";
}

std::optional<std::string> tocTitleFor(const epub::Package& package, const std::string& path) {
  auto it = package.tocTitles.find(path);
  if (it == package.tocTitles.end()) return std::nullopt;
  return it->second;
}

// Counts each document's text, paragraphs and each chapter that will be kept
// as it is read, so that a book past the limits stops there; a stop request
// ends the walk at the next spine document or element.
std::vector<Chapter> spineChapters(ZipArchive& archive, const epub::Package& package,
                                   DocumentBudget& budget) {
  std::vector<Chapter> result;
  for (const auto& idref : package.opf.spineIdrefs) {
    budget.throwIfStopped();
    auto item = package.opf.manifest.find(idref);
    // An idref without a manifest item, or one for another type such as an image, is skipped and
    // does not fail the book.
    if (item == package.opf.manifest.end() || !isContentDocument(item->second)) continue;
    std::string path = epub::resolve(item->second.href, package.folder);
    auto data = epub::readEntry(archive, path);
    if (!data) continue;
    auto blocks = HTMLTextExtractor::blocks(*data, &budget);
    // The blocks own their text, so the markup can be freed before the chapters are built.
    data.reset();
    budget.addBlocks(blocks);
    for (auto& chapter : chapters(blocks, tocTitleFor(package, path))) {
      // This condition must stay the opposite of the one in erase_if below, or the budget would
      // count chapters that are dropped.
      if (chapter.title || !chapter.paragraphs.empty()) budget.addChapter();
      result.push_back(std::move(chapter));
    }
  }
  std::erase_if(result, [](const Chapter& c) { return !c.title && c.paragraphs.empty(); });
  return result;
}

}  // namespace

ImportedDocument EpubReader::extractDocument(const std::filesystem::path& path) {
  // Optional, so that the archive can be built inside the try block and used after it. Only errors
  // from opening are translated here.
  std::optional<ZipArchive> archive;
  try {
    archive.emplace(path, limits_, stop_);
  } catch (const ZipError& error) {
    throw ImportError::fileUnreadable("not a readable EPUB/zip archive (" + error.reason() +
                                         ")");
  }
  epub::Package package = epub::readPackage(*archive);
  DocumentBudget budget(documentLimits_, stop_);
  std::vector<Chapter> found = spineChapters(*archive, package, budget);
  if (found.empty()) {
    throw ImportError::malformedDocument("no readable text content found in spine");
  }
  return ImportedDocument{package.opf.title, package.opf.author, DocumentFormat::epub,
                          std::move(found)};
}

}  // namespace sorvan
