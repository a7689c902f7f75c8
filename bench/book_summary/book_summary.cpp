// book_summary: how long the summarisation pipeline takes on a whole book
// (The War of the Worlds EPUB of the corpora) with a synthetic Gemma 4 E2B
// on our runtime, through the local model runner as the program runs it.
//
//   book_summary --model DIR [--threads 8,2] [--book FILE] [--plan]
//
// DIR holds the synthetic E2B (written there first when it has no weights,
// 2.6 GB); the bench adds the tokenizer and chat template of testdata to it.
// Random weights never write a stop token, so every answer is capped at 300
// generated tokens; and they write no sections, so the pipeline is handed a
// fixed well-formed note of about that length in place of the model's text
// (the model still reads every prompt and writes its 300 tokens). Prints,
// every model call's figures and, per thread count: minutes in all, model
// calls, prefill and decode tokens and seconds. --plan only counts the calls
// and their tokens (prompts through the chat template, 300 generated each),
// running no model.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/map_chunk_cache.h"
#include "bench/common/synthetic_chat_model.h"
#include "core/settings_store.h"
#include "generation/local_runtime.h"
#include "generation/mlx_summarizer.h"
#include "generation/model_catalog.h"
#include "generation/model_store.h"
#include "import/document_importer.h"
#include "runtime/language_model.h"
#include "summarize/summarization_pipeline.h"

namespace {

using namespace sorvan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAnswerTokens = 300;

// About 300 tokens in the sections the pipeline reads.
std::string cannedNote() {
  std::string note = "## SUMMARY\n";
  for (int i = 0; i < 6; ++i)
    note += "The narrator watches the cylinder open on Horsell Common, the crowd scatters as the heat-ray sweeps "
            "the heath, and the Martians begin to build their fighting machines. ";
  note += "\n\n## KEY POINTS\n- The cylinder opens\n- The heat-ray kills the deputation\n- The artillery is "
          "routed\n\n## QUOTES\n- \"No one would have believed in the last years of the nineteenth century\"\n"
          "\n## SYNOPSIS\nAn invasion from Mars, told by one man who survives it.\n\n## THEMES\n- Hubris\n"
          "- Survival\n\n## TAKEAWAYS\n- Humility\n";
  return note;
}

struct Totals {
  bool planOnly = false;  // count the calls and tokens without running the model
  std::int64_t calls = 0, promptTokens = 0, reusedTokens = 0, generatedTokens = 0;
  double prefillSeconds = 0, decodeSeconds = 0;
};

// The runner's model with the answer cap, the canned note and the sums of
// every generation's figures.
class MeasuredModel final : public LoadedModel {
 public:
  MeasuredModel(std::shared_ptr<runtime::ModelContainer> container, Totals& totals)
      : container_(std::move(container)), totals_(totals) {}

  void generate(const runtime::UserInput& input, const runtime::GenerateParameters& parameters, std::stop_token stop,
                const std::function<void(const runtime::GenerationEvent&)>& onEvent) override {
    runtime::GenerateParameters capped = parameters;
    capped.maxTokens = std::min(parameters.maxTokens.value_or(kAnswerTokens), kAnswerTokens);
    container_->perform([&](runtime::ModelContext& context) {
      const runtime::LMInput prepared = context.processor->prepare(input);
      if (totals_.planOnly) {
        runtime::CompletionInfo planned;
        planned.promptTokens = static_cast<std::int64_t>(prepared.tokens.size());
        planned.generatedTokens = *capped.maxTokens;
        answer(planned, onEvent);
        return;
      }
      runtime::generate(prepared, capped, context, stop, [&](const runtime::GenerationEvent& event) {
        // The model's own text is noise; its figures end the answer.
        if (const auto* info = std::get_if<runtime::CompletionInfo>(&event)) answer(*info, onEvent);
      });
    });
  }

  // Adds up one answer's figures and hands the runner the canned note.
  void answer(const runtime::CompletionInfo& info,
              const std::function<void(const runtime::GenerationEvent&)>& onEvent) {
    ++totals_.calls;
    totals_.promptTokens += info.promptTokens;
    totals_.reusedTokens += info.reusedTokens;
    totals_.generatedTokens += info.generatedTokens;
    totals_.prefillSeconds += info.prefillSeconds;
    totals_.decodeSeconds += info.generationSeconds;
    std::printf("  call %lld: %lld prompt tokens (%lld from the kept caches) in %.1f s, %lld generated in %.1f s\n",
                static_cast<long long>(totals_.calls), static_cast<long long>(info.promptTokens),
                static_cast<long long>(info.reusedTokens), info.prefillSeconds, static_cast<long long>(info.generatedTokens), info.generationSeconds);
    onEvent(runtime::TextPiece{cannedNote()});
    onEvent(info);
  }

