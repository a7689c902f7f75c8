#include "import/poppler_pdf_document.h"

#include <OutputDev.h>
#include <PDFDoc.h>
#include <cairo.h>
#include <goo/GooString.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace sorvan {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct IterFree {
  void operator()(PopplerIndexIter* iter) const { poppler_index_iter_free(iter); }
};
struct ActionFree {
  void operator()(PopplerAction* action) const { poppler_action_free(action); }
};
struct DestFree {
  void operator()(PopplerDest* dest) const { poppler_dest_free(dest); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

using DocumentPtr = std::unique_ptr<PopplerDocument, GObjectUnref>;
using PagePtr = std::unique_ptr<PopplerPage, GObjectUnref>;
using CharPtr = std::unique_ptr<char, GFree>;
using IterPtr = std::unique_ptr<PopplerIndexIter, IterFree>;

// A GLib string as valid UTF-8 text; absent for null or invalid bytes.
std::optional<std::string> takeText(char* raw) {
  CharPtr owned(raw);
  if (!owned || !g_utf8_validate(owned.get(), -1, nullptr)) return std::nullopt;
  return std::string(owned.get());
}

// UTF-16 offset of each code point of valid UTF-8 text, plus the end offset.
std::vector<std::size_t> utf16Offsets(const std::string& text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    offsets.push_back(units);
    units += byte >= 0xF0 ? 2 : 1;
  }
  offsets.push_back(units);
  return offsets;
}

// Interprets page content without drawing or keeping anything, counting the
// bytes of the strings shown and of the ActualText that replaces them (one or
// more per character): the same walk over the content that text extraction
// makes, with poppler's abort check, which the GLib interface does not offer.
class GlyphCounter final : public OutputDev {
 public:
  bool upsideDown() override { return true; }
  // Whole strings: poppler skips the per-character placement that text
  // extraction does, and a string's bytes are at least its characters.
  bool useDrawChar() override { return false; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return false; }
  void drawString(GfxState*, const GooString* s) override {
    if (s) glyphs += s->getLength();
  }
  // Text extraction reads a marked-content ActualText in place of the
  // characters it spans, and a few bytes of content can hold megabytes of it.
  void beginActualText(GfxState*, const GooString* text) override {
    if (text) glyphs += text->getLength();
  }
  std::int64_t glyphs = 0;
};

// What the abort check sees; poppler calls it every few operators, in forms too.
struct Watch {
  const GlyphCounter& counter;
  std::int64_t maxGlyphs;
  std::chrono::steady_clock::time_point deadline;
  std::stop_token stop;
  PdfPageWork::Stop stoppedBy = PdfPageWork::Stop::none;
};

bool abortCheck(void* data) {
  auto& watch = *static_cast<Watch*>(data);
  if (watch.stop.stop_requested()) watch.stoppedBy = PdfPageWork::Stop::cancelled;
  else if (watch.counter.glyphs > watch.maxGlyphs) watch.stoppedBy = PdfPageWork::Stop::glyphs;
  else if (std::chrono::steady_clock::now() > watch.deadline) watch.stoppedBy = PdfPageWork::Stop::time;
  return watch.stoppedBy != PdfPageWork::Stop::none;
}

class PopplerPdfDocument : public PdfDocument {
 public:
  PopplerPdfDocument(DocumentPtr document, std::filesystem::path file)
      : document_(std::move(document)), file_(std::move(file)) {}

  bool isLocked() const override { return !document_; }

  std::int64_t pageCount() const override {
    return document_ ? std::max(0, poppler_document_get_n_pages(document_.get())) : 0;
  }

  std::optional<std::string> pageText(std::int64_t index) const override {
    auto page = pageAt(index);
    if (!page) return std::nullopt;
    return takeText(poppler_page_get_text(page.get()));
  }

  std::optional<PdfAttributedText> pageAttributedText(std::int64_t index) const override {
    auto page = pageAt(index);
    if (!page) return std::nullopt;
    auto text = takeText(poppler_page_get_text(page.get()));
    if (!text) return std::nullopt;
    PdfAttributedText result{std::move(*text), {}};
    const auto offsets = utf16Offsets(result.text);
    const auto codePoints = static_cast<std::int64_t>(offsets.size()) - 1;
    GList* attributes = poppler_page_get_text_attributes(page.get());
    for (GList* item = attributes; item; item = item->next) {
      const auto* a = static_cast<const PopplerTextAttributes*>(item->data);
      // Ranges count code points of the page text, both ends included.
      const std::int64_t start = a->start_index;
      const std::int64_t last = std::min<std::int64_t>(a->end_index, codePoints - 1);
      if (start < 0 || start > last) continue;
      PdfFontRun run;
      run.start16 = offsets[static_cast<std::size_t>(start)];
      run.length16 = offsets[static_cast<std::size_t>(last) + 1] - run.start16;
      if (a->font_name) run.pointSize = a->font_size;
      result.runs.push_back(run);
    }
    poppler_page_free_text_attributes(attributes);
    return result;
  }

  std::optional<std::string> infoTitle() const override {
    return document_ ? takeText(poppler_document_get_title(document_.get())) : std::nullopt;
  }

  std::optional<std::string> infoAuthor() const override {
    return document_ ? takeText(poppler_document_get_author(document_.get())) : std::nullopt;
  }

  std::optional<PdfOutlineItem> outlineRoot() const override {
    if (!document_) return std::nullopt;
    IterPtr iter(poppler_index_iter_new(document_.get()));
    if (!iter) return std::nullopt;
    PdfOutlineItem root;
    int budget = kMaxOutlineItems;
    readSiblings(iter.get(), 1, budget, root.children);
    return root;
  }

