/*
 * Checks how the pipeline turns per-chunk answers into chapter summaries, an overview and
 * harvested lists, and how many model calls that takes. Scripted replies are matched to prompts by
 * opening words, contained paragraph or call number, and the recorded prompts, token limits and
 * final document are compared. Grouping, note and uniqueness helpers are called directly, without
 * the fixture. Tests that loop over whole runs build a new generator and cache per case, so no
 * answer or call count carries over. Replies and token counters must be set before the run they
 * steer.
 */
#include <gtest/gtest.h>

#include "core/import_error.h"
#include "summarize/tests/pipeline_test_support.h"

namespace sorvan::testing {
namespace {

using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;
using ChapterSummary = SummaryDocument::ChapterSummary;
using GlossaryEntry = SummaryDocument::GlossaryEntry;

// A generator whose token counts cover only the first `counted` texts of a batch.
class FewCountsGenerator : public ScriptedTextGenerator {
 public:
  explicit FewCountsGenerator(std::vector<std::vector<std::int64_t>> counts) : counts_(std::move(counts)) {}

 private:
  // Both arguments are ignored: the fixed table comes back whatever batch is asked about, so it
  // can be shorter than the request.
  std::vector<std::vector<std::int64_t>> doCountTokens(const std::vector<std::vector<std::string>>&,
                                                       const ModelTier&) override {
    return counts_;
  }
  // One inner list per requested batch. {{3}} counts only the first text of the first batch, while
  // {} has no list for the batch at all.
  std::vector<std::vector<std::int64_t>> counts_;
};

// Batches hold indices into the texts, in their original order, and close on either of two limits:
// the token budget or thirty entries. The budget is inclusive: 50 + 50 fits into 100, and the next
// 1 would make 101. A text above the budget is neither dropped nor split but gets a batch to
// itself, and the text after it starts afresh.
TEST(PipelineBatchTest, GroupIntoBatchesTable) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> costs;
    std::int64_t budget;
    std::vector<std::vector<std::size_t>> expected;
  };
  // Thirty-one texts of cost 10 add up to 310, far below the budget of 100000, so only the limit
  // on entries can split them. Index 30 is then left for a second batch.
  std::vector<std::int64_t> thirtyOne(31, 10);
  std::vector<std::vector<std::size_t>> thirtyAndOne(2);
  for (std::size_t i = 0; i < 30; ++i) thirtyAndOne[0].push_back(i);
  thirtyAndOne[1].push_back(30);
  const Case cases[] = {
      {"all fit", {10, 20, 30}, 100, {{0, 1, 2}}},
      {"exactly the budget", {50, 50, 1}, 100, {{0, 1}, {2}}},
      {"oversized note alone", {10, 500, 10, 10}, 100, {{0}, {1}, {2, 3}}},
      {"oversized first", {500, 10}, 100, {{0}, {1}}},
      {"thirty at most", thirtyOne, 100000, thirtyAndOne},
  };
  for (const Case& c : cases) {
    ScriptedTextGenerator generator;
    std::vector<std::string> texts;
    for (std::int64_t cost : c.costs) texts.push_back(std::to_string(cost));
    // Each text is its own cost written in digits, so "500" counts as 500 tokens.
    generator.setTokenCounter([](const std::string& t) -> std::int64_t { return std::stoll(t); });
    EXPECT_EQ(SummarizationPipeline::groupIntoBatches(generator, texts, c.budget, testTier()), c.expected) << c.name;
    // All texts of a case are counted in a single generator call, not one call per text.
    EXPECT_EQ(generator.calls().size(), 1u) << c.name;
  }
}

// With fewer than two texts there is nothing to divide, so the generator isn't asked. A lone text
// forms a batch even when it is far too long for the budget, as the 4000 characters against 100
// tokens show.
TEST(PipelineBatchTest, NoOrOneTextNeedsNoCount) {
  ScriptedTextGenerator generator;
  EXPECT_TRUE(SummarizationPipeline::groupIntoBatches(generator, {}, 100, testTier()).empty());
  EXPECT_EQ(SummarizationPipeline::groupIntoBatches(generator, {std::string(4000, 'x')}, 100, testTier()),
            (std::vector<std::vector<std::size_t>>{{0}}));
  EXPECT_TRUE(generator.calls().empty());
}

