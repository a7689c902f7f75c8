// Builds small EPUB (ZIP) archives in memory for reader tests, with libzip's
// write API. Entries are stored uncompressed unless asked otherwise, so tests
// can damage their bytes on purpose.
#pragma once

#include <zip.h>

#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace sorvan::testing {

class EpubBuilder {
 public:
  // Adds an entry; `compress` deflates it instead of storing it.
  EpubBuilder& add(std::string name, std::string content, bool compress = false) {
    entries_.push_back({std::move(name), std::move(content), compress});
    return *this;
  }

  // The archive's bytes.
  std::string bytes() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (target == nullptr) throw std::runtime_error("zip source");
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip open");
    zip_source_keep(target);
    for (const auto& entry : entries_) {
      zip_source_t* source =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) throw std::runtime_error("zip add " + entry.name);
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                               entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip close");
    std::string out = readAll(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
  }

  // Writes the archive below `dir` and returns its path.
  std::filesystem::path writeTo(const TempDir& dir, const std::string& name = "book.epub") const {
    return dir.write(name, bytes());
  }

  // Flips one byte of the first occurrence of `marker` in archive bytes.
  static void flipByteOf(std::string& archive, std::string_view marker) {
    auto at = archive.find(marker);
    if (at == std::string::npos) throw std::runtime_error("marker not found");
    archive[at] = static_cast<char>(archive[at] ^ 0x20);
  }

 private:
  struct Entry {
    std::string name, content;
    bool compress;
  };

  static std::string readAll(zip_source_t* source) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(source, &stat) != 0 || zip_source_open(source) != 0) {
      throw std::runtime_error("zip read back");
    }
    std::string out(stat.size, '\0');
    zip_int64_t n = zip_source_read(source, out.data(), out.size());
    zip_source_close(source);
    if (n < 0) throw std::runtime_error("zip read back");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  std::vector<Entry> entries_;
};

// --- Package pieces ------------------------------------------------------------

inline std::string containerXML(const std::string& rootfiles) {
  return "<?xml version=\"1.0\"?><container version=\"1.0\" "
         "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>" +
         rootfiles + "</rootfiles></container>";
}

inline std::string rootfile(const std::string& path,
                            const std::string& mediaType = "application/oebps-package+xml") {
  return "<rootfile full-path=\"" + path + "\" media-type=\"" + mediaType + "\"/>";
}

inline std::string opfXML(const std::string& metadata, const std::string& manifest,
                          const std::string& spine, const std::string& spineAttributes = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
         "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
         metadata + "</metadata><manifest>" + manifest + "</manifest><spine" + spineAttributes +
         ">" + spine + "</spine></package>";
}

inline std::string item(const std::string& id, const std::string& href,
                        const std::string& mediaType = "application/xhtml+xml",
                        const std::string& extra = "") {
  return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"" + mediaType + "\"" + extra +
         "/>";
}

inline std::string itemref(const std::string& idref, const std::string& extra = "") {
  return "<itemref idref=\"" + idref + "\"" + extra + "/>";
}

inline std::string xhtml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\">"
         "<head><title>ignored</title></head><body>" +
         body + "</body></html>";
}

inline std::string ncxXML(const std::vector<std::pair<std::string, std::string>>& points) {
  std::string out =
      "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\"><navMap>";
  for (const auto& [src, label] : points) {
    out += "<navPoint><navLabel><text>" + label + "</text></navLabel><content src=\"" + src +
           "\"/></navPoint>";
  }
  return out + "</navMap></ncx>";
}

// A book whose package is OEBPS/content.opf with the given pieces.
inline EpubBuilder book(const std::string& metadata, const std::string& manifest,
                        const std::string& spine, const std::string& spineAttributes = "") {
  EpubBuilder builder;
  builder.add("mimetype", "application/epub+zip")
      .add("META-INF/container.xml", containerXML(rootfile("OEBPS/content.opf")))
      .add("OEBPS/content.opf", opfXML(metadata, manifest, spine, spineAttributes));
  return builder;
}

}  // namespace sorvan::testing
