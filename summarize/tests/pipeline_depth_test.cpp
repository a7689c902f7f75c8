#include <gtest/gtest.h>

#include "summarize/tests/pipeline_test_support.h"

namespace sorvan::testing {
namespace {

using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;

// One document through every depth and the textbook genre: the depth's
// budgets decide whether notes are merged in batches and chapter summaries
// digested, its reserves are the answer limits, and the progress sequence is
// the same throughout.
TEST_F(PipelineTest, EveryDepthAndTheTextbookGenre) {
  struct Case {
    SummaryStyle style;
    std::size_t chapterCalls;   // book chapter prompts (merge batches and final calls)
    std::size_t textbookChapterCalls;
    std::size_t digestCalls;
    std::int64_t chapterLimit, overviewLimit;
    const char* lengthPhrase;  // asked of the chapter summary
  };
  const Case cases[] = {
      // Two notes of 1000 tokens fit the chapter budget 2457; summaries of 1500 fit 2121.
      {{Depth::brief, Genre::fiction}, 1, 0, 0, 500, 900, "a single tight paragraph"},
      // 2000 fits 2121; 1500 fits 1526.
      {{Depth::standard, Genre::nonfiction}, 1, 0, 0, 900, 1600, "1-3 paragraphs"},
      // 2000 exceeds 1611: two merges and the final call; 1500 exceeds 676: two digests.
      {{Depth::inDepth, Genre::automatic}, 3, 0, 2, 1500, 2600, "3-5 thorough paragraphs"},
      // Every chapter, the one-chunk chapter too, goes through the textbook prompt.
      {{Depth::standard, Genre::textbook}, 0, 2, 0, 900, 1600, "1-3 paragraphs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style.shortText());
    ScriptedTextGenerator gen;
    InMemoryChunkCache fresh;
    gen.setTokenCounter([](const std::string& t) -> std::int64_t {
      if (t.starts_with(kParagraphMark)) return kParagraphTokens;
      if (t.starts_with("Mid")) return 1000;
      if (t.starts_with("Half")) return 500;
      return 1;
    });
    gen.setDefaultReply(ScriptedReply::answer("## SUMMARY\nMid note.\n"));
    gen.replyWhenStartsWith("Below are sequential notes", ScriptedReply::answer("## SUMMARY\nHalf chapter.\n"));
    gen.replyWhenStartsWith("Below are summaries of several", ScriptedReply::answer("## SUMMARY\nDigest.\n"));
    gen.replyWhenStartsWith("Below are chapter-by-chapter",
                            ScriptedReply::answer("## SYNOPSIS\nWhole.\n## THEMES\n- t\n## TAKEAWAYS\n- k\n"));
    std::vector<Phase> seen;
    SummaryDocument summary = SummarizationPipeline(gen, fresh).summarize(
        book({2, 1}), tier, c.style, false, [&](const SummarizationProgress& p) { seen.push_back(p.phase); });

    EXPECT_EQ(seen, (std::vector<Phase>{Phase::preparing(), Phase::mapping(0, 3), Phase::mapping(1, 3),
                                        Phase::mapping(2, 3), Phase::mapping(3, 3), Phase::reducingChapters(0, 2),
                                        Phase::reducingChapters(1, 2), Phase::finalizing()}));
    auto chapters = callsOf(gen, PromptKind::chapter);
    auto textbookChapters = callsOf(gen, PromptKind::textbookChapter);
    EXPECT_EQ(chapters.size(), c.chapterCalls);
    EXPECT_EQ(textbookChapters.size(), c.textbookChapterCalls);
    EXPECT_EQ(callsOf(gen, PromptKind::digest).size(), c.digestCalls);
    for (const auto& calls : {chapters, textbookChapters, callsOf(gen, PromptKind::digest)}) {
      for (const auto& call : calls) EXPECT_EQ(call.maxTokens, c.chapterLimit);
    }
    const bool textbook = c.style.isTextbook();
    auto finalChapter = textbook ? textbookChapters.front() : chapters.back();
    EXPECT_NE(finalChapter.prompt.find(c.lengthPhrase), std::string::npos);
    auto overview = callsOf(gen, textbook ? PromptKind::textbookOverview : PromptKind::overview);
    ASSERT_EQ(overview.size(), 1u);
    EXPECT_EQ(overview[0].maxTokens, c.overviewLimit);
    EXPECT_EQ(callsOf(gen, textbook ? PromptKind::textbookPassage : PromptKind::passage).size(), 3u);

    ASSERT_EQ(summary.chapterSummaries.size(), 2u);
    EXPECT_EQ(summary.chapterSummaries[0].summary, "Half chapter.");
    EXPECT_EQ(summary.chapterSummaries[1].summary, textbook ? "Half chapter." : "Mid note.");
    EXPECT_EQ(summary.synopsis, "Whole.");
    EXPECT_EQ(summary.style, c.style);
    EXPECT_EQ(summary.modelTierID, tier.id);
  }
}

}  // namespace
}  // namespace sorvan::testing