// The fallback divides by four and rounds down, so "a" costs 0 and ten characters cost 2. It is
// applied text by text: a count that was returned is still used for its own text.
TEST(PipelineBatchTest, TextsWithoutACountCostAQuarterOfTheirCharacters) {
  // Ten characters cost 2; "é" written decomposed is one character.
  const std::vector<std::string> texts = {"a", "0123456789", "0123456789", "e\u0301e\u0301e\u0301e\u0301"};
  // The 3 belongs to "a". The first batch is 3 + 2 = 5, another 2 would make 7, and the second
  // batch ends at 2 + 1 = 3.
  FewCountsGenerator few(std::vector<std::vector<std::int64_t>>{{3}});
  // Costs 3, 2, 2, 1: a budget of 5 closes after the second text.
  EXPECT_EQ(SummarizationPipeline::groupIntoBatches(few, texts, 5, testTier()),
            (std::vector<std::vector<std::size_t>>{{0, 1}, {2, 3}}));
  // Without even the first count "a" drops from 3 to 0, so three texts fit: 0 + 2 + 2 = 4, and the
  // last one would make 5.
  FewCountsGenerator none(std::vector<std::vector<std::int64_t>>{});
  // Costs 0, 2, 2, 1.
  EXPECT_EQ(SummarizationPipeline::groupIntoBatches(none, texts, 4, testTier()),
            (std::vector<std::vector<std::size_t>>{{0, 1, 2}, {3}}));
}

