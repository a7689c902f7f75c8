/*
 * Generates small books for tests: repeatable chapter text, which can then be written out either
 * as an EPUB archive or as a PDF. The chapter list is the link between the steps, since both
 * writers only read it and so can be given the same one. The EPUB writer collects its entries in
 * memory and has them written when the archive is closed, while the PDF writer draws one page per
 * chapter. Failures in the archive calls that are checked surface as std::runtime_error.
 */
#include "tests/e2e/books.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zip.h>

#include <stdexcept>

namespace sorvan::e2e {

namespace {

const char* const kSentences[] = {
    "The keeper walked the long stone path to the tower every evening before the light was lit.",
    "Fishermen in the harbour counted the beams and knew by their rhythm which coast they were passing.",
    "Storms in the autumn broke the windows twice, and each time the village paid for new glass.",
    "A ledger in the cellar recorded every ship that passed, its name, its cargo and the hour.",
    "Children from the school came in spring to climb the stairs and look at the great lens.",
    "When the engine replaced the oil lamp, the keeper wrote that the night had lost its smell.",
};

// The final 0 passed to zip_source_buffer means libzip neither copies nor frees the bytes. It
// reads them during zip_close, so contents must stay alive and unmoved until then; name is needed
// only for the call itself.
void add(zip_t* archive, const std::string& name, const std::string& contents, bool stored = false) {
  zip_source_t* source = zip_source_buffer(archive, contents.data(), contents.size(), 0);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) throw std::runtime_error("zip_file_add failed");
  // Without this call the entry gets libzip's default compression.
  if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
}

}  // namespace

std::vector<Chapter> sampleChapters(int chapters, int paragraphs, const std::string& keyword) {
  std::vector<Chapter> result;
  for (int c = 0; c < chapters; ++c) {
    Chapter chapter{"Chapter " + std::to_string(c + 1), {}};
    for (int p = 0; p < paragraphs; ++p) {
      std::string paragraph;
      for (int s = 0; s < 4; ++s) {
        if (!paragraph.empty()) paragraph += ' ';
        // The sum of the indices shifts the starting sentence, so neighbouring paragraphs differ
        // while the output stays the same on every run. With c = 1 and p = 2 the picks are 3, 4, 5
        // and then 6 % 6 = 0.
        paragraph += kSentences[(c + p + s) % std::size(kSentences)];
      }
      // Only the first paragraph of a chapter gets the keyword sentence, so this adds one
      // occurrence per chapter, and none when paragraphs is 0.
      if (p == 0) paragraph += " The " + keyword + " stood on the point above the harbour.";
      chapter.paragraphs.push_back(paragraph);
    }
    result.push_back(std::move(chapter));
  }
  return result;
}

void writeEpub(const std::filesystem::path& path, const std::string& title, const std::string& author,
               const std::vector<Chapter>& chapters) {
  // Every string handed to libzip lives until the archive is closed.
  std::vector<std::string> contents;
  // Four fixed entries (mimetype, container.xml, content.opf, toc.ncx) plus one per chapter.
  // Reserving them all keeps emplace_back from reallocating, which could move the bytes libzip
  // already points to. Raise the 4 when adding another fixed entry.
  contents.reserve(4 + chapters.size());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  // EPUB requires mimetype to be the first entry and uncompressed, so this call has to stay ahead
  // of the others.
  add(archive, "mimetype", contents.emplace_back("application/epub+zip"), true);
  add(archive, "META-INF/container.xml",
      contents.emplace_back(
          "<?xml version=\"1.0\"?><container version=\"1.0\" "
          "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"OEBPS/"
          "content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"));
  // Filled in step by the chapter loop and used only after it, which is why content.opf and
  // toc.ncx are added last.
  std::string manifest, spine, navPoints;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    // One id ties the parts together: the first chapter is c1 in the manifest and spine, c1.xhtml
    // as a file, and nc1 as a navigation point.
    const std::string id = "c" + std::to_string(i + 1);
    manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
    navPoints += "<navPoint id=\"n" + id + "\" playOrder=\"" + std::to_string(i + 1) + "\"><navLabel><text>" +
                 chapters[i].title + "</text></navLabel><content src=\"" + id + ".xhtml\"/></navPoint>";
    std::string body = "<h1>" + chapters[i].title + "</h1>";
    for (const auto& paragraph : chapters[i].paragraphs) body += "<p>" + paragraph + "</p>";
    add(archive, "OEBPS/" + id + ".xhtml",
        contents.emplace_back("<?xml version=\"1.0\" encoding=\"utf-8\"?><html "
                              "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
                              chapters[i].title + "</title></head><body>" + body + "</body></html>"));
  }
  add(archive, "OEBPS/content.opf",
      contents.emplace_back(
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
          "version=\"2.0\" unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
          "<dc:title>" +
          title + "</dc:title><dc:creator>" + author +
          "</dc:creator><dc:identifier id=\"id\">e2e-book</dc:identifier><dc:language>en</dc:language></metadata>"
          "<manifest><item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>" +
          manifest + "</manifest><spine toc=\"ncx\">" + spine + "</spine></package>"));
  add(archive, "OEBPS/toc.ncx",
      contents.emplace_back("<?xml version=\"1.0\" encoding=\"utf-8\"?><ncx "
                            "xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><head/><docTitle><text>" +
                            title + "</text></docTitle><navMap>" + navPoints + "</navMap></ncx>"));
  // The archive is actually written here, so contents must still be in scope.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

void writePdf(const std::filesystem::path& path, const std::string& title, const std::vector<Chapter>& chapters) {
  // Sizes are in points, making the page A4; kLine is the distance between baselines.
  constexpr double kWidth = 595, kHeight = 842, kMargin = 60, kLine = 15;
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), kWidth, kHeight);
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const Chapter& chapter : chapters) {
    double y = kMargin;
    cairo_set_font_size(cr, 20);
    cairo_move_to(cr, kMargin, y);
    cairo_show_text(cr, chapter.title.c_str());
    y += 2 * kLine;
    cairo_set_font_size(cr, 10);
    for (const std::string& paragraph : chapter.paragraphs) {
      // Words laid out into lines of about 90 characters.
      std::string line;
      // Draws the pending line at the current baseline, then moves down and empties it for the
      // next words.
      auto flush = [&] {
        cairo_move_to(cr, kMargin, y);
        cairo_show_text(cr, line.c_str());
        y += kLine;
        line.clear();
      };
      std::size_t start = 0;
      while (start < paragraph.size()) {
        std::size_t end = paragraph.find(' ', start);
        if (end == std::string::npos) end = paragraph.size();
        const std::string word = paragraph.substr(start, end - start);
        // The 1 counts the joining space. A line of 85 bytes still takes a 4-byte word (90), but a
        // 5-byte word gives 91 and starts a new line.
        if (line.size() + word.size() + 1 > 90) flush();
        if (!line.empty()) line += ' ';
        line += word;
        // Skips the space; after the last word this passes the end of the paragraph and stops the
        // loop.
        start = end + 1;
      }
      if (!line.empty()) flush();
      y += kLine / 2;
      // A chapter never continues on a second page: once y passes 782, its remaining paragraphs
      // are left out. The check runs between paragraphs, not between lines.
      if (y > kHeight - kMargin) break;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing completes the PDF file; the destroy call after it only drops the reference held
  // here.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

}  // namespace sorvan::e2e
