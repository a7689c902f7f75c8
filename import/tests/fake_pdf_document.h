// An in-memory PdfDocument for tests of the reader and recognition logic.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "import/ocr_text_extractor.h"
#include "import/pdf_document.h"

namespace sorvan::testing {

// A page text made of lines, each set in one size, joined by "\n".
inline PdfAttributedText sizedLines(const std::vector<std::pair<double, std::string>>& lines) {
  PdfAttributedText page;
  for (const auto& [size, line] : lines) {
    if (!page.text.empty()) page.text += '\n';
    std::size_t start = 0;
    for (char c : page.text) start += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    page.text += line;
    std::size_t length = 0;
    for (char c : line) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    page.runs.push_back({start, length, size});
  }
  return page;
}

class FakePdfDocument : public PdfDocument {
 public:
  bool locked = false;
  std::vector<std::optional<std::string>> texts;  // one per page
  std::vector<std::optional<PdfAttributedText>> attributed;
  std::optional<std::string> title, author;
  std::optional<PdfOutlineItem> outline;
  // Renders a page; by default every page is a blank 10 x 10 image.
  std::function<std::optional<GreyImage>(std::int64_t)> render = [](std::int64_t) {
    return GreyImage{10, 10, 10, 200.0 / 72.0, std::vector<std::uint8_t>(100, 255)};
  };
  mutable int outlineCalls = 0, attributedCalls = 0;

  bool isLocked() const override { return locked; }
  std::int64_t pageCount() const override { return static_cast<std::int64_t>(texts.size()); }
  std::optional<std::string> pageText(std::int64_t i) const override {
    textsRead.push_back(i);
    return i >= 0 && i < pageCount() ? texts[static_cast<std::size_t>(i)] : std::nullopt;
  }
  std::optional<PdfAttributedText> pageAttributedText(std::int64_t i) const override {
    ++attributedCalls;
    if (i < 0 || i >= static_cast<std::int64_t>(attributed.size())) return std::nullopt;
    return attributed[static_cast<std::size_t>(i)];
  }
  std::optional<std::string> infoTitle() const override { return title; }
  std::optional<std::string> infoAuthor() const override { return author; }
  std::optional<PdfOutlineItem> outlineRoot() const override {
    ++outlineCalls;
    return outline;
  }
  std::optional<PdfPageBox> pageBox(std::int64_t i) const override {
    if (i < 0 || i >= pageCount()) return std::nullopt;
    return PdfPageBox{612, 792};
  }
  std::optional<GreyImage> renderPageGrey(std::int64_t i, int, int, double) const override {
    return render(i);
  }
  // Characters each page's content draws (none when the list is shorter), and
  // the page whose measuring runs out of time or is cancelled.
  std::vector<std::int64_t> glyphs;
  std::optional<std::pair<std::int64_t, PdfPageWork::Stop>> stopOn;
  mutable std::vector<std::int64_t> measured, textsRead;
  PdfPageWork measurePage(std::int64_t i, std::int64_t maxGlyphs, std::chrono::steady_clock::time_point,
                          std::stop_token) const override {
    measured.push_back(i);
    if (stopOn && stopOn->first == i) return PdfPageWork{0, stopOn->second};
    const std::int64_t drawn = i < static_cast<std::int64_t>(glyphs.size()) ? glyphs[static_cast<std::size_t>(i)] : 0;
    if (drawn > maxGlyphs) return PdfPageWork{maxGlyphs + 1, PdfPageWork::Stop::glyphs};
    return PdfPageWork{drawn, PdfPageWork::Stop::none};
  }
};

// A recogniser that answers from a script, one call per image.
class ScriptedRecognizer : public TextRecognizer {
 public:
  explicit ScriptedRecognizer(std::function<std::vector<RecognizedPiece>(int call)> script)
      : script_(std::move(script)) {}
  std::vector<RecognizedPiece> recognize(const GreyImage&) override { return script_(calls_++); }

 private:
  std::function<std::vector<RecognizedPiece>(int)> script_;
  int calls_ = 0;
};

// An outline item leading to a page.
inline PdfOutlineItem outlineItem(std::string label, std::optional<std::int64_t> page,
                                  std::vector<PdfOutlineItem> children = {}) {
  PdfOutlineItem item;
  item.label = std::move(label);
  if (page) item.destination = PdfDestination{*page};
  item.children = std::move(children);
  return item;
}

inline PdfOutlineItem outlineRootOf(std::vector<PdfOutlineItem> children) {
  PdfOutlineItem root;
  root.children = std::move(children);
  return root;
}

}  // namespace sorvan::testing
