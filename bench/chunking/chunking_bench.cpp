// Chunks a whole novel (the plain text of The War of the Worlds, or a
// generated 400,000-character text when the corpus is missing) and reports
// chunks per second and bytes per second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/novel_text.h"
#include "summarize/chunking_engine.h"

namespace {

using namespace sorvan;

using bench::novelText;

// Paragraphs at blank lines, forty to a chapter; token counts estimated from
// the length as the tokenizer would roughly count them.
struct Book {
  std::vector<Chapter> chapters;
  std::vector<std::vector<std::int64_t>> counts;
  std::size_t bytes = 0;
};

Book makeBook(bool oneParagraphPerChapter) {
  std::string text = novelText();
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) paragraphs.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  Book book;
  book.bytes = text.size();
  for (std::size_t i = 0; i < paragraphs.size(); i += 40) {
    Chapter chapter;
    chapter.title = "Chapter " + std::to_string(i / 40 + 1);
    std::vector<std::int64_t> counts;
    for (std::size_t j = i; j < std::min(paragraphs.size(), i + 40); ++j) {
      if (oneParagraphPerChapter && !chapter.paragraphs.empty()) {
        chapter.paragraphs.back() += " " + paragraphs[j];
        counts.back() += TokenEstimator::estimate(paragraphs[j]);
      } else {
        chapter.paragraphs.push_back(paragraphs[j]);
        counts.push_back(TokenEstimator::estimate(paragraphs[j]));
      }
    }
    book.chapters.push_back(std::move(chapter));
    book.counts.push_back(std::move(counts));
  }
  return book;
}

void chunkNovel(benchmark::State& state, bool oneParagraphPerChapter) {
  Book book = makeBook(oneParagraphPerChapter);
  std::int64_t budget = state.range(0);
  std::size_t chunks = 0;
  for (auto _ : state) {
    std::vector<TextChunk> result = ChunkingEngine::chunks(book.chapters, book.counts, budget, 150);
    chunks += result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(book.bytes * state.iterations()));
}

void BM_ChunkNovelByParagraph(benchmark::State& state) { chunkNovel(state, false); }
void BM_ChunkNovelSplittingParagraphs(benchmark::State& state) { chunkNovel(state, true); }

BENCHMARK(BM_ChunkNovelByParagraph)->Arg(384)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkNovelSplittingParagraphs)->Arg(384)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
