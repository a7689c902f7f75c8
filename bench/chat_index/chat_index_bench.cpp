// Builds the passage index and the book chat engine of a whole novel (The War
// of the Worlds, EPUB, through the importer) and times building, BM25 search,
// passage retrieval and prompt assembly.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "chat/chat_engine.h"
#include "chat/chat_reply.h"
#include "import/document_importer.h"

namespace {

using namespace sorvan;

// Imported on the first call and kept for the life of the process, so the benchmarks share one
// document.
const ImportedDocument& novel() {
  static const ImportedDocument document = importDocument(
      std::filesystem::path(SORVAN_TEST_DATA_DIR) / "corpora" / "01_epub2-ncx_war-of-the-worlds.epub", false, {});
  return document;
}

// Counts paragraph text only; the index benchmark uses the sum as its throughput base.
std::int64_t bytesOf(const ImportedDocument& document) {
  std::int64_t bytes = 0;
  for (const auto& chapter : document.chapters) {
    for (const auto& paragraph : chapter.paragraphs) bytes += static_cast<std::int64_t>(paragraph.size());
  }
  return bytes;
}

// The reply limit is derived from the context size, so both change together between the runs. Only
// the synopsis of the summary is filled in.
BookChatEngine engineFor(std::int64_t context) {
  SummaryDocument summary;
  summary.synopsis = "Martians land in Surrey and overrun southern England.";
  return BookChatEngine(novel(), summary, context, ChatReply::maxTokens(context), {});
}

// The full text is joined before the loop, so only tokenizing is timed.
void BM_TokenizeNovel(benchmark::State& state) {
  const std::string text = novel().fullText();
  for (auto _ : state) benchmark::DoNotOptimize(BM25Index::tokenize(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TokenizeNovel)->Unit(benchmark::kMillisecond);

void BM_BuildPassageIndex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PassageIndex(novel(), 130));
  state.SetBytesProcessed(state.iterations() * bytesOf(novel()));
  // Builds the index once more, after the timed loop, just to report its passage count.
  state.counters["passages"] = static_cast<double>(PassageIndex(novel(), 130).passages().size());
}
BENCHMARK(BM_BuildPassageIndex)->Unit(benchmark::kMillisecond);

// The argument is the context size in tokens: 4096 in one run, 32768 in the other.
void BM_BuildEngine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engineFor(state.range(0)));
}
BENCHMARK(BM_BuildEngine)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);

// The index is built outside the loop, so its cost stays out of the search time.
void BM_SearchBM25(benchmark::State& state) {
  const PassageIndex index(novel(), 130);
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.index().search("What did the Martians do with the Heat-Ray at Horsell Common?", 21));
  }
}
BENCHMARK(BM_SearchBM25)->Unit(benchmark::kMicrosecond);

// One engine serves all iterations; the loop times prompt() alone, with the same question each
// time.
void BM_Prompt(benchmark::State& state) {
  const auto engine = engineFor(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        engine.prompt("What did the Martians do with the Heat-Ray at Horsell Common?", {}, BookChatEngine::Fit::standard));
  }
}
BENCHMARK(BM_Prompt)->Arg(4096)->Arg(32768)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main(), which runs the benchmarks registered above and accepts the library's flags,
// such as --benchmark_filter.
BENCHMARK_MAIN();
