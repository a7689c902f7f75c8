// chat_latency: how long a book chat waits for the first token of its first
// question and of three follow-ups, with the chat engine's real prompts at
// the 16,384-token context of E2B and E4B (lm_bench's synthetic models),
// through the local model runner as the program runs it: one book the
// engine grounds whole, one it answers from retrieved passages, each with
// and without continuing from the caches the model kept of the question
// before.
//
//   chat_latency --model e2b=DIR [--model e4b=DIR] [--threads 8,2] [--threads-e4b 8]
//                [--whole-book FILE] [--retrieval FILE] [--reuse on,off]
//
// Each DIR holds that synthetic model (written there when it has no
// weights); the bench adds the tokenizer and chat template of testdata. The
// summary behind the retrieval prompts is made from the book itself (each
// chapter's opening as its note, the book's opening as the synopsis). No
// corpus book is short enough for whole-book mode at this context, so that
// mode gets the opening chapters of its book, as many as the mode takes.
// Random weights write noise, so every answer is capped at 32 tokens and
// the history gets a fixed answer of about 120 tokens instead. Prints per
// question: time to the first token (from asking, prompt building
// included), prompt tokens, tokens prefilled and taken from the kept
// caches, the size of the caches the model keeps afterwards, and the load
// average when it ended.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/synthetic_chat_model.h"
#include "chat/chat_engine.h"
#include "chat/chat_reply.h"
#include "core/settings_store.h"
#include "generation/mlx_summarizer.h"
#include "generation/model_catalog.h"
#include "generation/model_store.h"
#include "import/document_importer.h"

namespace {

using namespace sorvan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kAnswerTokens = 32;

// Questions about The War of the Worlds, the default book of both modes.
const char* const kQuestions[] = {
    "What happens when the cylinder on Horsell Common opens, and who is killed by the heat-ray?",
    "How do the Martian fighting machines move and fight, and what is the black smoke?",
    "How does the narrator's brother escape from London with the two women?",
    "What finally kills the Martians, and what does the narrator find when he returns home?",
};

std::string cannedAnswer() {
  return "The book follows its narrator through a series of events that change how he sees the world around "
         "him. Early on he meets the people who shape the rest of the story, and the middle chapters turn on "
         "a discovery that forces each of them to choose a side. The ending returns to the opening scene, "
         "now seen with everything the reader has learned, and leaves one question deliberately open.";
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + "/" + five;
}

// One question's figures, from the runtime's completion record.
struct Figures {
  Clock::time_point firstToken;
  runtime::CompletionInfo info;
  std::int64_t keptBytes = 0;  // the model's kept caches afterwards
};

// The runner's model with the answer cap, the reuse switch and the time the
// first token was chosen.
class MeasuredModel final : public LoadedModel {
 public:
  MeasuredModel(std::shared_ptr<runtime::ModelContainer> container, bool reuse, Figures& figures)
      : container_(std::move(container)), reuse_(reuse), figures_(figures) {}

  void generate(const runtime::UserInput& input, const runtime::GenerateParameters& parameters, std::stop_token stop,
                const std::function<void(const runtime::GenerationEvent&)>& onEvent) override {
    runtime::GenerateParameters capped = parameters;
    capped.maxTokens = std::min(parameters.maxTokens.value_or(kAnswerTokens), kAnswerTokens);
    capped.reusePromptCache = reuse_;
    container_->perform([&](runtime::ModelContext& context) {
      const runtime::LMInput prepared = context.processor->prepare(input);
      const auto start = Clock::now();
      runtime::generate(prepared, capped, context, stop, [&](const runtime::GenerationEvent& event) {
        if (const auto* info = std::get_if<runtime::CompletionInfo>(&event)) {
          figures_.info = *info;
          figures_.firstToken = start + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(info->prefillSeconds));
        }
        onEvent(event);
      });
      figures_.keptBytes = context.promptCache.bytes();
    });
  }

  std::vector<std::vector<std::int64_t>> countTokens(const std::vector<std::vector<std::string>>& batches) override {
    return bench::countTokensOn(*container_, batches);
  }

 private:
  std::shared_ptr<runtime::ModelContainer> container_;
  bool reuse_;
  Figures& figures_;
};

// A summary made from the book: each chapter's opening as its note.
SummaryDocument summaryOf(const ImportedDocument& book) {
  SummaryDocument summary;
  summary.synopsis = book.fullText().substr(0, 1500);
  for (const Chapter& chapter : book.chapters) {
    SummaryDocument::ChapterSummary note;
    note.title = chapter.title;
    note.summary = chapter.text().substr(0, 400);
    summary.chapterSummaries.push_back(std::move(note));
  }
  return summary;
}

// The book's opening that whole-book mode takes: whole chapters, then
// paragraphs, dropped from the end until the estimate fits `budget`.
ImportedDocument openingThatFits(ImportedDocument book, std::int64_t budget) {
  while (!book.chapters.empty() && estimatedTokenCount(book.fullText()) > budget) {
    ImportedDocument shorter = book;
    shorter.chapters.pop_back();
    auto& paragraphs = book.chapters.back().paragraphs;
    if (estimatedTokenCount(shorter.fullText()) > budget || paragraphs.empty()) book = std::move(shorter);
    else paragraphs.pop_back();
  }
  return book;
}

