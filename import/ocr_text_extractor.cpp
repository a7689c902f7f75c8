/*
 * Decides whether a PDF needs text recognition, renders its pages to grey rasters and turns the
 * recognised pieces into page texts. recognizeText drives the work: each worker takes the next
 * page index, renders the page with renderPage under the document lock, and passes the raster to
 * recognizeLines, which orders the pieces with assembleLines. Recognition itself runs outside both
 * locks, which is what lets workers run side by side. The first error or a stop request ends the
 * workers before their next page, and the outcome is settled after they have all ended.
 */
#include "import/ocr_text_extractor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/text.h"

namespace sorvan::ocr {

namespace {

constexpr double kPixelsPerPoint = kRenderDPI / 72.0;
// A fraction of the image height: on a raster 2200 pixels high, centres up to about 17 pixels
// apart share a line.
constexpr double kLineTolerance = 0.008;
constexpr std::int64_t kMinimumRecognisedCharacters = 40;
// Bounds the up-front reservation of the result; the list still grows past it.
constexpr std::int64_t kMaxReservedPages = 10'000;

// Truncates towards zero; absent when the value is not finite or is outside
// the range of a raster side.
std::optional<int> truncatedSide(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double truncated = std::trunc(value);
  if (truncated < 1 || truncated > static_cast<double>(kMaxPageSide)) return std::nullopt;
  return static_cast<int>(truncated);
}

}  // namespace

bool needsTextRecognition(const std::vector<std::string>& pageTexts, std::int64_t pageCount) {
  std::int64_t threshold = 200;
  // Keeps 20 * pageCount below from overflowing. For ordinary counts, 5 pages need 200 characters
  // and 30 pages need 600.
  if (pageCount > std::numeric_limits<std::int64_t>::max() / 20) return true;
  threshold = std::max<std::int64_t>(threshold, 20 * pageCount);
  std::int64_t total = 0;
  for (const auto& page : pageTexts) {
    total += static_cast<std::int64_t>(text::graphemeCount(page));
    if (total >= threshold) return false;
  }
  return total < threshold;
}

bool hasEnoughText(const std::vector<std::string>& pageTexts) {
  std::int64_t total = 0;
  for (const auto& page : pageTexts) {
    total += static_cast<std::int64_t>(text::graphemeCount(text::trimmed(page)));
    if (total >= kMinimumRecognisedCharacters) return true;
  }
  return false;
}

// A box of 612 x 792 points comes to about 1700 x 2200 pixels. The returned scale includes any
// shrinking, so the renderer must use it together with the returned sides.
std::optional<PageRasterSize> pageRasterSize(const PdfPageBox& box) {
  const double width = box.width * kPixelsPerPoint;
  const double height = box.height * kPixelsPerPoint;
  if (!std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
  if (std::trunc(width) < 1 || std::trunc(height) < 1) return std::nullopt;
  // A side that does not fit a signed 64-bit integer gives no image at all.
  constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
  if (std::trunc(width) >= kInt64Limit || std::trunc(height) >= kInt64Limit) return std::nullopt;
  // Scale an oversized page down to the pixel budget and the side limit.
  const double maxSide = static_cast<double>(kMaxPageSide);
  double shrink = std::min({1.0, maxSide / width, maxSide / height});
  const double pixels = (width * shrink) * (height * shrink);
  if (pixels > static_cast<double>(kMaxPagePixels)) {
    // The square root is taken because both sides shrink. A page of 20000 x 20000 pixels is 400
    // million; sqrt(30 / 400) is about 0.274, which gives sides of about 5477.
    shrink *= std::sqrt(static_cast<double>(kMaxPagePixels) / pixels);
  }
  const auto w = truncatedSide(width * shrink);
  const auto h = truncatedSide(height * shrink);
  // A long, thin page can lose its short side here: at 1 x 64000 pixels the side limit halves
  // both, and a width of 0.5 truncates to 0.
  if (!w || !h) return std::nullopt;
  return PageRasterSize{*w, *h, kPixelsPerPoint * shrink};
}

std::optional<GreyImage> renderPage(const PdfDocument& document, std::int64_t index) {
  const auto box = document.pageBox(index);
  if (!box) return std::nullopt;
  const auto size = pageRasterSize(*box);
  if (!size) return std::nullopt;
  return document.renderPageGrey(index, size->width, size->height, size->scale);
}

std::string assembleLines(std::vector<RecognizedPiece> pieces) {
  // A piece without a finite position cannot be ordered; it is dropped.
  std::erase_if(pieces, [](const RecognizedPiece& p) {
    return !std::isfinite(p.midY) || !std::isfinite(p.minX);
  });
  // The sort needs the filter above, since a NaN would break the ordering it relies on. Being
  // stable, it keeps pieces of equal height in the recogniser's order.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const RecognizedPiece& a, const RecognizedPiece& b) { return a.midY > b.midY; });
  std::vector<std::vector<RecognizedPiece>> lines;
  for (auto& piece : pieces) {
    // Compared with the line's first piece, not its latest, so a line cannot drift downwards step
    // by step: after 0.500 and 0.495, a piece at 0.490 is 0.010 from the first and starts a new
    // line.
    if (!lines.empty() && std::abs(lines.back().front().midY - piece.midY) <= kLineTolerance) {
      lines.back().push_back(std::move(piece));
    } else {
      lines.push_back({std::move(piece)});
    }
  }
  std::string result;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    auto& line = lines[n];
    std::stable_sort(line.begin(), line.end(),
                     [](const RecognizedPiece& a, const RecognizedPiece& b) { return a.minX < b.minX; });
    if (n > 0) result += '\n';
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) result += ' ';
      result += line[i].text;
    }
  }
  return result;
}