// A note is the summary, or the synopsis if there is no summary, followed by the key points on one
// line joined with "; ". With key points alone the line break before them stays, so the note
// starts with an empty line. An answer with neither gives an empty note.
TEST(PipelineNoteTest, ChunkNoteTable) {
  struct Case {
    const char* answer;
    const char* note;
  };
  const Case cases[] = {
      {"## SUMMARY\nText.\n## KEY POINTS\n- one\n- two\n", "Text.\nKey points: one; two"},
      {"## SUMMARY\nText.\n", "Text."},
      {"## SYNOPSIS\nAlso text.\n", "Also text."},
      {"## KEY POINTS\n- one\n", "\nKey points: one"},
      {"## THEMES\n- unused\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummarizationPipeline::chunkNote(SectionedResponse(c.answer)), c.note) << c.answer;
  }
}

// Outside the textbook genre the answer for a lone chunk already is the chapter summary, so its
// sections are taken over without a merge. Key concepts stand in for key points, and questions are
// left out even when the answer has them.
TEST_F(PipelineTest, OneChunkChapterNeedsNoModelCall) {
  struct Case {
    const char* answer;
    ChapterSummary expected;
  };
  const Case cases[] = {
      {"## SUMMARY\nShort.\n## KEY POINTS\n- k\n", {"Chapter 2", "Short.", {"k"}, std::nullopt}},
      {"## SYNOPSIS\nFrom synopsis.\n", {"Chapter 2", "From synopsis.", {}, std::nullopt}},
      {"## KEY CONCEPTS\n- c\n## QUESTIONS\n- Why?\n", {"Chapter 2", "", {"c"}, std::nullopt}},
  };
  for (const Case& c : cases) {
    ScriptedTextGenerator gen;
    InMemoryChunkCache fresh;
    // Anything that isn't a paragraph costs 1, so the notes of the two-chunk chapter fit into one
    // merge call.
    gen.setTokenCounter([](const std::string& t) -> std::int64_t {
      return t.starts_with(kParagraphMark) ? kParagraphTokens : 1;
    });
    gen.setDefaultReply(ScriptedReply::answer(kMapAnswer));
    // paragraph() counts from zero, so chapter 1 here is the book's "Chapter 2", the one with a
    // single chunk. Its text occurs in the passage prompt, which keeps this reply away from the
    // merge and overview calls.
    gen.replyWhenContains(paragraph(1, 0), ScriptedReply::answer(c.answer));
    SummaryDocument summary =
        SummarizationPipeline(gen, fresh).summarize(book({2, 1}), tier, {}, false, {});
    ASSERT_EQ(summary.chapterSummaries.size(), 2u);
    EXPECT_EQ(summary.chapterSummaries[1], c.expected) << c.answer;
    EXPECT_EQ(callsOf(gen, PromptKind::chapter).size(), 1u) << "only the two-chunk chapter is merged";
  }
}

// Two ways for a chapter to vanish: "Chapter 2" has no paragraphs and is never counted, so the
// totals are 3, not 4; "Chapter 3" is mapped and counted, but its answer holds neither a summary
// nor points, so it is left out of the result.
TEST_F(PipelineTest, EmptyChapterSummariesAreDroppedAndChaptersWithoutTextSkipped) {
  ImportedDocument document = book({1, 0, 1, 1});
  generator.replyWhenContains(paragraph(2, 0), ScriptedReply::answer("## THEMES\n- nothing usable\n"));
  SummaryDocument summary = run(document);
  // Mapping reports how many chunks are done and so runs from 0 to 3. Reducing reports the chapter
  // about to be handled and stops at 2 of 3, after which finalizing follows directly.
  EXPECT_EQ(phases(), (std::vector<Phase>{Phase::preparing(), Phase::mapping(0, 3), Phase::mapping(1, 3),
                                          Phase::mapping(2, 3), Phase::mapping(3, 3),
                                          Phase::reducingChapters(0, 3), Phase::reducingChapters(1, 3),
                                          Phase::reducingChapters(2, 3), Phase::finalizing()}));
  ASSERT_EQ(summary.chapterSummaries.size(), 2u);
  EXPECT_EQ(summary.chapterSummaries[0].title, "Chapter 1");
  EXPECT_EQ(summary.chapterSummaries[1].title, "Chapter 4");
  // The overview sees only the surviving chapters.
  auto overview = callsOf(PromptKind::overview);
  ASSERT_EQ(overview.size(), 1u);
  // The overview numbers its entries by position among the survivors while the title stays as it
  // was, hence "Chapter 2: Chapter 4".
  EXPECT_NE(overview[0].prompt.find("Chapter 2: Chapter 4\n"), std::string::npos);
}

// Empty answers don't stop the run early: both chapters are mapped and reduced, and only then does
// the lack of any usable chapter raise the error.
TEST_F(PipelineTest, NoUsableContentFailsAfterTheLastChapter) {
  generator.setDefaultReply(ScriptedReply::answer(""));
  try {
    run(book({1, 1}));
    FAIL() << "expected a failure";
  } catch (const ImportError& error) {
    EXPECT_EQ(error, ImportError::malformedDocument("summarization produced no usable content"));
  }
  // Neither a finalizing report nor an overview call follows. The two completions are the two
  // passages, each asked once.
  EXPECT_EQ(reports.back().phase, Phase::reducingChapters(1, 2));
  EXPECT_EQ(generator.completionCount(), 2);
}

// A textbook chapter is merged even when it has only one chunk, because the questions come from
// the chapter prompt and not from the passage prompt.
TEST_F(PipelineTest, TextbookSingleChunkGoesThroughTheTextbookChapterPrompt) {
  generator.replyWhenStartsWith("You are producing study notes",
                                ScriptedReply::answer("## SUMMARY\nStudy note.\n## KEY POINTS\n- fact\n"));
  // The plain and the textbook chapter prompts share this opening, so the reply would fit both;
  // the check on prompt kinds below shows which one was sent.
  generator.replyWhenStartsWith(
      "Below are sequential notes",
      ScriptedReply::answer("## SUMMARY\nChapter study.\n## KEY CONCEPTS\n- concept\n## QUESTIONS\n- Why?\n"));
  generator.replyWhenStartsWith("Below are chapter-by-chapter study",
                                ScriptedReply::answer("## SYNOPSIS\nThe course.\n## THEMES\n- t\n## TAKEAWAYS\n- k\n"));
  SummaryStyle style{Depth::brief, Genre::textbook};
  SummaryDocument summary = run(book({1}), style);

  EXPECT_EQ(promptKinds(), (std::vector<PromptKind>{PromptKind::textbookPassage, PromptKind::textbookChapter,
                                                    PromptKind::textbookOverview}));
  auto chapter = callsOf(PromptKind::textbookChapter)[0];
  // The chapter prompt gets the condensed note, not the raw answer with its headings.
  EXPECT_NE(chapter.prompt.find("Part 1 notes:\nStudy note.\nKey points: fact"), std::string::npos);
  // Brief depth lowers the limits: 500 here and 900 for the overview, against the 900 and 1600
  // that the default style gets in other tests.
  EXPECT_EQ(chapter.maxTokens, 500);
  EXPECT_FALSE(chapter.reasoning);
  EXPECT_EQ(callsOf(PromptKind::textbookOverview)[0].maxTokens, 900);

  ASSERT_EQ(summary.chapterSummaries.size(), 1u);
  EXPECT_EQ(summary.chapterSummaries[0],
            (ChapterSummary{"Chapter 1", "Chapter study.", {"concept"}, std::vector<std::string>{"Why?"}}));
  EXPECT_EQ(summary.synopsis, "The course.");
  EXPECT_EQ(summary.themes, std::vector<std::string>{"t"});
  EXPECT_EQ(summary.takeaways, std::vector<std::string>{"k"});
  EXPECT_EQ(summary.style, style);
  // The genre alone doesn't create these lists. Since no answer has a TERMS or FORMULAS section,
  // both stay absent instead of becoming empty vectors.
  EXPECT_FALSE(summary.glossary.has_value());
  EXPECT_FALSE(summary.formulas.has_value());
}

// The notes are short enough for the budget, so the split comes from the limit of thirty per
// batch: notes 1 to 30, then note 31 alone. The two partial summaries then fit into one final
// call.
TEST_F(PipelineTest, ThirtyOneNotesMakeTwoMergesThenTheFinalCall) {
  generator.replyWhenStartsWith("Below are sequential notes", ScriptedReply::answer("## SUMMARY\nPartial.\n"));
  SummaryDocument summary = run(book({31}));
  auto merges = callsOf(PromptKind::chapter);
  ASSERT_EQ(merges.size(), 3u);
  EXPECT_NE(merges[0].prompt.find("Part 30 notes:"), std::string::npos);
  EXPECT_EQ(merges[0].prompt.find("Part 31 notes:"), std::string::npos);
  // Part numbers restart in each merge, so the note of chunk 31 is "Part 1" here. A batch of one
  // note still goes to the model.
  EXPECT_EQ(merges[1].prompt.find("Part 2 notes:"), std::string::npos);
  EXPECT_NE(merges[2].prompt.find("Part 1 notes:\nPartial.\n\nPart 2 notes:\nPartial."), std::string::npos);
  EXPECT_EQ(merges[2].prompt.find("Part 3 notes:"), std::string::npos);
  for (const auto& call : merges) {
    EXPECT_EQ(call.maxTokens, 900);
    EXPECT_FALSE(call.reasoning);
  }
  EXPECT_EQ(summary.chapterSummaries[0].summary, "Partial.");
}

// Notes and partial summaries that never fit together: four merge levels,
// then the final call takes all partials of the fourth.
TEST_F(PipelineTest, MergesStopAfterFourLevels) {
  // Any text with "Huge" in it costs 5000, more than the tier's whole context of 4096, so no two
  // such notes can share a batch.
  generator.setTokenCounter([](const std::string& t) -> std::int64_t {
    if (t.starts_with(kParagraphMark)) return kParagraphTokens;
      return t.find("Huge") != std::string::npos ? 5000 : 1;
  });
  generator.setDefaultReply(ScriptedReply::answer("## SUMMARY\nHuge note.\n"));
  // "Huge" also appears in the merge answer. Without it the partials would cost 1 each, and
  // merging would end after the first level.
  generator.replyWhenStartsWith("Below are sequential notes", ScriptedReply::answer("## THEMES\n- t\nHuge"));
  SummaryDocument summary = run(book({3}));
  auto merges = callsOf(PromptKind::chapter);
  // Three notes, each alone in its batch, give three calls per level: 3 x 4 = 12, plus the final
  // call. Index 3 is therefore the first call of the second level, and index 12 the final one.
  ASSERT_EQ(merges.size(), 13u);
  // A partial without a summary section is the whole answer.
  EXPECT_NE(merges[3].prompt.find("Part 1 notes:\n## THEMES\n- t\nHuge"), std::string::npos);
  EXPECT_NE(merges[12].prompt.find("Part 3 notes:"), std::string::npos);
  // The final answer has no summary section either: the whole answer is the summary.
  EXPECT_EQ(summary.chapterSummaries[0].summary, "## THEMES\n- t\nHuge");
}

// Each chapter summary costs 5000, so every chapter is condensed on its own, three calls per
// level. A small digest costs 1 and ends this after 3 calls; one that stays huge is condensed
// again up to 3 x 4 = 12 calls, and the overview is still requested afterwards.
TEST_F(PipelineTest, DigestsCondenseChaptersThatDoNotFitTheOverview) {
  struct Case {
    const char* digestAnswer;
    std::size_t digestCalls;
  };
  // Digests that fit: one level. Digests that never fit: four levels.
  const Case cases[] = {{"## SUMMARY\nsmall digest\n", 3}, {"Huge digest", 12}};
  for (const Case& c : cases) {
    ScriptedTextGenerator gen;
    InMemoryChunkCache fresh;
    gen.setTokenCounter([](const std::string& t) -> std::int64_t {
      if (t.starts_with(kParagraphMark)) return kParagraphTokens;
      return t.find("Huge") != std::string::npos ? 5000 : 1;
    });
    gen.setDefaultReply(ScriptedReply::answer("## SUMMARY\nHuge chapter.\n"));
    // "Huge digest" has no SUMMARY heading, so the whole answer becomes the digest and keeps its
    // high cost at the next level.
    gen.replyWhenStartsWith("Below are summaries of several", ScriptedReply::answer(c.digestAnswer));
    gen.replyWhenStartsWith("Below are chapter-by-chapter", ScriptedReply::answer("Plain overview."));
    SummaryDocument summary = SummarizationPipeline(gen, fresh).summarize(book({1, 1, 1}), tier, {}, false, {});
    auto digests = callsOf(gen, PromptKind::digest);
    ASSERT_EQ(digests.size(), c.digestCalls) << c.digestAnswer;
    EXPECT_NE(digests[0].prompt.find("Chapter 1\nHuge chapter."), std::string::npos);
    EXPECT_EQ(digests[0].maxTokens, 900);
    auto overview = callsOf(gen, PromptKind::overview);
    ASSERT_EQ(overview.size(), 1u);
    // Digests carry no title; the chapter list keeps the chapters themselves.
    EXPECT_EQ(overview[0].prompt.find("Chapter 1: "), std::string::npos);
    // An entry without a title is written as its number alone, so the third digest shows up as
    // "Chapter 3" with no colon.
    EXPECT_NE(overview[0].prompt.find("Chapter 3\n"), std::string::npos);
    EXPECT_EQ(summary.chapterSummaries.size(), 3u);
    EXPECT_EQ(summary.synopsis, "Plain overview.");
  }
}

// A reasoning request gets 3200 tokens, twice the usual 1600. If nothing is left once the
// reasoning is removed, the overview is asked for once more with reasoning off and 1600 tokens.
// Text in front of an unclosed block survives, as "Partial" and "Answer" show, and an unusable
// block in the retry doesn't lead to a third call.
TEST_F(PipelineTest, OverviewReasoningAndRetry) {
  struct Case {
    const char* name;
    bool reasoning;
    const char* first;
    // Null means that no second overview call is expected. If one were made, it would get the
    // default reply and add a pair to the recorded calls.
    const char* retry;
    std::vector<std::pair<std::int64_t, bool>> calls;  // maxTokens, reasoning
    const char* synopsis;
  };
  const Case cases[] = {
      {"closed reasoning", true, "<|channel>thought hmm<channel|>## SYNOPSIS\nFirst.", nullptr, {{3200, true}},
       "First."},
      {"unclosed block", true, "<|channel>thought never ends", "## SYNOPSIS\nRetried.",
       {{3200, true}, {1600, false}}, "Retried."},
      {"only a closed block", true, "<|channel>thought all thought<channel|>", "## SYNOPSIS\nRetried.",
       {{3200, true}, {1600, false}}, "Retried."},
      {"retry cut short too", true, "<|channel>thought never ends", "Partial <|channel>thought cut",
       {{3200, true}, {1600, false}}, "Partial"},
      {"reasoning off", false, "Answer <|channel>thought never ends", nullptr, {{1600, false}}, "Answer"},
  };
  for (const Case& c : cases) {
    ScriptedTextGenerator gen;
    InMemoryChunkCache fresh;
    gen.setDefaultReply(ScriptedReply::answer(kMapAnswer));
    // One chapter with one chunk needs no merge, so the completions run passage, overview, retry;
    // 2 and 3 pick out the last two.
    gen.replyAtCall(2, ScriptedReply::answer(c.first));
    if (c.retry) gen.replyAtCall(3, ScriptedReply::answer(c.retry));
    SummaryDocument summary = SummarizationPipeline(gen, fresh).summarize(book({1}), tier, {}, c.reasoning, {});
    std::vector<std::pair<std::int64_t, bool>> made;
    for (const auto& call : callsOf(gen, PromptKind::overview)) made.emplace_back(call.maxTokens, call.reasoning);
    EXPECT_EQ(made, c.calls) << c.name;
    EXPECT_EQ(summary.synopsis, c.synopsis) << c.name;
    // The flag records what the caller asked for, so it stays true even when the text came from
    // the retry without reasoning.
    EXPECT_EQ(summary.usedExtendedReasoning, c.reasoning) << c.name;
  }
}

// The last fallback takes the answer unchanged, headings and final line break included, so an
// overview without the expected sections still gives a synopsis.
TEST_F(PipelineTest, SynopsisFallsBackToSummaryThenToTheWholeAnswer) {
  const std::pair<const char*, const char*> cases[] = {
      {"## SUMMARY\nFrom summary.\n## THEMES\n- a\n", "From summary."},
      {"## THEMES\n- a\n", "## THEMES\n- a\n"},
      {"Just prose.", "Just prose."},
  };
  for (const auto& [answer, synopsis] : cases) {
    ScriptedTextGenerator gen;
    InMemoryChunkCache fresh;
    gen.setDefaultReply(ScriptedReply::answer(kMapAnswer));
    gen.replyAtCall(2, ScriptedReply::answer(answer));
    SummaryDocument summary = SummarizationPipeline(gen, fresh).summarize(book({1}), tier, {}, false, {});
    EXPECT_EQ(summary.synopsis, synopsis) << answer;
  }
}

// The reply claims to come from another tier, yet the summary names the tier that was passed in.
TEST_F(PipelineTest, AssemblyRecordsTheAskedTierAndTheRun) {
  ScriptedReply other = ScriptedReply::answer(kMapAnswer);
  other.producedByTierID = "fallback-tier";
  generator.setDefaultReply(other);
  // Taken before the run so that the generation time can be bracketed without a fixed clock.
  const Date before = Date::now();
  SummaryStyle style{Depth::inDepth, Genre::nonfiction};
  SummaryDocument summary = run(book({1}), style);
  EXPECT_EQ(summary.modelTierID, tier.id);
  EXPECT_EQ(summary.promptVersion, 1);
  EXPECT_EQ(summary.style, style);
  EXPECT_EQ(summary.usedExtendedReasoning, false);
  EXPECT_GE(summary.generatedAt, before);
  EXPECT_LE(summary.generatedAt, Date::now());
  EXPECT_TRUE(summary.quotes.empty());
  EXPECT_FALSE(summary.glossary.has_value());
  EXPECT_FALSE(summary.formulas.has_value());
  EXPECT_FALSE(summary.chapterSummaries[0].questions.has_value());
}

TEST_F(PipelineTest, NoControlTextReachesTheSummary) {
  // The explicit length is needed because the literal contains a zero byte, at which the
  // one-argument string constructor would stop. It counts all 128 bytes, so it has to change along
  // with the text: a smaller number cuts the end off, a larger one can read past the literal.
  generator.setDefaultReply(ScriptedReply::answer(
      std::string("<|channel>thought<channel|>## SUMMARY\nSomething\x01 happens.<unused20>\n\n## KEY POINTS\n- a "
                  "<tool_call|>point\n## QUOTES\n- \"A\0 quote\"\n",
                  128)));
  SummaryDocument summary = run(book({1}));
  // Stripping a second time must change nothing, which shows that no control text is left. None of
  // the plain text contains "<", so a remaining one could only come from a marker.
  const auto check = [](const std::string& text) {
    EXPECT_EQ(withoutControlText(text), text);
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
  };
  check(summary.synopsis);
  ASSERT_EQ(summary.chapterSummaries.size(), 1u);
  check(summary.chapterSummaries[0].summary);
  // The marker stood between "a " and "point"; removing it joins the two with the single space
  // already there.
  EXPECT_EQ(summary.chapterSummaries[0].keyPoints, std::vector<std::string>{"a point"});
  for (const auto& quote : summary.quotes) check(quote);
}

// Quotes are collected across chapters in reading order, stripped of their quotation marks, and
// compared without regard to case. The first answer gives 1 to 6. In the second, "QUOTE NUMBER 1"
// is a repeat and "short" isn't kept, so 7 to 10 fill the list and 11 and 12 are cut.
TEST_F(PipelineTest, QuotesAreUniqueAndLimitedToTen) {
  std::string quotes = "## SUMMARY\nS.\n## QUOTES\n";
  for (int i = 1; i <= 6; ++i) quotes += "- \"Quote number " + std::to_string(i) + "\"\n";
  std::string more = "## SUMMARY\nS.\n## QUOTES\n- QUOTE NUMBER 1\n- short\n";
  for (int i = 7; i <= 12; ++i) more += "- Quote number " + std::to_string(i) + "\n";
  generator.replyWhenContains(paragraph(0, 0), ScriptedReply::answer(quotes));
  generator.replyWhenContains(paragraph(1, 0), ScriptedReply::answer(more));
  SummaryDocument summary = run(book({1, 1}));
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) expected.push_back("Quote number " + std::to_string(i));
  EXPECT_EQ(summary.quotes, expected);
}

