// Times the library search index over a large synthetic library: building
// the index from every summary, and one search as the library window makes
// it (30 results, 3 per document) for a common and a rare word.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "chat/library_search_index.h"

namespace {

using namespace sorvan;

// A summary of realistic size: a 150-word synopsis, 20 chapters of 80 words
// with 4 key points, and a few themes, takeaways and quotes.
SummaryDocument syntheticSummary(std::mt19937& random, const std::vector<std::string>& words) {
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  auto sentence = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + words[pick(random)];
    return out + ".";
  };
  SummaryDocument summary;
  summary.synopsis = sentence(150);
  for (int c = 0; c < 20; ++c) {
    summary.chapterSummaries.push_back(
        {"Chapter title " + std::to_string(c), sentence(80), {sentence(12), sentence(12), sentence(12), sentence(12)},
         std::nullopt});
  }
  for (int i = 0; i < 5; ++i) {
    summary.themes.push_back(sentence(10));
    summary.takeaways.push_back(sentence(10));
    summary.quotes.push_back(sentence(15));
  }
  return summary;
}

std::vector<LibrarySearchIndex::Entry> library(int documents) {
  std::vector<std::string> words;
  for (int i = 0; i < 5000; ++i) words.push_back("word" + std::to_string(i));
  words.push_back("**martian**");  // one Markdown-marked common word
  std::mt19937 random(42);
  std::vector<LibrarySearchIndex::Entry> entries;
  for (int d = 0; d < documents; ++d) {
    entries.push_back({UUID::random(), "Book " + std::to_string(d), syntheticSummary(random, words)});
  }
  return entries;
}

void BM_BuildIndex(benchmark::State& state) {
  auto entries = library(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(LibrarySearchIndex(entries));
  state.counters["units"] = static_cast<double>(LibrarySearchIndex(entries).units().size());
}
BENCHMARK(BM_BuildIndex)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state, const char* query) {
  LibrarySearchIndex index(library(static_cast<int>(state.range(0))));
  std::size_t results = 0;
  for (auto _ : state) {
    auto found = index.search(query, 30, 3);
    results = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["results"] = static_cast<double>(results);
}
BENCHMARK_CAPTURE(BM_Search, common, "martian")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, rare, "word4999 word17")->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
