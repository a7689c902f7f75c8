// The summarisation pipeline's own cost on a whole novel (The War of the
// Worlds, or a generated text of the same size when the corpus is missing),
// with a generator that answers instantly: chunking, prompts, cache keys,
// parsing, grouping and assembly, without any model time. Reported per run
// and per model call, with an empty cache and with every map answer cached.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/map_chunk_cache.h"
#include "bench/common/novel_text.h"
#include "summarize/summarization_pipeline.h"

namespace {

using namespace sorvan;

using bench::novelText;

// Paragraphs at blank lines, forty to a chapter.
ImportedDocument novel() {
  std::string text = novelText();
  ImportedDocument document;
  document.title = "The War of the Worlds";
  document.author = "H. G. Wells";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (document.chapters.empty() || document.chapters.back().paragraphs.size() == 40) {
        document.chapters.emplace_back();
        document.chapters.back().title = "Chapter " + std::to_string(document.chapters.size());
      }
      document.chapters.back().paragraphs.push_back(text.substr(start, end - start));
    }
    start = end + 2;
  }
  return document;
}

// Answers at once with a fixed, well-formed note; counts a token per four bytes.
class InstantGenerator final : public TextGenerator {
 public:
  std::int64_t calls = 0;

 private:
  void doPrepare(const ModelTier&, const ProgressCallback&, std::stop_token) override {}
  void doUnload() override {}
  std::optional<std::string> doActiveTierID() override { return std::nullopt; }
  GeneratedResponse doGenerate(const std::string&, const ModelTier& tier, std::int64_t, bool, const TokenCallback&,
                               std::stop_token) override {
    ++calls;
    return GeneratedResponse{
        "## SUMMARY\nThe narrator watches the cylinder open on Horsell Common and the crowd scatter as the heat-ray "
        "sweeps the heath.\n\n## KEY POINTS\n- The cylinder opens\n- The heat-ray kills the deputation\n\n"
        "## QUOTES\n- \"No one would have believed in the last years of the nineteenth century\"\n"
        "\n## SYNOPSIS\nAn invasion from Mars.\n\n## THEMES\n- Hubris\n\n## TAKEAWAYS\n- Humility\n",
        25.0, tier.id};
  }
  GeneratedResponse doChat(const std::string&, const std::vector<ChatTurn>&, const ModelTier& tier, std::int64_t,
                           const TokenCallback&, std::stop_token) override {
    return GeneratedResponse{"", std::nullopt, tier.id};
  }
  std::vector<std::vector<std::int64_t>> doCountTokens(const std::vector<std::vector<std::string>>& batches,
                                                       const ModelTier&) override {
    std::vector<std::vector<std::int64_t>> counts;
    for (const auto& batch : batches) {
      auto& out = counts.emplace_back();
      for (const auto& text : batch) out.push_back(static_cast<std::int64_t>((text.size() + 3) / 4));
    }
    return counts;
  }
  std::int64_t doContextTokens(const ModelTier&) override { return 4096; }
};

using MapCache = bench::MapChunkCache;

ModelTier benchTier() {
  ModelTier tier;
  tier.id = "gemma4-e2b";
  tier.usableContextTokens = 4096;
  return tier;
}

void runPipeline(benchmark::State& state, bool warmCache) {
  const ImportedDocument document = novel();
  const ModelTier tier = benchTier();
  InstantGenerator generator;
  MapCache cache;
  SummarizationPipeline pipeline(generator, cache);
  if (warmCache) pipeline.summarize(document, tier, {}, false, {});
  std::int64_t calls = 0;
  for (auto _ : state) {
    if (!warmCache) cache.entries.clear();
    generator.calls = 0;
    SummaryDocument summary = pipeline.summarize(document, tier, {}, false, {});
    benchmark::DoNotOptimize(summary);
    calls = generator.calls;
  }
  state.counters["model_calls"] = static_cast<double>(calls);
  state.counters["chunks"] = static_cast<double>(cache.entries.size());
  state.counters["per_call_us"] = benchmark::Counter(
      static_cast<double>(calls) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PipelineNovelEmptyCache(benchmark::State& state) { runPipeline(state, false); }
void BM_PipelineNovelCachedMapAnswers(benchmark::State& state) { runPipeline(state, true); }

BENCHMARK(BM_PipelineNovelEmptyCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineNovelCachedMapAnswers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
