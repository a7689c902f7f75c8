/*
 * Checks the path from a PDF's pages to recognised text: deciding whether the existing text is too
 * thin, choosing a bitmap size, joining recognised pieces into lines, and running recognisers over
 * the pages with progress, cancellation and worker threads. Fake documents and scripted
 * recognisers stand in for the real engine, so the expected text follows from a call number or an
 * image width. Tests with one recogniser can count its calls, while tests with several workers
 * carry the page number in the image, since calls are then spread over recognisers.
 */
#include "import/ocr_text_extractor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/errors.h"
#include "import/tests/fake_pdf_document.h"

namespace sorvan {
namespace {

using testing::FakePdfDocument;
using testing::ScriptedRecognizer;

// Deals the characters out to the pages in turn, so the total is exact and page lengths differ by
// at most one. Character 0 is a space at the start of the first page, so a count that trimmed
// pages would miss the limits in the table. pagesCount must not be 0 when there are characters.
std::vector<std::string> repeated(std::size_t pagesCount, std::size_t characters) {
  std::vector<std::string> pages(pagesCount);
  for (std::size_t i = 0; i < characters; ++i) pages[i % pagesCount] += (i % 7 == 0) ? " " : "x";
  return pages;
}

// The cases pin the minimum to the larger of 200 characters in all and 20 per page. Up to 10 pages
// the 200 holds; 50 pages need 50 * 20 = 1000 and 100 pages need 2000. Reaching the minimum
// exactly is enough.
TEST(OcrNeedsTextRecognition, Thresholds) {
  struct Case {
    std::size_t pages, characters;
    bool needed;
  } cases[] = {
      {1, 199, true}, {1, 200, false}, {10, 199, true}, {10, 200, false},
      {50, 999, true}, {50, 1000, false}, {100, 1999, true}, {100, 2000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ocr::needsTextRecognition(repeated(c.pages, c.characters), static_cast<std::int64_t>(c.pages)),
              c.needed)
        << c.pages << " pages, " << c.characters << " characters";
  }
  // Characters are grapheme clusters: "e" + combining accent counts once.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "e\u0301";
  EXPECT_FALSE(ocr::needsTextRecognition({accented}, 1));
  // The cluster is three bytes, one for "e" and two for the accent, so this removes exactly the
  // last one and leaves 199.
  EXPECT_TRUE(ocr::needsTextRecognition({accented.substr(0, accented.size() - 3)}, 1));
  // The page count is passed separately from the texts. Multiplying this one by 20 does not fit in
  // 64 bits, and 10,000 characters are above the fixed 200, so the answer stays true only if the
  // per-page minimum is worked out without overflow.
  EXPECT_TRUE(ocr::needsTextRecognition({std::string(10'000, 'x')}, std::numeric_limits<std::int64_t>::max()));
}

// The minimum is 40 characters over all pages after trimming. The third case has 46 characters but
// 20 + 19 = 39 once trimmed; the fourth reaches 20 + 20 because spaces between letters still
// count.
TEST(OcrHasEnoughText, TrimsEachPage) {
  EXPECT_FALSE(ocr::hasEnoughText({std::string(39, 'x')}));
  EXPECT_TRUE(ocr::hasEnoughText({std::string(40, 'x')}));
  EXPECT_FALSE(ocr::hasEnoughText({" \n" + std::string(20, 'x') + "\n ", "\t" + std::string(19, 'y') + "  "}));
  EXPECT_TRUE(ocr::hasEnoughText({std::string(20, 'x'), "a" + std::string(18, ' ') + "b"}));
  EXPECT_FALSE(ocr::hasEnoughText({}));
}

// Page sizes are in points, 72 to the inch, and are drawn at 200 pixels per inch: 612 * 200 / 72 =
// 1700. A width of 0.37 gives 1.03 pixels and is accepted, while 0.3 gives 0.83, less than one
// whole pixel, and is refused. In the last box both sides are finite but their product overflows a
// double.
TEST(OcrRasterSize, Table) {
  auto letter = ocr::pageRasterSize({612, 792});
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->width, 1700);
  EXPECT_EQ(letter->height, 2200);
  EXPECT_DOUBLE_EQ(letter->scale, 200.0 / 72.0);
  EXPECT_TRUE(ocr::pageRasterSize({0.37, 10}));  // one pixel wide
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (PdfPageBox box : {PdfPageBox{0, 792}, PdfPageBox{612, -1}, PdfPageBox{0.3, 10}, PdfPageBox{nan, 10},
                         PdfPageBox{10, inf}, PdfPageBox{1e300, 1e300}}) {
    EXPECT_FALSE(ocr::pageRasterSize(box)) << box.width << " x " << box.height;
  }
}

TEST(OcrRasterSize, LargePagesAreScaledDownToTheBudget) {
  // At full scale this page would be 40,000 pixels on a side, 1.6 billion in all. The lower bound
  // below makes sure the size is not cut much further than the budget asks.
  auto huge = ocr::pageRasterSize({14400, 14400});
  ASSERT_TRUE(huge);
  EXPECT_LE(static_cast<std::int64_t>(huge->width) * huge->height, ocr::kMaxPagePixels);
  EXPECT_GT(static_cast<std::int64_t>(huge->width) * huge->height, ocr::kMaxPagePixels * 9 / 10);
  // The scale has to be reduced together with the size, or the drawn page would not fill its
  // bitmap. One pixel of difference is left for rounding.
  EXPECT_NEAR(huge->scale * 14400, huge->width, 1.0);
  // Full scale would be 40,000 by 55 pixels. That is a smaller area than the letter page above, so
  // here the limit on a side applies, and the short side must not shrink to 0.
  auto strip = ocr::pageRasterSize({14400, 20});
  ASSERT_TRUE(strip);
  EXPECT_LE(strip->width, ocr::kMaxPageSide);
  EXPECT_GE(strip->height, 1);
}

TEST(OcrAssembleLines, Table) {
  using P = RecognizedPiece;
  // A piece holds its height on the page, larger being higher, then its distance from the left,
  // then its text. In the drifting case "c" at 0.49 is 0.010 below "a" and starts a new line,
  // though it is just 0.005 below "b". A piece whose height is NaN is dropped.
  struct Case {
    std::vector<P> pieces;
    std::string text;
  } cases[] = {
      {{}, ""},
      // Exactly 0.008 apart (both values exact in binary) share a line.
      {{{0.016, 0.5, "right"}, {0.008, 0.1, "left"}}, "left right"},
      {{{0.017, 0.5, "upper"}, {0.008, 0.1, "lower"}}, "upper\nlower"},
      // Drifting pieces are compared with the line's first piece.
      {{{0.5, 0.1, "a"}, {0.495, 0.2, "b"}, {0.49, 0.3, "c"}, {0.486, 0.4, "d"}}, "a b\nc d"},
      // Right to left on one line comes out left to right.
      {{{0.7, 0.9, "three"}, {0.7, 0.5, "two"}, {0.7, 0.1, "one"}, {0.2, 0.1, "below"}}, "one two three\nbelow"},
      // Lines go from the top of the page; equal places keep their order.
      {{{0.1, 0.1, "last"}, {0.9, 0.1, "first"}, {0.9, 0.1, "second"}}, "first second\nlast"},
      {{{std::nan(""), 0.1, "lost"}, {0.5, 0.1, "kept"}}, "kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(ocr::assembleLines(c.pieces), c.text);
}

// An exception while reading one page turns into empty text. A recogniser that cannot be created
// is handled differently: that error reaches the caller.
TEST(OcrRecognizeLines, FailureGivesEmptyText) {
  struct Failing : TextRecognizer {
    std::vector<RecognizedPiece> recognize(const GreyImage&) override { throw std::runtime_error("engine"); }
  } failing;
  EXPECT_EQ(ocr::recognizeLines(failing, GreyImage{}), "");
}

FakePdfDocument pagesDocument(int count) {
  FakePdfDocument doc;
  doc.texts.assign(static_cast<std::size_t>(count), std::string());
  return doc;
}

// The number in the text counts the calls made to one recogniser, starting at 0, and is not the
// page index. made is captured as a pointer, so the counter must outlive the factory.
TextRecognizerFactory pageNumbers(int* made = nullptr) {
  return [made] {
    if (made) ++*made;
    return std::make_unique<ScriptedRecognizer>([](int call) {
      return std::vector<RecognizedPiece>{{0.5, 0.1, "page " + std::to_string(call)}};
    });
  };
}

TEST(OcrRecognizeText, NoPagesNoProgress) {
  int calls = 0, made = 0;
  auto texts = ocr::recognizeText(pagesDocument(0), pageNumbers(&made),
                                  [&](std::int64_t, std::int64_t) { ++calls; }, {});
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(made, 0);
}

TEST(OcrRecognizeText, ProgressAfterEveryPageIncludingUnrenderedOnes) {
  auto doc = pagesDocument(3);
  // Copied before render is replaced, so the new function can fall back on the old one instead of
  // calling itself.
  auto blank = doc.render;
  doc.render = [blank](std::int64_t i) { return i == 1 ? std::nullopt : blank(i); };
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  int made = 0;
  auto texts = ocr::recognizeText(doc, pageNumbers(&made),
                                  [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
                                  {});
  // The page that could not be drawn never reaches the recogniser, so the third page is its second
  // call and reads "page 1".
  EXPECT_EQ(texts, (std::vector<std::string>{"page 0", "", "page 1"}));
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(made, 1);
}

TEST(OcrRecognizeText, CancelDuringPageTwoStopsBeforePageThree) {
  auto doc = pagesDocument(5);
  std::stop_source source;
  int recognised = 0;
  std::vector<std::int64_t> progress;
  TextRecognizerFactory factory = [&] {
    return std::make_unique<ScriptedRecognizer>([&](int call) {
      ++recognised;
      // Call 1 is the second page. It is still finished and reported, and the stop takes effect
      // before the next page begins.
      if (call == 1) source.request_stop();
      return std::vector<RecognizedPiece>{{0.5, 0.1, "text"}};
    });
  };
  EXPECT_THROW(ocr::recognizeText(doc, factory, [&](std::int64_t done, std::int64_t) { progress.push_back(done); },
                                  source.get_token()),
               Cancelled);
  EXPECT_EQ(recognised, 2);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2}));
}

TEST(OcrRecognizeText, RecogniserThatCannotStartPassesItsErrorOn) {
  auto doc = pagesDocument(2);
  // The return type must be spelled out: a lambda that only throws would return void and not fit
  // the factory type.
  TextRecognizerFactory unavailable = []() -> std::unique_ptr<TextRecognizer> {
    throw UserFacingError("The recogniser is missing.");
  };
  EXPECT_THROW(ocr::recognizeText(doc, unavailable, {}, {}), UserFacingError);
}

// Reads the page number that the fake document below draws as the image width.
class PageNumberReader : public TextRecognizer {
 public:
  explicit PageNumberReader(std::function<void(int)> onPage) : onPage_(std::move(onPage)) {}
  std::vector<RecognizedPiece> recognize(const GreyImage& image) override {
    // Undoes the width chosen in numberedPages: page 3 is 13 pixels wide and reads "page 3"
    // whichever worker gets it. onPage_ runs on the recognising thread, so callbacks that share
    // data have to lock or use atomics.
    onPage_(image.width - 10);
    return {{0.5, 0.1, "page " + std::to_string(image.width - 10)}};
  }

 private:
  std::function<void(int)> onPage_;
};

FakePdfDocument numberedPages(int count) {
  FakePdfDocument doc = pagesDocument(count);
  doc.render = [](std::int64_t i) {
    // The added 10 keeps page 0 from having an empty image.
    const int width = 10 + static_cast<int>(i);
    return GreyImage{width, 10, width, 200.0 / 72.0, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * 10, 255)};
  };
  return doc;
}

TEST(OcrRecognizeText, WorkersGiveTheTextsInPageOrder) {
  // 64 is more than the 9 pages and tests the cap on workers.
  for (unsigned threads : {1u, 2u, 4u, 64u}) {
    SCOPED_TRACE(threads);
    std::mutex mutex;
    std::set<std::thread::id> recognisingThreads;
    std::atomic<int> made{0};
    TextRecognizerFactory factory = [&] {
      ++made;
      return std::make_unique<PageNumberReader>([&](int) {
        // Workers may call this at the same time, and inserting into a std::set is not
        // thread-safe.
        std::lock_guard lock(mutex);
        recognisingThreads.insert(std::this_thread::get_id());
      });
    };
    std::vector<std::int64_t> progress;
    const auto texts = ocr::recognizeText(
        numberedPages(9), factory, [&](std::int64_t done, std::int64_t total) {
          EXPECT_EQ(total, 9);
          // There is no lock here, so the test relies on progress calls not overlapping. The
          // counts must also rise from 1 to 9, whatever order the pages finish in.
          progress.push_back(done);
        },
        {}, threads);
    std::vector<std::string> expected;
    for (int i = 0; i < 9; ++i) expected.push_back("page " + std::to_string(i));
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // One engine per worker at most, never more workers than pages.
    EXPECT_LE(made.load(), static_cast<int>(std::min(threads, 9u)));
    EXPECT_LE(recognisingThreads.size(), std::min(threads, 9u));
    // A single worker means no extra thread: recognition runs on the caller's own.
    if (threads == 1) {
      EXPECT_EQ(*recognisingThreads.begin(), std::this_thread::get_id());
    }
  }
}

TEST(OcrRecognizeText, WorkersStopBetweenPagesWhenCancelledOrFailing) {
  std::stop_source source;
  std::atomic<int> recognised{0};
  TextRecognizerFactory stopping = [&] {
    return std::make_unique<PageNumberReader>([&](int) {
      // The atomic increment gives the value 3 to exactly one worker. With 40 pages, a missed stop
      // would go far past the bound below.
      if (++recognised == 3) source.request_stop();
    });
  };
  EXPECT_THROW(ocr::recognizeText(numberedPages(40), stopping, {}, source.get_token(), 4), Cancelled);
  // After the stop the other three workers finish at most the page they hold.
  EXPECT_LE(recognised.load(), 3 + 3);
  std::atomic<int> attempts{0};
  TextRecognizerFactory unavailable = [&]() -> std::unique_ptr<TextRecognizer> {
    ++attempts;
    throw UserFacingError("The recogniser is missing.");
  };
  EXPECT_THROW(ocr::recognizeText(numberedPages(40), unavailable, {}, {}, 4), UserFacingError);
  // Each of the four workers may try the factory once, but none may retry it for its next page.
  EXPECT_LE(attempts.load(), 4);
}

}  // namespace
}  // namespace sorvan