// Asks the four questions about `book` on a freshly loaded model.
void converse(const ImportedDocument& book, const SummaryDocument& summary, const std::string& modelName,
              const fs::path& folder, size_t threads, bool reuse) {
  const fs::path scratch = fs::temp_directory_path() / ("sorvan-chat-latency-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  {
    Figures figures;
    ModelStore store(scratch / "models", std::make_shared<SettingsStore>(scratch / "settings.json"));
    MLXSummarizer summarizer(
        store, std::chrono::hours(1), nullptr,
        std::make_shared<bench::FolderRuntime>(folder, threads,
                                               [&](std::shared_ptr<runtime::ModelContainer> container) {
                                                 return std::make_shared<MeasuredModel>(std::move(container), reuse,
                                                                                        figures);
                                               }));
    const ModelTier& tier = *ModelCatalog::tier("gemma4-" + modelName);
    summarizer.prepare(tier);
    const std::int64_t reserve = ChatReply::maxTokens(tier.usableContextTokens);
    const BookChatEngine engine(book, summary, tier.usableContextTokens, reserve,
                                [&](const std::vector<std::string>& texts) {
                                  return summarizer.countTokens({texts}, tier).at(0);
                                });
    const bool whole = engine.mode().kind == BookChatEngine::Mode::Kind::wholeBook;
    std::vector<ChatTurn> history;
    for (size_t q = 0; q < std::size(kQuestions); ++q) {
      const auto asked = Clock::now();
      const BookChatEngine::Prompt prompt = engine.prompt(kQuestions[q], history, BookChatEngine::Fit::standard);
      summarizer.chat(prompt.system, prompt.messages, tier, reserve, {});
      const double ttft = std::chrono::duration<double>(figures.firstToken - asked).count();
      std::printf("%s %zut %-10s reuse %-3s | %s | ttft %6.2f s | prompt %5lld | prefilled %5lld | kept %5lld | "
                  "prefill %6.2f s | kept caches %4lld MiB | load %s\n",
                  modelName.c_str(), threads, whole ? "whole-book" : "retrieval", reuse ? "on" : "off",
                  q == 0 ? "first   " : "followup", ttft, static_cast<long long>(figures.info.promptTokens),
                  static_cast<long long>(figures.info.prefilledTokens()),
                  static_cast<long long>(figures.info.reusedTokens), figures.info.prefillSeconds,
                  static_cast<long long>(figures.keptBytes >> 20), loadAverage().c_str());
      history.push_back(ChatTurn::make(ChatTurn::Role::user, kQuestions[q]));
      history.push_back(ChatTurn::make(ChatTurn::Role::assistant, cannedAnswer()));
    }
  }
  fs::remove_all(scratch);
}

std::vector<std::string> listOf(const std::string& value) {
  std::vector<std::string> items;
  std::stringstream in(value);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path data = SORVAN_TEST_DATA_DIR;
  std::map<std::string, fs::path> models;  // e2b, e4b -> folder
  std::map<std::string, std::vector<size_t>> threads{{"e2b", {8, 2}}, {"e4b", {8}}};
  fs::path wholeBook = data / "corpora" / "01_epub2-ncx_war-of-the-worlds.epub";
  fs::path retrieval = data / "corpora" / "01_epub2-ncx_war-of-the-worlds.epub";
  std::vector<bool> reuses{false, true};
  bool usage = argc < 2;
  for (int i = 1; i + 1 < argc && !usage; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    auto numbers = [&] {
      std::vector<size_t> out;
      for (const std::string& item : listOf(value)) out.push_back(std::stoul(item));
      return out;
    };
    if (arg == "--model" && value.find('=') != std::string::npos)
      models[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    else if (arg == "--threads") threads["e2b"] = numbers();
    else if (arg == "--threads-e4b") threads["e4b"] = numbers();
    else if (arg == "--whole-book") wholeBook = value;
    else if (arg == "--retrieval") retrieval = value;
    else if (arg == "--reuse") {
      reuses.clear();
      for (const std::string& item : listOf(value)) reuses.push_back(item == "on");
    } else usage = true;
  }
  if (usage || argc % 2 == 0 || models.empty()) {
    std::cerr << "usage: chat_latency --model e2b=DIR [--model e4b=DIR] [--threads 8,2] [--threads-e4b 8]\n"
                 "                    [--whole-book FILE] [--retrieval FILE] [--reuse off,on]\n";
    return 2;
  }
  try {
    std::vector<std::pair<ImportedDocument, SummaryDocument>> books;
    for (const fs::path& file : {wholeBook, retrieval}) {
      const bool first = books.empty();
      ImportedDocument book = importDocument(file, false, {});
      std::printf("%s: %zu chapters, %zu characters of text\n", file.filename().c_str(), book.chapters.size(),
                  book.fullText().size());
      if (first) {
        // The grounding budget of the 16,384-token tiers.
        const BookChatEngine probe(book, {}, 16384, ChatReply::maxTokens(16384), {});
        book = openingThatFits(std::move(book), probe.groundingBudget());
        std::printf("  whole-book mode takes its opening: %zu chapters, %zu characters\n", book.chapters.size(),
                    book.fullText().size());
      }
      SummaryDocument summary = summaryOf(book);
      books.emplace_back(std::move(book), std::move(summary));
    }
    for (const auto& [name, folder] : models) {
      bench::prepareSyntheticChatModel(folder, name, data);
      for (size_t t : threads[name])
        for (const auto& [book, summary] : books)
          for (bool reuse : reuses) converse(book, summary, name, folder, t, reuse);
    }
  } catch (const std::exception& e) {
    std::cerr << "chat_latency: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