// Harvest order decides which spelling wins: "Alpha" from the first chapter's second part comes
// before "alpha" from the second chapter. The glossary is then sorted, which moves "beta" behind
// it, while formulas keep harvest order and lose only the repeated "F1".
TEST_F(PipelineTest, GlossaryAndFormulasAreHarvestedInChapterAndPartOrder) {
  // This answer has no summary or key points, so its note is empty, but its terms and formulas are
  // still collected.
  generator.replyWhenContains(paragraph(0, 0),
                              ScriptedReply::answer("## TERMS\n- beta — second letter\n## FORMULAS\n- f1\n- F1\n"));
  generator.replyWhenContains(paragraph(0, 1), ScriptedReply::answer("## TERMS\n- Alpha — first letter\n"));
  generator.replyWhenContains(paragraph(1, 0),
                              ScriptedReply::answer("## SUMMARY\nS.\n## TERMS\n- alpha — lower\n## FORMULAS\n- f2\n"));
  SummaryDocument summary = run(book({2, 1}), {Depth::standard, Genre::textbook});
  ASSERT_TRUE(summary.glossary.has_value());
  EXPECT_EQ(*summary.glossary,
            (std::vector<GlossaryEntry>{{"Alpha", "first letter"}, {"beta", "second letter"}}));
  EXPECT_EQ(summary.formulas, (std::vector<std::string>{"f1", "f2"}));
}

