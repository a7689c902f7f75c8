// The package stage of the EPUB reader: archive entries, relative paths, the
// container, the OPF package document and the two tables of contents (NCX and
// EPUB 3 navigation document).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "import/zip_archive.h"

namespace sorvan::epub {

// Pure functions; thread-safe; the XML readers never throw for bad input and
// return what they gathered before the parser stopped.

// The href resolved against a folder of the archive: percent-decoded (kept as
// written when that fails); a leading "/" starts at the archive root; "" and
// "." segments are skipped; ".." drops the last segment (none at the root).
std::string resolve(std::string_view href, std::string_view baseFolder);

// The text before the last "/", or "" when there is none.
std::string folderOf(std::string_view path);

namespace ContainerParser {
// The full path of the first rootfile that is an OPF package (or has no media
// type); absent when there is none.
std::optional<std::string> opfPath(std::string_view data);
}  // namespace ContainerParser

namespace OPFParser {

struct ManifestItem {
  std::string href;       // as written
  std::string mediaType;  // empty when absent
  std::set<std::string> properties;

  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

struct Result {
  std::optional<std::string> title;                        // first non-empty title
  std::optional<std::string> author;                       // first non-empty creator
  std::unordered_map<std::string, ManifestItem> manifest;  // by id
  std::vector<std::string> manifestOrder;                  // ids in the order first seen
  std::vector<std::string> spineIdrefs;                    // linear items, in spine order
  std::optional<std::string> spineTocId;
};

Result parse(std::string_view data);

}  // namespace OPFParser

// A table-of-contents entry: the href as written (maybe with a fragment), title.
using TocEntry = std::pair<std::string, std::string>;

namespace NCXParser {
std::vector<TocEntry> entries(std::string_view data);
}  // namespace NCXParser

namespace NavDocumentParser {
std::vector<TocEntry> entries(std::string_view data);
}  // namespace NavDocumentParser

// Archive path of the NCX: the spine's toc item, else the first manifest item
// of the NCX media type; absent when there is none.
std::optional<std::string> ncxPath(const OPFParser::Result& package, std::string_view opfFolder);
// Archive path of the first manifest item with the "nav" property.
std::optional<std::string> navDocumentPath(const OPFParser::Result& package,
                                           std::string_view opfFolder);

// The content of an entry looked up percent-decoded, then as written; absent
// when neither exists. Throws what ZipArchive::read throws.
std::optional<std::string> readEntry(ZipArchive& archive, std::string_view path);

// What the package stage hands to the chapter stage.
struct Package {
  OPFParser::Result opf;
  std::string folder;                                      // of the package document
  std::unordered_map<std::string, std::string> tocTitles;  // by resolved content path
};

// Reads container, package and tables of contents. Throws
// ImportError::malformedDocument for a missing or unusable container,
// package or spine, and extraction errors of the archive unchanged.
Package readPackage(ZipArchive& archive);

}  // namespace sorvan::epub
