/*
 * Checks the stage that asks the model for notes on each chunk, together with the budgets,
 * progress reports and cache around it. In a run the paragraphs are counted first, then each
 * chunk's answer is looked up by key, and a missing one is generated and stored. The tests script
 * the generator, run a small book and compare calls, reports and cache contents. Where a document
 * is run twice, the second generator's calls show which answers were reused.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "core/import_error.h"
#include "core/text.h"
#include "summarize/chunk_cache_key.h"
#include "summarize/chunking_engine.h"
#include "summarize/tests/pipeline_test_support.h"

namespace sorvan::testing {
namespace {

using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;

TEST(PipelineBudgetTest, InputTokenBudgetTable) {
  struct Case {
    std::int64_t context, reserve, expected;
  };
  // The result is at most 0.6 * context and at least 384. Between these bounds the rows fit
  // (context - reserve - 700) * 0.85 rounded down: 4096 with 800 gives 2596 * 0.85 = 2206. With
  // 500 that would be 2461, so the 0.6 share, 2457, wins; 2048 with 900 gives 380 and is raised to
  // 384.
  const Case cases[] = {
      {4096, 800, 2206},   {4096, 500, 2457},   {4096, 900, 2121},   {4096, 1500, 1611},
      {4096, 1600, 1526},  {4096, 2600, 676},   {16384, 800, 9830},  {16384, 2600, 9830},
      {32768, 800, 19660}, {32768, 1500, 19660}, {2048, 800, 465},    {2048, 500, 720},
      {2048, 900, 384},    {2048, 2600, 384},   {1024, 500, 384},    {1024, 2600, 384},
      {0, 800, 384},       {-5, 800, 384},      {std::numeric_limits<std::int64_t>::min(), 2600, 384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummarizationPipeline::inputTokenBudget(c.context, c.reserve), c.expected)
        << c.context << " / " << c.reserve;
  }
  // A huge context is bounded by the 0.6 share and does not overflow.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_GT(SummarizationPipeline::inputTokenBudget(huge, 800), 0);
  // A plain context - reserve would overflow here and could turn negative; the result must stay
  // positive.
  EXPECT_GT(SummarizationPipeline::inputTokenBudget(huge, std::numeric_limits<std::int64_t>::min()), 0);
}

TEST(PipelineBudgetTest, ReservesByDepth) {
  // These values serve as answer limits and also shrink the input budget: in a 4096-token context
  // a chapter reserve of 900 leaves 2121 tokens of notes per prompt, and 1500 leaves 1611.
  EXPECT_EQ(SummarizationPipeline::chapterReserve(Depth::brief), 500);
  EXPECT_EQ(SummarizationPipeline::chapterReserve(Depth::standard), 900);
  EXPECT_EQ(SummarizationPipeline::chapterReserve(Depth::inDepth), 1500);
  EXPECT_EQ(SummarizationPipeline::overviewReserve(Depth::brief), 900);
  EXPECT_EQ(SummarizationPipeline::overviewReserve(Depth::standard), 1600);
  EXPECT_EQ(SummarizationPipeline::overviewReserve(Depth::inDepth), 2600);
}

TEST_F(PipelineTest, DocumentWithoutTextReportsPreparingAndFails) {
  ImportedDocument document = book({0, 0});
  try {
    run(document);
    FAIL() << "expected a failure";
  } catch (const ImportError& error) {
    EXPECT_EQ(error, ImportError::malformedDocument("document produced no summarizable text"));
  }
  EXPECT_EQ(phases(), std::vector<Phase>{Phase::preparing()});
  EXPECT_EQ(generator.completionCount(), 0);
  EXPECT_TRUE(cache.writtenKeys().empty());
  // One count for the whole run: an empty batch per chapter.
  auto calls = generator.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].kind, ScriptedTextGenerator::CallKind::countTokens);
  EXPECT_EQ(calls[0].batches, (std::vector<std::vector<std::string>>{{}, {}}));
}

TEST_F(PipelineTest, FailingTokenCountEndsTheRunBeforeAnyChunk) {
  // The count comes after the preparing report and before any completion, and its error reaches
  // the caller with its type kept.
  generator.setCountTokensError(std::make_exception_ptr(UserFacingError("The tokenizer could not be read.")));
  EXPECT_THROW(run(book({2})), UserFacingError);
  EXPECT_EQ(phases(), std::vector<Phase>{Phase::preparing()});
  EXPECT_EQ(generator.completionCount(), 0);
}

TEST_F(PipelineTest, ReportsEveryStepInOrderWithTheLatestSpeed) {
  // Chapter 0: two chunks (merged by the model); chapter 1: one chunk.
  ScriptedReply fast = ScriptedReply::answer(kMapAnswer);
  // Speeds are tied to call numbers: 1 to 3 are passages, 4 merges chapter 0 and 5 is the
  // overview. Call 2 gets no speed here, and the report after it still shows 10. Chapter 1 makes
  // no merge call, so finalizing repeats the 40, and no report follows the overview to show its
  // 99.
  fast.tokensPerSecond = 10;
  generator.replyAtCall(1, fast);
  ScriptedReply faster = ScriptedReply::answer(kMapAnswer);
  faster.tokensPerSecond = 30;
  generator.replyAtCall(3, faster);
  ScriptedReply merge = ScriptedReply::answer("## SUMMARY\nMerged.\n");
  merge.tokensPerSecond = 40;
  generator.replyAtCall(4, merge);
  ScriptedReply overview = ScriptedReply::answer("## SYNOPSIS\nAll of it.\n");
  overview.tokensPerSecond = 99;
  generator.replyAtCall(5, overview);

  SummaryDocument summary = run(book({2, 1}));

  using P = SummarizationProgress;
  std::vector<P> expected = {
      P{Phase::preparing(), std::nullopt},       P{Phase::mapping(0, 3), std::nullopt},
      P{Phase::mapping(1, 3), 10.0},             P{Phase::mapping(2, 3), 10.0},
      P{Phase::mapping(3, 3), 30.0},             P{Phase::reducingChapters(0, 2), 30.0},
      P{Phase::reducingChapters(1, 2), 40.0},    P{Phase::finalizing(), 40.0},
  };
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(promptKinds(), (std::vector<PromptKind>{PromptKind::passage, PromptKind::passage, PromptKind::passage,
                                                    PromptKind::chapter, PromptKind::overview}));
  for (const auto& call : callsOf(PromptKind::passage)) {
    EXPECT_EQ(call.maxTokens, 800);
    EXPECT_FALSE(call.reasoning);
    EXPECT_FALSE(call.hadTokenCallback);
    EXPECT_EQ(call.tierID, tier.id);
  }
  // The paragraphs are counted once, one batch per chapter.
  auto calls = generator.calls();
  EXPECT_EQ(calls[0].kind, ScriptedTextGenerator::CallKind::countTokens);
  EXPECT_EQ(calls[0].batches, (std::vector<std::vector<std::string>>{{paragraph(0, 0), paragraph(0, 1)},
                                                                     {paragraph(1, 0)}}));
  EXPECT_EQ(calls[1].kind, ScriptedTextGenerator::CallKind::contextTokens);
  // The passage prompt names the book, the chapter and the part.
  EXPECT_NE(callsOf(PromptKind::passage)[1].prompt.find("(part 2 of 2)"), std::string::npos);
  EXPECT_EQ(summary.synopsis, "All of it.");
}

TEST_F(PipelineTest, SecondRunFindsEveryMapAnswerInTheCache) {
  ImportedDocument document = book({2, 1, 1});
  ScriptedReply fast = ScriptedReply::answer(kMapAnswer);
  fast.tokensPerSecond = 12;
  generator.setDefaultReply(fast);
  SummaryDocument first = run(document);
  EXPECT_EQ(cache.writtenKeys().size(), 4u);

  ScriptedTextGenerator second;
  // Paragraphs must count the same as in the first run, or the chunk borders would move and the
  // keys, which include the text's hash, would no longer match.
  second.setTokenCounter([](const std::string& t) -> std::int64_t {
    return t.starts_with(kParagraphMark) ? kParagraphTokens : static_cast<std::int64_t>(t.size() / 4);
  });
  second.setDefaultReply(ScriptedReply::answer(kMapAnswer));
  SummaryDocument again = run(second, document);

  EXPECT_TRUE(callsOf(second, PromptKind::passage).empty());
  EXPECT_EQ(cache.writtenKeys().size(), 4u) << "nothing written on the second run";
  EXPECT_EQ(cache.hitCount(), 4);
  // Cached answers carry no speed, and mapping comes before any merge, so these reports have none.
  // The check needs reports to hold the second run alone, as the first one ran at 12.
  for (const auto& report : reports) {
    if (report.phase.kind == Phase::Kind::mapping) {
      EXPECT_EQ(report.tokensPerSecond, std::nullopt);
    }
  }
  EXPECT_EQ(again.chapterSummaries, first.chapterSummaries);
}

// Which runs share map answers: the keys read by one run of each style.
TEST_F(PipelineTest, DepthsAndBookGenresShareKeysButTextbookAndOtherTiersDoNot) {
  ImportedDocument document = book({1, 2});
  // Starts from an empty cache so that every chunk is a miss and its key is written; the returned
  // set is thus the keys of one whole run.
  auto keysOf = [&](SummaryStyle style, const ModelTier& with) {
    InMemoryChunkCache fresh;
    ScriptedTextGenerator gen;
    gen.setTokenCounter([](const std::string& t) -> std::int64_t {
      return t.starts_with(kParagraphMark) ? kParagraphTokens : 1;
    });
    gen.setDefaultReply(ScriptedReply::answer(kMapAnswer));
    SummarizationPipeline(gen, fresh).summarize(document, with, style, false, {});
    auto keys = fresh.writtenKeys();
    return std::set<std::string>(keys.begin(), keys.end());
  };
  auto base = keysOf({Depth::brief, Genre::fiction}, tier);
  ASSERT_EQ(base.size(), 3u);
  // Depth and the fiction, nonfiction and automatic genres do not enter the key, so changing them
  // reuses the passage answers. The textbook genre and the tier do.
  EXPECT_EQ(keysOf({Depth::inDepth, Genre::fiction}, tier), base);
  EXPECT_EQ(keysOf({Depth::standard, Genre::nonfiction}, tier), base);
  EXPECT_EQ(keysOf({Depth::brief, Genre::automatic}, tier), base);
  auto textbook = keysOf({Depth::brief, Genre::textbook}, tier);
  auto otherTier = keysOf({Depth::brief, Genre::fiction}, testTier("other-tier"));
  for (const auto& key : base) {
    // Checking key by key proves that the sets have nothing in common; unequal sets could still
    // share some keys.
    EXPECT_FALSE(textbook.contains(key));
    EXPECT_FALSE(otherTier.contains(key));
  }
}

TEST_F(PipelineTest, CacheKeyIsTheDigestOfHashTierAndVersion) {
  // With one paragraph per chunk the chunk's text is the paragraph itself, so its hash can be
  // computed here without running the chunker.
  const std::string hash = ChunkingEngine::contentHash(paragraph(0, 0));
  for (Genre genre : {Genre::fiction, Genre::textbook}) {
    InMemoryChunkCache fresh;
    generator.setDefaultReply(ScriptedReply::answer(kMapAnswer));
    SummarizationPipeline(generator, fresh).summarize(book({1}), tier, {Depth::standard, genre}, false, {});
    ASSERT_EQ(fresh.writtenKeys().size(), 1u);
    const std::string key = fresh.writtenKeys()[0];
    const std::string suffix = genre == Genre::textbook ? "|textbook" : "";
    EXPECT_EQ(key, text::sha256Hex(hash + "|" + tier.id + "|v1" + suffix));
    // The version is part of the hashed text, so changing it makes every stored answer a miss.
    EXPECT_NE(key, text::sha256Hex(hash + "|" + tier.id + suffix));
    EXPECT_TRUE(ChunkCacheKey::isWellFormed(key)) << key;
  }
}

TEST_F(PipelineTest, MapAnswersAreCachedExactlyAsReturned) {
  // Blanks at both ends, the thought section and an empty reply are stored untouched, so any
  // cleaning has to happen when an answer is used, on cached and fresh ones alike.
  const std::string raw = "  <|channel>thought musing<channel|>\n## SUMMARY\nBody  \n\n";
  generator.replyWhenContains(paragraph(0, 0), ScriptedReply::answer(raw));
  generator.replyWhenContains(paragraph(0, 1), ScriptedReply::answer(""));
  run(book({2}));
  std::multiset<std::string> stored;
  for (const auto& [key, text] : cache.entries()) stored.insert(text);
  EXPECT_EQ(stored, (std::multiset<std::string>{raw, ""}));
}

TEST_F(PipelineTest, TermsAndFormulasAreHarvestedWhateverTheGenre) {
  generator.replyWhenContains(
      paragraph(0, 0),
      ScriptedReply::answer("## SUMMARY\nS.\n\n## TERMS\n- Entropy — a measure of disorder\n\n## FORMULAS\n- E = mc^2\n"));
  SummaryDocument summary = run(book({1}), {Depth::standard, Genre::fiction});
  ASSERT_TRUE(summary.glossary.has_value());
  ASSERT_EQ(summary.glossary->size(), 1u);
  EXPECT_EQ((*summary.glossary)[0].term, "Entropy");
  EXPECT_EQ(summary.formulas, std::vector<std::string>{"E = mc^2"});
}

TEST_F(PipelineTest, FailedMapCallKeepsEarlierAnswersForTheNextRun) {
  ImportedDocument document = book({3, 3});
  // Call 5 is paragraph(1, 1): three passages of chapter 0 and one of chapter 1 are stored by
  // then, which matches the report mapping(4, 6).
  generator.failAtCall(5, GenerationFailure::declined("The model declined."));
  try {
    run(document);
    FAIL() << "expected the model's failure";
  } catch (const GenerationFailure& failure) {
    EXPECT_EQ(failure, GenerationFailure::declined("The model declined."));
  }
  EXPECT_EQ(cache.entries().size(), 4u);
  EXPECT_EQ(reports.back().phase, Phase::mapping(4, 6));

  ScriptedTextGenerator second;
  second.setTokenCounter([](const std::string& t) -> std::int64_t {
    return t.starts_with(kParagraphMark) ? kParagraphTokens : 1;
  });
  second.setDefaultReply(ScriptedReply::answer(kMapAnswer));
  run(second, document);
  auto passages = callsOf(second, PromptKind::passage);
  ASSERT_EQ(passages.size(), 2u);
  // The second run's first completion is the passage that failed before, so nothing was asked
  // ahead of it.
  EXPECT_EQ(passages[0].completionNumber, 1);
  EXPECT_NE(passages[0].prompt.find(paragraph(1, 1)), std::string::npos);
}

TEST_F(PipelineTest, FailedFirstMapCallCachesNothing) {
  generator.failAtCall(1, GenerationFailure::contextOverflow("The passage is too long."));
  EXPECT_THROW(run(book({2})), GenerationFailure);
  // A failed call stores no entry, so a later run would ask for this passage again.
  EXPECT_TRUE(cache.entries().empty());
}

}  // namespace
}  // namespace sorvan::testing