std::string recognizeLines(TextRecognizer& recognizer, const GreyImage& image) {
  std::vector<RecognizedPiece> pieces;
  try {
    pieces = recognizer.recognize(image);
  } catch (const std::exception&) {
    return {};  // A page that cannot be recognised contributes no text.
  }
  return assembleLines(std::move(pieces));
}

std::vector<std::string> recognizeText(const PdfDocument& document,
                                       const TextRecognizerFactory& makeRecognizer,
                                       const OCRProgress& progress, std::stop_token stop, unsigned threads) {
  const std::int64_t count = document.pageCount();
  if (count <= 0) return {};
  std::vector<std::string> texts(static_cast<std::size_t>(std::min(count, kMaxReservedPages)));
  // A thread count of 0 becomes 1, and no more workers start than there are pages.
  const auto workers = static_cast<unsigned>(std::clamp<std::int64_t>(threads, 1, count));

  std::mutex documentMutex;  // the document is used by one thread at a time
  std::mutex resultMutex;    // texts beyond the reservation, progress, the first error
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  std::int64_t done = 0;
  std::exception_ptr error;

  const auto work = [&] {
    std::unique_ptr<TextRecognizer> recognizer;
    try {
      for (;;) {
        if (stop.stop_requested() || failed) return;
        // The atomic increment hands each index to one worker. Pages may finish in a different
        // order, so results are stored by index.
        const std::int64_t i = next++;
        if (i >= count) return;
        std::optional<GreyImage> image;
        {
          std::lock_guard lock(documentMutex);
          image = renderPage(document, i);
        }
        std::string pageText;
        if (image) {
          // Called without a lock, so the factory may run on several workers at once. A worker
          // that renders no page makes no recogniser.
          if (!recognizer) recognizer = makeRecognizer();
          pageText = recognizeLines(*recognizer, *image);
        }
        // Frees the raster before waiting for the result lock, so a waiting worker does not hold
        // on to it.
        image.reset();
        std::lock_guard lock(resultMutex);
        if (static_cast<std::size_t>(i) >= texts.size()) texts.resize(static_cast<std::size_t>(i) + 1);
        texts[static_cast<std::size_t>(i)] = std::move(pageText);
        ++done;
        // Under the lock: calls never overlap and their counts only grow.
        if (progress) progress(done, count);
      }
    } catch (...) {
      // If `progress` threw, unwinding has already released the lock taken in the try block, so
      // locking again cannot deadlock. Later errors are dropped in favour of the first.
      std::lock_guard lock(resultMutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };

  if (workers == 1) {
    work();
  } else {
    // The threads join when the pool leaves this scope, so `error` and `done` are read below
    // without a lock.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
  }
  if (error) std::rethrow_exception(error);
  // With no error, a shortfall means a stop was seen. A stop requested after the last page
  // finished does not discard the result.
  if (done < count) throwIfCancelled(stop);
  texts.resize(static_cast<std::size_t>(count));
  return texts;
}

}  // namespace sorvan::ocr
