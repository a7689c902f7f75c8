// Text recognition of scanned PDF pages: when a text layer is too thin, how
// pages are rendered and recognised, and how recognised pieces become lines
// in reading order. The functions keep no state and may be called from any
// thread; recognizeText works on the caller's thread and, when asked, on
// workers of its own that end before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "import/pdf_document.h"

namespace sorvan {

// One recognised piece of text with its position in normalised image
// coordinates (0 to 1, origin at the lower left, y growing upwards).
struct RecognizedPiece {
  double midY = 0;
  double minX = 0;
  std::string text;
};

// Recognises the text of one grey page image. Thread contract: one thread at
// a time; a recogniser is made for one recognition run. recognize() throws
// any std::exception when recognition fails.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  virtual std::vector<RecognizedPiece> recognize(const GreyImage& image) = 0;
};

// Makes the recogniser of one recognition run; may throw a UserFacingError
// when the engine is not available.
using TextRecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;

// Called after each page with (completed pages, total pages), on the
// recognising thread (one call at a time); must not block.
using OCRProgress = std::function<void(std::int64_t, std::int64_t)>;

// Pixel size of a page raster and the scale (pixels per point) that gives it.
struct PageRasterSize {
  int width = 0;
  int height = 0;
  double scale = 0;
};

namespace ocr {

// Resolution pages are rendered at, in dots per inch.
inline constexpr double kRenderDPI = 200;
// Largest raster made for one page; larger pages are scaled down to fit.
inline constexpr std::int64_t kMaxPagePixels = 30'000'000;
// Largest side of a page raster, in pixels.
inline constexpr std::int64_t kMaxPageSide = 32'000;

// True when the page texts hold fewer than max(200, 20 x pageCount) characters.
bool needsTextRecognition(const std::vector<std::string>& pageTexts, std::int64_t pageCount);

// True when the page texts, each trimmed at both ends, hold at least 40 characters.
bool hasEnoughText(const std::vector<std::string>& pageTexts);

// Raster size of a page at 200 dpi (each side truncated); absent when a side
// is not positive or not finite. A page over the pixel budget is scaled down
// to fit it rather than refused.
std::optional<PageRasterSize> pageRasterSize(const PdfPageBox& box);

// The grey raster of one page, or absent when the page cannot be rendered.
std::optional<GreyImage> renderPage(const PdfDocument& document, std::int64_t index);

// Puts pieces in reading order: lines from the top, each line from the left,
// pieces joined by " " and lines by "\n".
std::string assembleLines(std::vector<RecognizedPiece> pieces);

// The recognised text of one page image; empty when recognition fails.
std::string recognizeLines(TextRecognizer& recognizer, const GreyImage& image);

// Recognises every page, on `threads` workers (at most one per page; 1 works
// on the caller's thread), each with its own recogniser, made at the first
// page it renders; pages are rendered one at a time and recognised side by
// side, and the texts come back in page order. Checks `stop` before each page
// and throws Cancelled once the workers have stopped (pages done so far are
// dropped); calls `progress` with the number of finished pages after each
// page, one call at a time, from the worker that finished it. Any other
// failure of a page leaves that page's text empty. What `makeRecognizer`
// throws stops the workers and is passed on.
std::vector<std::string> recognizeText(const PdfDocument& document,
                                       const TextRecognizerFactory& makeRecognizer,
                                       const OCRProgress& progress, std::stop_token stop,
                                       unsigned threads = 1);

}  // namespace ocr
}  // namespace sorvan
