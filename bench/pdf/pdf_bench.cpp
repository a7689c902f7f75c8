// Pages per second of the PDF reader: text-layer extraction of two real books
// and text recognition of a scanned one.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "import/pdf_reader.h"
#include "import/poppler_pdf_document.h"
#include "import/tesseract_recognizer.h"

namespace {

std::filesystem::path corpus(const char* name) {
  return std::filesystem::path(SORVAN_TEST_DATA_DIR) / "corpora" / name;
}

void extractText(benchmark::State& state, const char* name) {
  const auto file = corpus(name);
  const std::int64_t pageCount = sorvan::openPopplerDocument(file)->pageCount();
  std::int64_t pages = 0;
  for (auto _ : state) {
    sorvan::PdfReader reader(false, {});
    benchmark::DoNotOptimize(reader.extractDocument(file));
    pages += pageCount;
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

void recognise(benchmark::State& state) {
  const auto file = corpus("27_pdf-scanned-jpeg_debian-history-p7-12.pdf");
  std::int64_t pages = 0;
  for (auto _ : state) {
    auto doc = sorvan::openPopplerDocument(file);
    auto texts = sorvan::ocr::recognizeText(*doc, sorvan::makeTesseractRecognizer, {}, {});
    pages += static_cast<std::int64_t>(texts.size());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(extractText, outline_book_23, "23_pdf-outline_debian-history-en.pdf")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extractText, size_headings_25, "25_pdf-nooutline-sizeheadings_fhs-3.0.pdf")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(recognise)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