  std::optional<PdfPageBox> pageBox(std::int64_t index) const override {
    auto page = pageAt(index);
    if (!page) return std::nullopt;
    PdfPageBox box;
    poppler_page_get_size(page.get(), &box.width, &box.height);
    return box;
  }

  std::optional<GreyImage> renderPageGrey(std::int64_t index, int width, int height,
                                          double scale) const override;

  PdfPageWork measurePage(std::int64_t index, std::int64_t maxGlyphs,
                          std::chrono::steady_clock::time_point deadline,
                          std::stop_token stop) const override {
    if (!document_ || index < 0 || index >= pageCount()) return {};
    // The same file opened once more through poppler's own interface, on
    // first use; the GLib document has set up poppler's global state.
    std::call_once(coreOpened_, [this] {
      auto core = std::make_unique<PDFDoc>(std::make_unique<GooString>(file_.c_str()));
      if (core->isOk()) core_ = std::move(core);
    });
    if (!core_ || index >= core_->getNumPages()) return {};
    GlyphCounter counter;
    Watch watch{counter, maxGlyphs, deadline, std::move(stop)};
    core_->displayPage(&counter, static_cast<int>(index) + 1, 72, 72, 0, false, true, false, abortCheck, &watch);
    // The last stretch after the final check still counts.
    if (watch.stoppedBy == PdfPageWork::Stop::none && counter.glyphs > maxGlyphs) {
      watch.stoppedBy = PdfPageWork::Stop::glyphs;
    }
    return PdfPageWork{counter.glyphs, watch.stoppedBy};
  }

 private:
  PagePtr pageAt(std::int64_t index) const {
    if (!document_ || index < 0 || index >= pageCount()) return nullptr;
    return PagePtr(poppler_document_get_page(document_.get(), static_cast<int>(index)));
  }

  std::optional<PdfDestination> resolve(const PopplerDest* dest) const;
  void readSiblings(PopplerIndexIter* iter, int depth, int& budget,
                    std::vector<PdfOutlineItem>& into) const;

  DocumentPtr document_;
  std::filesystem::path file_;
  mutable std::once_flag coreOpened_;
  mutable std::unique_ptr<PDFDoc> core_;
};

std::optional<PdfDestination> PopplerPdfDocument::resolve(const PopplerDest* dest) const {
  if (!dest || dest->type == POPPLER_DEST_UNKNOWN) return std::nullopt;
  std::unique_ptr<PopplerDest, DestFree> named;
  if (dest->type == POPPLER_DEST_NAMED) {
    if (!dest->named_dest) return std::nullopt;
    named.reset(poppler_document_find_dest(document_.get(), dest->named_dest));
    if (!named) return std::nullopt;
    dest = named.get();
    if (dest->type == POPPLER_DEST_UNKNOWN) return std::nullopt;
  }
  // Page numbers count from 1; 0 means the target is not a page of this file.
  PdfDestination result;
  const std::int64_t pageNumber = dest->page_num;
  result.pageIndex = pageNumber >= 1 && pageNumber <= pageCount() ? pageNumber - 1 : kPageNotFound;
  return result;
}

void PopplerPdfDocument::readSiblings(PopplerIndexIter* iter, int depth, int& budget,
                                      std::vector<PdfOutlineItem>& into) const {
  do {
    if (budget <= 0) return;
    --budget;
    PdfOutlineItem item;
    std::unique_ptr<PopplerAction, ActionFree> action(poppler_index_iter_get_action(iter));
    if (action) {
      if (action->any.title && g_utf8_validate(action->any.title, -1, nullptr)) {
        item.label = std::string(action->any.title);
      }
      // poppler folds an item's own destination and its go-to action into one action.
      if (action->type == POPPLER_ACTION_GOTO_DEST) item.destination = resolve(action->goto_dest.dest);
    }
    if (depth < kMaxOutlineDepth) {
      IterPtr child(poppler_index_iter_get_child(iter));
      if (child) readSiblings(child.get(), depth + 1, budget, item.children);
    }
    into.push_back(std::move(item));
  } while (poppler_index_iter_next(iter));
}

std::optional<GreyImage> PopplerPdfDocument::renderPageGrey(std::int64_t index, int width,
                                                            int height, double scale) const {
  if (width < 1 || height < 1 || !std::isfinite(scale) || scale <= 0) return std::nullopt;
  auto page = pageAt(index);
  if (!page) return std::nullopt;
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_scale(cr.get(), scale, scale);
    poppler_page_render(page.get(), cr.get());
  }
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  if (!data || stride < width * 4) return std::nullopt;
  GreyImage image;
  image.width = width;
  image.height = height;
  image.stride = width;
  image.scale = scale;
  image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = row[x];
      const std::uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
      out[x] = static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
    }
  }
  return image;
}

}  // namespace

std::unique_ptr<PdfDocument> openPopplerDocument(const std::filesystem::path& file) {
  std::error_code failed;
  const auto absolute = std::filesystem::absolute(file, failed);
  if (failed) return nullptr;
  CharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
  if (!uri) return nullptr;
  GError* rawError = nullptr;
  DocumentPtr document(poppler_document_new_from_file(uri.get(), nullptr, &rawError));
  std::unique_ptr<GError, ErrorFree> error(rawError);
  if (document) return std::make_unique<PopplerPdfDocument>(std::move(document), absolute);
  if (error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED) {
    return std::make_unique<PopplerPdfDocument>(nullptr, absolute);
  }
  return nullptr;
}

}  // namespace sorvan
