/*
 * Checks that a stop or a failure ends a pipeline run at the expected place and that finished map
 * answers survive it. StopAfterAnswer sits between the pipeline and a scripted generator and
 * requests the stop after a chosen answer, which makes the cancellation point repeatable without
 * timing. Completion counts and the last progress report show where the run ended. The later tests
 * run the same document again on the same stored answers and check which passages the model is
 * still asked for.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "summarize/file_chunk_result_cache.h"
#include "summarize/tests/pipeline_test_support.h"
#include "tests/support/temp_dir.h"

namespace sorvan::testing {
namespace {

// Passes every call to a scripted generator and requests a stop once the
// `nth` answer to a prompt of `kind` has come back, so the run sees the stop
// at its next cancellation point.
class StopAfterAnswer final : public TextGenerator {
 public:
  // The generator and the stop source are kept by reference and must outlive this object.
  StopAfterAnswer(ScriptedTextGenerator& inner, std::stop_source& source, PromptKind kind, int nth)
      : inner_(inner), source_(source), kind_(kind), nth_(nth) {}

 private:
  void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) override {
    inner_.prepare(tier, progress, std::move(stop));
  }
  void doUnload() override { inner_.unload(); }
  std::optional<std::string> doActiveTierID() override { return inner_.activeTierID(); }
  GeneratedResponse doGenerate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                               bool reasoning, const TokenCallback& onToken, std::stop_token stop) override {
    GeneratedResponse response = inner_.generate(prompt, tier, maxTokens, reasoning, onToken, std::move(stop));
    // The answer is complete before the stop is requested and is still returned, so the caller can
    // store it. Because && short-circuits, seen_ counts just the prompts of the chosen kind, and
    // the equality makes the stop fire once.
    if (promptKind(prompt) == kind_ && ++seen_ == nth_) source_.request_stop();
    return response;
  }
  GeneratedResponse doChat(const std::string& system, const std::vector<ChatTurn>& turns, const ModelTier& tier,
                           std::int64_t maxTokens, const TokenCallback& onToken, std::stop_token stop) override {
    return inner_.chat(system, turns, tier, maxTokens, onToken, std::move(stop));
  }
  std::vector<std::vector<std::int64_t>> doCountTokens(const std::vector<std::vector<std::string>>& batches,
                                                       const ModelTier& tier) override {
    return inner_.countTokens(batches, tier);
  }
  std::int64_t doContextTokens(const ModelTier& tier) override { return inner_.contextTokens(tier); }

  ScriptedTextGenerator& inner_;
  std::stop_source& source_;
  PromptKind kind_;
  int nth_;
  int seen_ = 0;
};

// Notes and chapter summaries holding "Huge" never share a batch.
void makeHugeTextsAlone(ScriptedTextGenerator& generator) {
  generator.setTokenCounter([](const std::string& t) -> std::int64_t {
    // Source paragraphs are tested first, so they keep their usual size and the chunking of the
    // book does not change.
    if (t.starts_with(kParagraphMark)) return kParagraphTokens;
    return t.find("Huge") != std::string::npos ? 5000 : 1;
  });
}

TEST_F(PipelineTest, CancellationAtEveryNamedPoint) {
  // For chapters {2, 1} stopped after the first chapter answer, 3 passages and 1 merge give 4
  // completions, and the last report is still reducingChapters(0, 2) because the stop is seen
  // before the next one. A chapter with one chunk needs no chapter call, so {1, 1, 1} reaches its
  // first digest as completion 4.
  struct Case {
    const char* point;
    std::vector<int> chapters;
    PromptKind stopAfter;
    int nth;
    std::function<void(ScriptedTextGenerator&)> setUp;
    bool reasoning;
    int completions;
    Phase lastReport;
  };
  auto none = [](ScriptedTextGenerator&) {};
  const Case cases[] = {
      {"before a chunk", {3}, PromptKind::passage, 1, none, false, 1, Phase::mapping(0, 3)},
      {"before the first chapter", {1, 1}, PromptKind::passage, 2, none, false, 2, Phase::mapping(2, 2)},
      {"before the next chapter", {2, 1}, PromptKind::chapter, 1, none, false, 4, Phase::reducingChapters(0, 2)},
      {"before a merge batch", {3}, PromptKind::chapter, 1,
       [](ScriptedTextGenerator& g) {
         // Replaces the counter set in the loop, which works because setUp runs after it. Three
         // huge notes need more than one batch, so a further batch is still due when the stop
         // arrives.
         makeHugeTextsAlone(g);
         g.setDefaultReply(ScriptedReply::answer("## SUMMARY\nHuge note.\n"));
       },
       false, 4, Phase::reducingChapters(0, 1)},
      {"before finalizing", {2}, PromptKind::chapter, 1, none, false, 3, Phase::reducingChapters(0, 1)},
      {"before a digest batch", {1, 1, 1}, PromptKind::digest, 1,
       [](ScriptedTextGenerator& g) {
         makeHugeTextsAlone(g);
         g.setDefaultReply(ScriptedReply::answer("## SUMMARY\nHuge chapter.\n"));
       },
       false, 4, Phase::finalizing()},
      // No check of its own before the retry: the back end ends the call.
      {"inside the overview retry", {1}, PromptKind::overview, 1,
       [](ScriptedTextGenerator& g) {
         // The answer holds an unfinished thought and no summary, so the overview is asked for
         // again. That call counts too: one passage and two overviews make 3 completions.
         g.replyWhenStartsWith("Below are chapter-by-chapter", ScriptedReply::answer("<|channel>thought cut"));
       },
       true, 3, Phase::finalizing()},
  };
  for (const Case& c : cases) {
    // New objects for each row: a stop request cannot be taken back, and answers left in a cache
    // would lower the completion count.
    ScriptedTextGenerator inner;
    inner.setTokenCounter([](const std::string& t) -> std::int64_t {
      return t.starts_with(kParagraphMark) ? kParagraphTokens : 1;
    });
    inner.setDefaultReply(ScriptedReply::answer(kMapAnswer));
    c.setUp(inner);
    InMemoryChunkCache fresh;
    std::stop_source source;
    StopAfterAnswer stopping(inner, source, c.stopAfter, c.nth);
    std::vector<Phase> seen;
    SummarizationPipeline pipeline(stopping, fresh);
    EXPECT_THROW(pipeline.summarize(book(c.chapters), tier, {}, c.reasoning,
                                    [&](const SummarizationProgress& p) { seen.push_back(p.phase); },
                                    source.get_token()),
                 Cancelled)
        << c.point;
    EXPECT_EQ(inner.completionCount(), c.completions) << c.point;
    ASSERT_FALSE(seen.empty()) << c.point;
    EXPECT_EQ(seen.back(), c.lastReport) << c.point;
  }
}

TEST_F(PipelineTest, MapAnswerIsCachedBeforeTheNextCancellationCheck) {
  StopAfterAnswer stopping(generator, stopSource, PromptKind::passage, 2);
  SummarizationPipeline pipeline(stopping, cache);
  EXPECT_THROW(pipeline.summarize(book({4}), tier, {}, false, {}, stopSource.get_token()), Cancelled);
  // The second answer triggered the stop, yet it is among the two entries: storing comes before
  // the next check.
  EXPECT_EQ(cache.entries().size(), 2u);
}

TEST_F(PipelineTest, CancelledWhileTheModelIsAnswering) {
  // The run works on another thread and blocks inside call 2. Waiting until it is held ensures
  // that the stop arrives during that call, and get() ends the run before cache and reports are
  // read here.
  generator.holdAtCall(2);
  auto running = std::async(std::launch::async, [&] { return run(book({3})); });
  ASSERT_TRUE(generator.waitUntilHeld());
  stopSource.request_stop();
  EXPECT_THROW(running.get(), Cancelled);
  EXPECT_EQ(cache.entries().size(), 1u);
  EXPECT_EQ(reports.back().phase, Phase::mapping(1, 3));
}

TEST_F(PipelineTest, ResumesAfterACancelledRunWithoutAskingAgain) {
  ImportedDocument document = book({2, 2});
  // mapping(3, 4) is reported once three answers are stored, so the stop leaves one passage,
  // paragraph(1, 1), for the next run.
  onReport = [this](const SummarizationProgress& p) {
    if (p.phase == Phase::mapping(3, 4)) stopSource.request_stop();
  };
  EXPECT_THROW(run(document), Cancelled);
  EXPECT_EQ(cache.entries().size(), 3u);

  // Both must be reset: the callback would stop the second run at the same report, and a
  // stop_source that has been triggered stays so.
  onReport = nullptr;
  stopSource = std::stop_source();
  ScriptedTextGenerator second;
  second.setTokenCounter([](const std::string& t) -> std::int64_t {
    return t.starts_with(kParagraphMark) ? kParagraphTokens : 1;
  });
  second.setDefaultReply(ScriptedReply::answer(kMapAnswer));
  SummaryDocument summary = run(second, document);
  auto passages = callsOf(second, PromptKind::passage);
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_NE(passages[0].prompt.find(paragraph(1, 1)), std::string::npos);
  EXPECT_EQ(summary.chapterSummaries.size(), 2u);
}

// The on-disk cache as the application uses it: a run that fails part way
// and a later run (with a new cache object, as after a restart) that asks the
// model only for the chunks not yet answered.
TEST_F(PipelineTest, ResumesFromTheFileCacheAfterAFailedRun) {
  TempDir folder;
  ImportedDocument document = book({2, 3});
  // Replies depend on the passage and not on the call number, so the failing, resumed and whole
  // runs get equal answers although their calls are numbered differently.
  auto answers = [](ScriptedTextGenerator& g) {
    g.setTokenCounter([](const std::string& t) -> std::int64_t {
      return t.starts_with(kParagraphMark) ? kParagraphTokens : 1;
    });
    for (int c = 0; c < 2; ++c) {
      for (int p = 0; p < 3; ++p) {
        g.replyWhenContains("The passage:\n\n" + paragraph(c, p),
                            ScriptedReply::answer("## SUMMARY\nNote " + std::to_string(c) + "." + std::to_string(p) +
                                                  "\n## QUOTES\n- \"Quote from " + paragraph(c, p) + "\"\n"));
      }
    }
    g.setDefaultReply(ScriptedReply::answer("## SYNOPSIS\nThe whole book.\n"));
  };
  {
    ScriptedTextGenerator failing;
    answers(failing);
    // Call 4 is the second passage of chapter 1, so three answers are on disk and paragraphs (1,
    // 1) and (1, 2) remain.
    failing.failAtCall(4, GenerationFailure::declined("The model declined."));
    FileChunkResultCache disk(folder.path() / "ChunkCache");
    EXPECT_THROW(SummarizationPipeline(failing, disk).summarize(document, tier, {}, false, {}), GenerationFailure);
  }
  ScriptedTextGenerator resumed;
  answers(resumed);
  FileChunkResultCache disk(folder.path() / "ChunkCache");
  SummaryDocument summary = SummarizationPipeline(resumed, disk).summarize(document, tier, {}, false, {});
  auto passages = callsOf(resumed, PromptKind::passage);
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_NE(passages[0].prompt.find(paragraph(1, 1)), std::string::npos);
  EXPECT_NE(passages[1].prompt.find(paragraph(1, 2)), std::string::npos);

  // The same summary as a run that was never interrupted.
  ScriptedTextGenerator whole;
  answers(whole);
  InMemoryChunkCache memory;
  SummaryDocument expected = SummarizationPipeline(whole, memory).summarize(document, tier, {}, false, {});
  EXPECT_EQ(summary.chapterSummaries, expected.chapterSummaries);
  EXPECT_EQ(summary.quotes, expected.quotes);
  // One quote per passage: three come from answers read from disk and two from the resumed run.
  EXPECT_EQ(summary.quotes.size(), 5u);
  EXPECT_EQ(summary.synopsis, "The whole book.");
}

}  // namespace
}  // namespace sorvan::testing
