// Shared set-up of the summarisation pipeline tests: a scripted generator
// whose paragraphs each fill one chunk, an in-memory cache, a recorded
// progress sequence and a classifier for the prompts the generator saw.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "summarize/summarization_pipeline.h"
#include "tests/support/in_memory_chunk_cache.h"
#include "tests/support/scripted_text_generator.h"

namespace sorvan::testing {

using Phase = SummarizationProgress::Phase;

// Every paragraph of a test document starts with this and costs one chunk.
inline constexpr std::string_view kParagraphMark = "para ";
// Chosen together with the 4096 context tokens of testTier. The expected call counts rely on no
// two paragraphs sharing a chunk and on none being split, so change the two numbers together.
inline constexpr std::int64_t kParagraphTokens = 2000;

// Sets just these three fields and leaves the rest at their defaults.
inline ModelTier testTier(std::string id = "test-tier", std::int64_t context = 4096) {
  ModelTier tier;
  tier.id = std::move(id);
  tier.displayName = "Test";
  tier.usableContextTokens = context;
  return tier;
}

// "para c<chapter> p<part>: ..." with a distinctive tail.
inline std::string paragraph(int chapter, int part) {
  // Both numbers count from zero, so paragraph(1, 0) is "para c1 p0: the river runs on." The colon
  // right after the part number keeps part 1 from also matching inside part 10 when replies are
  // chosen by contained text.
  return std::string(kParagraphMark) + "c" + std::to_string(chapter) + " p" + std::to_string(part) +
         ": the river runs on.";
}

// One chapter per entry, each with that many paragraphs (so that many chunks).
inline ImportedDocument book(const std::vector<int>& paragraphsPerChapter) {
  ImportedDocument document;
  document.title = "The Test Book";
  document.author = "A. Writer";
  document.sourceFormat = DocumentFormat::epub;
  // An entry of 0 still makes a chapter with a title but no paragraphs. Titles count from one
  // while paragraph marks count from zero: "Chapter 2" holds the paragraphs marked c1.
  for (std::size_t c = 0; c < paragraphsPerChapter.size(); ++c) {
    Chapter chapter;
    chapter.title = "Chapter " + std::to_string(c + 1);
    for (int p = 0; p < paragraphsPerChapter[c]; ++p) chapter.paragraphs.push_back(paragraph(static_cast<int>(c), p));
    document.chapters.push_back(std::move(chapter));
  }
  return document;
}

// The prompt kinds, told apart by how each prompt opens.
enum class PromptKind { passage, textbookPassage, chapter, textbookChapter, digest, overview, textbookOverview, other };

inline PromptKind promptKind(std::string_view prompt) {
  // substr shortens the range at the end of the text, so a prompt shorter than the prefix compares
  // unequal and isn't read out of range.
  auto starts = [&](std::string_view prefix) { return prompt.substr(0, prefix.size()) == prefix; };
  if (starts("You are producing notes")) return PromptKind::passage;
  if (starts("You are producing study notes")) return PromptKind::textbookPassage;
  if (starts("Below are sequential notes")) {
    // Both chapter prompts open with the same words, so the kind is read from the phrase that
    // follows the chapter reference.
    return prompt.find(" of a textbook, in reading order") != std::string_view::npos ? PromptKind::textbookChapter
                                                                                      : PromptKind::chapter;
  }
  if (starts("Below are summaries of several")) return PromptKind::digest;
  // Has to be tested before the next line, whose shorter prefix also matches the textbook opening.
  if (starts("Below are chapter-by-chapter study")) return PromptKind::textbookOverview;
  if (starts("Below are chapter-by-chapter")) return PromptKind::overview;
  return PromptKind::other;
}

// Also answers merge and overview prompts unless a test sets another reply; the overview then
// takes its synopsis from the SUMMARY section.
inline const char* const kMapAnswer = "## SUMMARY\nSomething happens.\n\n## KEY POINTS\n- a point\n";

// googletest builds a new fixture for each test, so generator, cache and reports start empty.
// Within one test they are shared: a second run sees the same cache.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    generator.setTokenCounter([](const std::string& text) -> std::int64_t {
      if (text.starts_with(kParagraphMark)) return kParagraphTokens;
      // Other texts cost a quarter of their bytes, rounded up: the 18 bytes of "Something
      // happens." give (18 + 3) / 4 = 5.
      return static_cast<std::int64_t>((text.size() + 3) / 4);
    });
    generator.setDefaultReply(ScriptedReply::answer(kMapAnswer));
  }

  SummaryDocument run(const ImportedDocument& document, SummaryStyle style = {}, bool reasoning = false) {
    return run(generator, document, style, reasoning);
  }
  SummaryDocument run(ScriptedTextGenerator& with, const ImportedDocument& document, SummaryStyle style = {},
                      bool reasoning = false) {
    // Only the reports are reset, so they describe the latest run. The cache and the generator's
    // recorded calls carry on.
    reports.clear();
    SummarizationPipeline pipeline(with, cache);
    return pipeline.summarize(
        document, tier, style, reasoning,
        [this](const SummarizationProgress& progress) {
          // Recorded before the hook runs, so the hook finds its own report at the end of the list
          // and can act on it, for instance by requesting a stop.
          reports.push_back(progress);
          if (onReport) onReport(progress);
        },
        stopSource.get_token());
  }

  std::vector<PromptKind> promptKinds() const { return promptKinds(generator); }
  static std::vector<PromptKind> promptKinds(const ScriptedTextGenerator& with) {
    std::vector<PromptKind> kinds;
    for (const auto& call : with.completionCalls()) kinds.push_back(promptKind(call.prompt));
    return kinds;
  }
  // Returns copies in call order, taken from completions alone; token counting doesn't show up
  // here.
  static std::vector<ScriptedTextGenerator::Call> callsOf(const ScriptedTextGenerator& with, PromptKind kind) {
    std::vector<ScriptedTextGenerator::Call> out;
    for (const auto& call : with.completionCalls()) {
      if (promptKind(call.prompt) == kind) out.push_back(call);
    }
    return out;
  }
  std::vector<ScriptedTextGenerator::Call> callsOf(PromptKind kind) const { return callsOf(generator, kind); }

  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& report : reports) out.push_back(report.phase);
    return out;
  }

  ScriptedTextGenerator generator;
  InMemoryChunkCache cache;
  ModelTier tier = testTier();
  std::vector<SummarizationProgress> reports;
  std::function<void(const SummarizationProgress&)> onReport;
  // A stop request can't be taken back, so later runs in the same test would start with a token
  // that is already stopped.
  std::stop_source stopSource;
};

}  // namespace sorvan::testing