// The accented word in capitals, with a combining accent, equals the first one after case and
// composition are evened out; "cafe" without the accent is a different item. The first spelling is
// kept.
TEST(PipelineUniqueTest, UniqueItemsByCaseAndCanonicalEquivalence) {
  EXPECT_EQ(SummarizationPipeline::uniqueItems({"Café", "CAFE\u0301", "cafe", "Other"}, 10),
            (std::vector<std::string>{"Café", "cafe", "Other"}));
  // The limit counts kept items, not inputs: "A" is a repeat and uses no place, so "b" is still
  // taken.
  EXPECT_EQ(SummarizationPipeline::uniqueItems({"a", "A", "b", "c", "d"}, 2), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SummarizationPipeline::uniqueItems({"a"}, 0).empty());
}

// Sort keys are lower-cased and composed, so the accented word starts with U+00E9 and lands behind
// "zeta", whose "z" is U+007A. Left decomposed, it would start with a plain "e" and come before
// "f".
TEST(PipelineUniqueTest, UniqueGlossaryTakesTheFirstTermsThenSorts) {
  auto terms = [](const std::vector<GlossaryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.term);
    return out;
  };
  EXPECT_EQ(terms(SummarizationPipeline::uniqueGlossary({{"beta", "b"}, {"Alpha", "A"}, {"alpha", "a"}}, 300)),
            (std::vector<std::string>{"Alpha", "beta"}));
  // Code-point order of the composed lower-cased forms: "f" < "é" (U+00E9) < "zeta".
  EXPECT_EQ(terms(SummarizationPipeline::uniqueGlossary({{"zeta", "z"}, {"E\u0301clair", "e"}, {"f", "f"}}, 300)),
            (std::vector<std::string>{"f", "zeta", "E\u0301clair"}));

  std::vector<GlossaryEntry> many;
  // Starting at 1000 gives every number four digits, so text order and numeric order agree.
  for (int i = 0; i < 300; ++i) many.push_back({"term " + std::to_string(1000 + i), "d"});
  many.push_back({"aardvark", "first in order, last in harvest"});
  auto kept = SummarizationPipeline::uniqueGlossary(many, 300);
  // The limit is applied before sorting: "aardvark" is the 301st term and is lost, although it
  // would have sorted to the front.
  ASSERT_EQ(kept.size(), 300u);
  EXPECT_EQ(kept.front().term, "term 1000");
  EXPECT_EQ(kept.back().term, "term 1299");
}

}  // namespace
}  // namespace sorvan::testing
