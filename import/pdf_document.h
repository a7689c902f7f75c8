// The operations the PDF reader and text recognition need of an open PDF
// document, as plain values, so that the chapter and recognition logic runs
// on fakes in tests and on poppler (poppler_pdf_document.h) in the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <optional>
#include <string>
#include <vector>

namespace sorvan {

// Page index of a destination whose page is not part of the document.
inline constexpr std::int64_t kPageNotFound = std::numeric_limits<std::int64_t>::max();

// Where an outline item leads. A destination may name no page at all; one that
// names a page outside the document carries kPageNotFound.
struct PdfDestination {
  std::optional<std::int64_t> pageIndex;  // zero-based
};

// One node of the outline tree. The root carries no label and no destination.
struct PdfOutlineItem {
  std::optional<std::string> label;
  // The item's own destination.
  std::optional<PdfDestination> destination;
  // The destination of the item's go-to action, when its action is one.
  std::optional<PdfDestination> goToActionDestination;
  std::vector<PdfOutlineItem> children;
};

// A run of one font over a range of a page text, in UTF-16 code units.
struct PdfFontRun {
  std::size_t start16 = 0;
  std::size_t length16 = 0;
  // Point size of the run's font; absent when the run has no font.
  std::optional<double> pointSize;
};

// A page text together with its font runs. Ranges outside the text are
// clipped by the reader; runs need not cover the whole text.
struct PdfAttributedText {
  std::string text;
  std::vector<PdfFontRun> runs;
};

// Size of a page in points, rotation applied.
struct PdfPageBox {
  double width = 0;
  double height = 0;
};

// An 8-bit grey raster, one byte per pixel, rows `stride` bytes apart.
struct GreyImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  // Pixels per point the page was drawn at (200 dpi is 200/72).
  double scale = 0;
  std::vector<std::uint8_t> pixels;
};

// How far the interpretation of one page's content went when it was measured.
struct PdfPageWork {
  // Characters the content drew, each time it drew them (a character drawn
  // twice counts twice), and those of the replacement text (ActualText) of
  // marked content; the work the text layer of the page costs.
  std::int64_t glyphs = 0;
  enum class Stop {
    none,       // the whole content was interpreted
    glyphs,     // more than the allowed characters were drawn
    time,       // the deadline passed
    cancelled,  // a stop was requested
  };
  Stop stoppedBy = Stop::none;
};

// An open PDF document. Thread contract: one thread at a time; the document
// is owned by one import and dropped at its end. None of the operations
// throws for a damaged page: they report "nothing" instead.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;

  // True when the document needs a password before it can be read.
  virtual bool isLocked() const = 0;
  virtual std::int64_t pageCount() const = 0;
  // The plain text layer of a page; absent when the page or its text is.
  virtual std::optional<std::string> pageText(std::int64_t index) const = 0;
  // The page text with its font runs; absent when the page or its text is.
  virtual std::optional<PdfAttributedText> pageAttributedText(std::int64_t index) const = 0;
  // The document information's title and author, when present as text.
  virtual std::optional<std::string> infoTitle() const = 0;
  virtual std::optional<std::string> infoAuthor() const = 0;
  // The outline tree, absent when the document has none.
  virtual std::optional<PdfOutlineItem> outlineRoot() const = 0;
  // The page's box in points; absent when there is no such page.
  virtual std::optional<PdfPageBox> pageBox(std::int64_t index) const = 0;
  // Draws the page on a white `width` x `height` grey raster, scaled by
  // `scale` pixels per point; absent when the page or the raster cannot be had.
  virtual std::optional<GreyImage> renderPageGrey(std::int64_t index, int width, int height,
                                                  double scale) const = 0;
  // Interprets the content of a page without keeping anything, counting the
  // characters it draws, and stops as soon as more than `maxGlyphs` are drawn,
  // `deadline` passes or `stop` is requested. A missing page, or a document
  // that has no content to interpret (a fake), reports no work.
  virtual PdfPageWork measurePage(std::int64_t /*index*/, std::int64_t /*maxGlyphs*/,
                                  std::chrono::steady_clock::time_point /*deadline*/,
                                  std::stop_token /*stop*/) const {
    return {};
  }
};

}  // namespace sorvan
