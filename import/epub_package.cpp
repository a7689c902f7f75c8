/*
 * Follows a chain of names through the archive: the container gives the OPF path, the OPF gives
 * the spine and the paths of the NCX and navigation document, and these give the chapter titles.
 * readPackage runs the chain, and a break in it up to the spine ends the import, while the two
 * tables of contents may be absent. Hrefs go through resolve with the folder of the file that
 * holds them, and titles are keyed by the result, so a later lookup must resolve its path the same
 * way.
 */
#include "import/epub_package.h"

#include "core/import_error.h"
#include "core/text.h"

namespace sorvan::epub {

namespace {

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> splitAtSlash(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  while (true) {
    std::size_t slash = text.find('/', from);
    if (slash == std::string_view::npos) {
      pieces.emplace_back(text.substr(from));
      return pieces;
    }
    pieces.emplace_back(text.substr(from, slash - from));
    from = slash + 1;
  }
}

std::string joinWithSlash(const std::vector<std::string>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  return out;
}

// Without a "#", find gives npos and substr keeps the whole href. The cut comes before resolve
// decodes, so an escaped "%23" stays part of the file name.
std::string withoutFragment(std::string_view href) {
  return std::string(href.substr(0, href.find('#')));
}

// Enters the entries under their resolved paths; a path already present keeps
// its first title.
void addTitles(const std::vector<TocEntry>& entries, std::string_view folder,
               std::unordered_map<std::string, std::string>& titles) {
  for (const auto& [href, title] : entries) {
    titles.try_emplace(resolve(withoutFragment(href), folder), title);
  }
}

std::optional<std::string> resolvedHref(const OPFParser::Result& package, const std::string& id,
                                        std::string_view opfFolder) {
  auto it = package.manifest.find(id);
  if (it == package.manifest.end()) return std::nullopt;
  return resolve(it->second.href, opfFolder);
}

}  // namespace

std::string resolve(std::string_view href, std::string_view baseFolder) {
  std::string decoded = text::percentDecoded(href).value_or(std::string(href));
  if (decoded.starts_with('/')) return decoded.substr(1);
  std::vector<std::string> segments;
  // Splitting an empty folder would give one empty segment, and the joined path would then start
  // with "/".
  if (!baseFolder.empty()) segments = splitAtSlash(baseFolder);
  // With "../images/a.png" and the folder "OEBPS/text", ".." removes "text" and the result is
  // "OEBPS/images/a.png".
  for (auto& segment : splitAtSlash(decoded)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(std::move(segment));
    }
  }
  return joinWithSlash(segments);
}

std::string folderOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::optional<std::string> ncxPath(const OPFParser::Result& package, std::string_view opfFolder) {
  if (package.spineTocId) {
    // A toc id that names no manifest item does not end the search; the media type is tried next.
    if (auto path = resolvedHref(package, *package.spineTocId, opfFolder)) return path;
  }
  // The map has no order of its own, so the id list decides which item is first. at() relies on
  // each listed id being in the manifest, which addItem in the OPF handler ensures.
  for (const auto& id : package.manifestOrder) {
    if (package.manifest.at(id).mediaType == "application/x-dtbncx+xml") {
      return resolvedHref(package, id, opfFolder);
    }
  }
  return std::nullopt;
}

std::optional<std::string> navDocumentPath(const OPFParser::Result& package,
                                           std::string_view opfFolder) {
  for (const auto& id : package.manifestOrder) {
    if (package.manifest.at(id).properties.contains("nav")) {
      return resolvedHref(package, id, opfFolder);
    }
  }
  return std::nullopt;
}

std::optional<std::string> readEntry(ZipArchive& archive, std::string_view path) {
  std::optional<std::uint64_t> index;
  if (auto decoded = text::percentDecoded(path)) index = archive.locate(*decoded);
  // Paths from resolve are already decoded once. An href "a%2520b" arrives as "a%20b", is tried as
  // "a b" above and is found under its real name here.
  if (!index) index = archive.locate(path);
  if (!index) return std::nullopt;
  return archive.read(*index);
}

Package readPackage(ZipArchive& archive) {
  auto container = readEntry(archive, "META-INF/container.xml");
  std::optional<std::string> opfPath;
  if (container) opfPath = ContainerParser::opfPath(*container);
  if (!opfPath)
    throw ImportError::malformedDocument("missing or invalid META-INF/container.xml");

  auto opfData = readEntry(archive, *opfPath);
  if (!opfData) throw ImportError::malformedDocument("missing OPF package file at " + *opfPath);
  Package package{OPFParser::parse(*opfData), folderOf(*opfPath), {}};
  if (package.opf.spineIdrefs.empty())
    throw ImportError::malformedDocument("OPF spine is empty");

  // The NCX must come before the navigation document: addTitles keeps the title entered first, so
  // the NCX wins where both name a path. A listed file that is not in the archive is passed over.
  if (auto path = ncxPath(package.opf, package.folder)) {
    if (auto data = readEntry(archive, *path)) {
      addTitles(NCXParser::entries(*data), folderOf(*path), package.tocTitles);
    }
  }
  if (auto path = navDocumentPath(package.opf, package.folder)) {
    if (auto data = readEntry(archive, *path)) {
      addTitles(NavDocumentParser::entries(*data), folderOf(*path), package.tocTitles);
    }
  }
  return package;
}

}  // namespace sorvan::epub
