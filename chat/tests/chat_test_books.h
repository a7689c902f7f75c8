// Small books, summaries and token counters shared by the chat engine tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_engine.h"
#include "generation/model_catalog.h"
#include "library/imported_document.h"
#include "library/summary_document.h"
#include "tests/support/scripted_text_generator.h"

namespace sorvan::testing {

// `n` distinct words "<tag>0 <tag>1 ...".
inline std::string wordRun(int n, const std::string& tag) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + tag + std::to_string(i);
  return text;
}

inline Chapter makeChapter(std::optional<std::string> title, std::vector<std::string> paragraphs) {
  return Chapter{std::move(title), std::nullopt, std::move(paragraphs)};
}

// Leaving out title or author gives the defaults; a test that needs them absent must pass
// std::nullopt.
inline ImportedDocument makeBook(std::vector<Chapter> chapters, std::optional<std::string> title = "Moby-Dick",
                                 std::optional<std::string> author = "Herman Melville") {
  ImportedDocument document;
  document.title = std::move(title);
  document.author = std::move(author);
  document.sourceFormat = DocumentFormat::epub;
  document.chapters = std::move(chapters);
  return document;
}

inline SummaryDocument makeSummary(std::string synopsis, std::vector<SummaryDocument::ChapterSummary> chapters = {}) {
  SummaryDocument summary;
  summary.synopsis = std::move(synopsis);
  summary.chapterSummaries = std::move(chapters);
  summary.modelTierID = "gemma4-e2b";
  summary.promptVersion = 1;
  return summary;
}

inline SummaryDocument::ChapterSummary chapterSummary(std::optional<std::string> title, std::string text) {
  SummaryDocument::ChapterSummary summary;
  summary.title = std::move(title);
  summary.summary = std::move(text);
  return summary;
}

// A scripted generator whose token counts come from a table (texts not in it
// count their estimate), and the counter the chat controller would hand to
// the engine: one batch per call, estimates when the generator fails.
struct CountingGenerator {
  // Held by shared pointer so that counters handed to an engine use this same generator, and
  // errors or limits set later still reach them.
  std::shared_ptr<ScriptedTextGenerator> generator = std::make_shared<ScriptedTextGenerator>();
  std::shared_ptr<std::map<std::string, std::int64_t>> table = std::make_shared<std::map<std::string, std::int64_t>>();
  // Dereferenced without a check, so the catalogue must contain this tier.
  ModelTier tier = *ModelCatalog::tier("gemma4-e2b");

  CountingGenerator() {
    // The callback captures its own pointer to the table instead of this, so it does not depend on
    // the struct's address or lifetime, and it sees entries added later.
    auto counts = table;
    generator->setTokenCounter([counts](const std::string& text) {
      auto it = counts->find(text);
      return it == counts->end() ? estimatedTokenCount(text) : it->second;
    });
  }

  // The text must match exactly, and setting it again replaces the earlier count.
  void count(const std::string& text, std::int64_t tokens) { (*table)[text] = tokens; }

  ChatTokenCounter counter() const {
    return [generator = generator, tier = tier](const std::vector<std::string>& texts) {
      try {
        // The braces wrap all texts into a single batch, so one call to the counter makes one call
        // to the generator and the first batch holds the whole answer. An empty result or any
        // exception, cancellation included, falls through to the estimates.
        auto batches = generator->countTokens({texts}, tier);
        if (!batches.empty()) return batches.front();
      } catch (...) {
      }
      return estimatedTokenCounts(texts);
    };
  }

  int countCalls() const {
    int n = 0;
    // The comparison adds 1 for a counting call and 0 for other kinds, so this is the number of
    // calls, not of texts.
    for (const auto& call : generator->calls()) n += call.kind == ScriptedTextGenerator::CallKind::countTokens;
    return n;
  }
};

}  // namespace sorvan::testing
