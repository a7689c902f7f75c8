#include "import/tesseract_recognizer.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <cmath>
#include <stdexcept>

#include "core/text.h"

namespace sorvan {

namespace {

// Tesseract may be built with OpenMP, which splits every step of its line
// recogniser over a few spinning threads; beside the other work of the
// application (summarising on every core) that makes recognition many times
// slower. Pages are recognised one at a time on one worker thread, so that
// thread allows no active parallel region (an OpenMP setting of the calling
// thread). Looked up at run time: the engine is not always built with OpenMP.
void useOneRecognitionThread() {
  using SetLevels = void (*)(int);
  if (auto set = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) set(0);
}

class TesseractRecognizer : public TextRecognizer {
 public:
  TesseractRecognizer() {
    api_.SetVariable("debug_file", "/dev/null");
    if (api_.Init(nullptr, "eng") != 0) throw TextRecognitionUnavailable();
    // Whole pages: let the engine find columns and blocks itself.
    api_.SetPageSegMode(tesseract::PSM_AUTO);
  }
  ~TesseractRecognizer() override { api_.End(); }

  std::vector<RecognizedPiece> recognize(const GreyImage& image) override {
    checkImage(image);
    useOneRecognitionThread();
    api_.SetImage(image.pixels.data(), image.width, image.height, 1, image.stride);
    api_.SetSourceResolution(resolution(image));
    if (api_.Recognize(nullptr) != 0) {
      api_.Clear();
      throw std::runtime_error("text recognition failed on a page image");
    }
    auto pieces = readLines(image);
    api_.Clear();
    return pieces;
  }

 private:
  static void checkImage(const GreyImage& image) {
    const auto needed = static_cast<std::int64_t>(image.stride) * image.height;
    if (image.width < 1 || image.height < 1 || image.stride < image.width ||
        static_cast<std::int64_t>(image.pixels.size()) < needed) {
      throw std::runtime_error("page image has an impossible size");
    }
  }

  static int resolution(const GreyImage& image) {
    const double dpi = image.scale * 72.0;
    if (!std::isfinite(dpi) || dpi < 1 || dpi > 2400) return 200;
    return static_cast<int>(std::lround(dpi));
  }

  std::vector<RecognizedPiece> readLines(const GreyImage& image) {
    std::vector<RecognizedPiece> pieces;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (!it) return pieces;
    const auto level = tesseract::RIL_TEXTLINE;
    const double width = image.width;
    const double height = image.height;
    do {
      if (it->Empty(level)) continue;
      std::unique_ptr<char[]> raw(it->GetUTF8Text(level));
      if (!raw) continue;
      if (!text::isValidUTF8(raw.get())) continue;
      std::string line = text::trimmed(raw.get());
      if (line.empty()) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
      // Tesseract measures from the top left in pixels; pieces are normalised
      // and measured from the bottom left.
      const double midY = 1.0 - ((static_cast<double>(top) + bottom) / 2.0) / height;
      const double minX = left / width;
      pieces.push_back({midY, minX, std::move(line)});
    } while (it->Next(level));
    return pieces;
  }

  tesseract::TessBaseAPI api_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer() {
  return std::make_unique<TesseractRecognizer>();
}

}  // namespace sorvan