  std::vector<std::vector<std::int64_t>> countTokens(const std::vector<std::vector<std::string>>& batches) override {
    return bench::countTokensOn(*container_, batches);
  }

 private:
  std::shared_ptr<runtime::ModelContainer> container_;
  Totals& totals_;
};

void run(const ImportedDocument& book, const fs::path& folder, size_t threads, bool planOnly) {
  Totals totals;
  totals.planOnly = planOnly;
  const fs::path scratch = fs::temp_directory_path() / ("sorvan-book-summary-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  {
    ModelStore store(scratch / "models", std::make_shared<SettingsStore>(scratch / "settings.json"));
    MLXSummarizer summarizer(store, std::chrono::hours(1), nullptr,
                             std::make_shared<bench::FolderRuntime>(
                                 folder, threads, [&totals](std::shared_ptr<runtime::ModelContainer> container) {
                                   return std::make_shared<MeasuredModel>(std::move(container), totals);
                                 }));
    const ModelTier& tier = *ModelCatalog::tier("gemma4-e2b");
    summarizer.prepare(tier);
    bench::MapChunkCache cache;
    SummarizationPipeline pipeline(summarizer, cache);
    const auto start = Clock::now();
    std::string outcome = "finished";
    try {
      // Each step as it starts, so a partial run can be judged.
      pipeline.summarize(book, tier, SummaryStyle{}, false, [](const SummarizationProgress& progress) {
        std::cout << "  " << progress.phase << std::endl;
      });
    } catch (const std::exception& e) {
      outcome = std::string("stopped: ") + e.what();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (planOnly) {
      std::printf("plan (%s): %lld model calls, prefill %lld tokens, decode %lld tokens\n", outcome.c_str(),
                  static_cast<long long>(totals.calls), static_cast<long long>(totals.promptTokens),
                  static_cast<long long>(totals.generatedTokens));
    } else {
      std::printf("threads %zu: %.1f minutes in all (%s), %lld model calls\n", threads, seconds / 60,
                  outcome.c_str(), static_cast<long long>(totals.calls));
      const std::int64_t prefilled = totals.promptTokens - totals.reusedTokens;
      std::printf("  prefill %lld tokens in %.1f s (%.1f tok/s; %lld more prompt tokens from the kept caches)\n",
                  static_cast<long long>(prefilled), totals.prefillSeconds,
                  prefilled / std::max(1e-9, totals.prefillSeconds), static_cast<long long>(totals.reusedTokens));
      std::printf("  decode  %lld tokens in %.1f s (%.1f tok/s)\n", static_cast<long long>(totals.generatedTokens),
                  totals.decodeSeconds, totals.generatedTokens / std::max(1e-9, totals.decodeSeconds));
    }
  }
  fs::remove_all(scratch);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path data = SORVAN_TEST_DATA_DIR;
  fs::path model, bookFile = data / "corpora" / "01_epub2-ncx_war-of-the-worlds.epub";
  std::vector<size_t> threads{8, 2};
  bool plan = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plan") {
      plan = true;
      continue;
    }
    if (i + 1 >= argc) {  // an option without its value
      model.clear();
      break;
    }
    const std::string value = argv[++i];
    if (arg == "--model") model = value;
    else if (arg == "--book") bookFile = value;
    else if (arg == "--threads") {
      threads.clear();
      std::stringstream in(value);
      for (std::string item; std::getline(in, item, ',');) threads.push_back(std::stoul(item));
    }
  }
  if (model.empty()) {
    std::cerr << "usage: book_summary --model DIR [--threads 8,2] [--book FILE] [--plan]\n";
    return 2;
  }
  try {
    bench::prepareSyntheticChatModel(model, "e2b", data);
    const ImportedDocument book = importDocument(bookFile, false, {});
    std::printf("%s: %zu chapters\n", bookFile.filename().c_str(), book.chapters.size());
    if (plan) run(book, model, 1, true);
    else
      for (size_t t : threads) run(book, model, t, false);
  } catch (const std::exception& e) {
    std::cerr << "book_summary: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
