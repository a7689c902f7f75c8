// Pages per second of the PDF reader: text-layer extraction of two real books
// and text recognition of a scanned one on 1, 2 and 8 workers; and the time and peak memory of
// refusing a page whose 64 MB content stream draws one line over and over
// (run it alone, --benchmark_filter=contentBomb, for its own peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/import_error.h"
#include "import/pdf_reader.h"
#include "import/poppler_pdf_document.h"
#include "import/tesseract_recognizer.h"
#include "import/tests/test_pdf_writer.h"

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
    auto texts = sorvan::ocr::recognizeText(*doc, sorvan::makeTesseractRecognizer, {}, {},
                                            static_cast<unsigned>(state.range(0)));
    pages += static_cast<std::int64_t>(texts.size());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

// A one-page PDF whose content draws a 48-character line 64 MB over; written
// once to the temporary folder and removed after the benchmark (without compression: deflated, the same
// stream is a file of a few hundred kilobytes, read the same way).
const std::filesystem::path& contentBombFile() {
  static const std::filesystem::path file = [] {
    const auto path = std::filesystem::temp_directory_path() / "sorvan-pdf-bench-content-bomb.pdf";
    // Written by a child process, so that the writer's memory is not in this
    // process's peak.
    const pid_t child = fork();
    if (child != 0) {
      int status = 0;
      waitpid(child, &status, 0);
      return path;
    }
    sorvan::testing::PdfLayout layout;
    layout.pages.emplace_back();
    const std::string line = "BT /F1 12 Tf 72 700 Td (Sixty characters of text, drawn again and again.) Tj ET\n";
    std::string& ops = layout.pages[0].extraOperators;
    ops.reserve(64u << 20);
    while (ops.size() + line.size() <= (64u << 20)) ops += line;
    std::ofstream(path, std::ios::binary) << sorvan::testing::writePdf(layout);
    _exit(0);
  }();
  return file;
}

void contentBomb(benchmark::State& state) {
  const auto& file = contentBombFile();
  for (auto _ : state) {
    sorvan::PdfReader reader(true, {});
    try {
      benchmark::DoNotOptimize(reader.extractDocument(file));
      state.SkipWithError("the content bomb was read");
    } catch (const sorvan::ImportError&) {
    }
  }
  std::filesystem::remove(file);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK_CAPTURE(extractText, outline_book_23, "23_pdf-outline_debian-history-en.pdf")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extractText, size_headings_25, "25_pdf-nooutline-sizeheadings_fhs-3.0.pdf")
    ->Unit(benchmark::kMillisecond);
// The argument is the number of recognition workers.
BENCHMARK(recognise)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(contentBomb)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
