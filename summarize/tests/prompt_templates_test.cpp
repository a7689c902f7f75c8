/*
 * Pins down the exact text of the prompts sent to the model. Whole prompts are compared with
 * written-out expected strings, one per prompt function, while smaller tables cover the phrases
 * put into them by depth, genre, title and position. The functions are called without any pipeline
 * or shared state, so a failure points at the wording itself. A change in wording has to be made
 * in the expected strings and, where it touches a phrase, in the tables too.
 */
#include "summarize/prompt_templates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvan {
namespace {

namespace P = PromptTemplates;
using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;

// Whole prompts, byte for byte. Every character outside the inserted values is
// ASCII except the em dash (U+2014).
const std::string kPassageGolden =
    "You are producing notes for an in-depth book summary. Below is a passage from the chapter "
    "\"Tides\" (part 2 of 3) of the book \"Harbour\".\n"
    "\n"
    "Respond with exactly these markdown sections:\n"
    "\n"
    "## SUMMARY\n"
    "A dense summary of everything that happens or is argued in this passage, in 1-3 paragraphs. "
    "Cover all significant events, arguments, and developments — do not compress to a single vague "
    "sentence.\n"
    "\n"
    "## KEY POINTS\n"
    "3-8 bullet points of the most important facts, events, or claims.\n"
    "\n"
    "## QUOTES\n"
    "Up to 2 short verbatim quotes from the passage that are striking or representative. If none "
    "stand out, write \"None\".\n"
    "\n"
    "The passage:\n"
    "\n"
    "The tide came in.\n"
    "It went \"out\".";

// Without a book title, a chapter title or a second part, the opening shrinks to "a passage of a
// textbook" with no location in it.
const std::string kTextbookPassageGolden =
    "You are producing study notes from a textbook. Below is a passage of a textbook.\n"
    "\n"
    "Respond with exactly these markdown sections:\n"
    "\n"
    "## SUMMARY\n"
    "What this passage teaches, in 1-3 paragraphs. Cover every concept introduced and how they "
    "connect — do not compress to a single vague sentence.\n"
    "\n"
    "## KEY POINTS\n"
    "3-8 bullet points of the most important facts, results, or claims.\n"
    "\n"
    "## TERMS\n"
    "Every technical term this passage *defines*, one per line, as \"term — definition\". Use the "
    "book's own wording for the definition; do not paraphrase it and do not invent a definition for "
    "a term the passage merely mentions. Include only specialist vocabulary a reader could not "
    "already be expected to know — skip ordinary English phrases, and skip any term whose "
    "definition would just restate the words in it. If the passage defines no terms, write \"None\".\n"
    "\n"
    "## FORMULAS\n"
    "Every formula, equation, theorem, law, or rule stated in this passage, one per line, as \"name "
    "or statement — what it is for\". Copy the formula exactly as written. If there are none, write "
    "\"None\".\n"
    "\n"
    "The passage:\n"
    "\n"
    "Entropy rises.";

// Filled in for brief depth: "a single tight paragraph" and "2-4 bullet points". The plain chapter
// prompt has no QUESTIONS section, so the depth's phrase for questions goes unused.
const std::string kChapterGolden =
    "Below are sequential notes covering the chapter \"Tides\" of a book, in reading order. Merge "
    "them into a single coherent chapter summary.\n"
    "\n"
    "Respond with exactly these markdown sections:\n"
    "\n"
    "## SUMMARY\n"
    "A flowing summary of the whole chapter, a single tight paragraph.\n"
    "\n"
    "## KEY POINTS\n"
    "2-4 bullet points for the chapter as a whole.\n"
    "\n"
    "The notes:\n"
    "\n"
    "Part 1 notes:\n"
    "note one\n"
    "\n"
    "Part 2 notes:\n"
    "note two";

// In-depth phrases fill all three sections here, including "5-8 questions". The missing title
// turns the chapter reference into "one chapter".
const std::string kTextbookChapterGolden =
    "Below are sequential notes covering one chapter of a textbook, in reading order. Merge them "
    "into a single chapter study summary.\n"
    "\n"
    "Respond with exactly these markdown sections:\n"
    "\n"
    "## SUMMARY\n"
    "What the chapter covers and how its ideas build on each other, 3-5 thorough paragraphs. "
    "Organise it around the concepts, not the order of the pages.\n"
    "\n"
    "## KEY CONCEPTS\n"
    "6-12 bullet points, each naming one concept and explaining it in a sentence.\n"
    "\n"
    "## QUESTIONS\n"
    "5-8 questions that test whether a reader has understood this chapter. Ask about applying and "
    "connecting the material, not recalling trivia. Do not answer them.\n"
    "\n"
    "The notes:\n"
    "\n"
    "Part 1 notes:\n"
    "n1";

// Digest entries carry no number: a titled one begins with its title, an untitled one with the
// bare word "Chapter". The instruction says "this markdown section" because only one is requested.
const std::string kDigestGolden =
    "Below are summaries of several consecutive chapters of a book. Compress them into a single "
    "digest that preserves every major event, argument, and development, in order.\n"
    "\n"
    "Respond with exactly this markdown section:\n"
    "\n"
    "## SUMMARY\n"
    "The digest, in 2-4 paragraphs.\n"
    "\n"
    "The chapter summaries:\n"
    "\n"
    "Tides\n"
    "s1\n"
    "\n"
    "Chapter\n"
    "s2";

// Unlike in the digest, entries are numbered by position: "Chapter 1: Tides" with a title,
// "Chapter 2" and no colon without. Standard depth supplies "2-4 paragraphs" and the "3-6 bullet
// points" used for both lists.
const std::string kOverviewGolden =
    "Below are chapter-by-chapter summaries of \"Harbour\" by A. Writer, in order. Write the "
    "top-level analysis of the whole work.\n"
    "\n"
    "Respond with exactly these markdown sections:\n"
    "\n"
    "## SYNOPSIS\n"
    "2-4 paragraphs capturing the full arc of the work: what it is about, how it develops, and how "
    "it resolves. Written for someone deciding whether to read it — thorough but spoiler-aware in "
    "tone, not a teaser.\n"
    "\n"
    "## THEMES\n"
    "3-6 bullet points naming the major themes or through-lines, each with one sentence of "
    "explanation.\n"
    "\n"
    "## TAKEAWAYS\n"
    "3-6 bullet points: the most significant character arcs, turning points, and unresolved "
    "tensions.\n"
    "\n"
    "The chapter summaries:\n"
    "\n"
    "Chapter 1: Tides\n"
    "s1\n"
    "\n"
    "Chapter 2\n"
    "s2";

// An author is passed for this prompt but appears nowhere in it, because without a title the work
// is just "a textbook".
const std::string kTextbookOverviewGolden =
    "Below are chapter-by-chapter study summaries of a textbook, in order. Write the top-level "
    "overview of the whole textbook.\n"
    "\n"
    "Respond with exactly these markdown sections:\n"
    "\n"
    "## SYNOPSIS\n"
    "4-6 paragraphs covering what subject the book teaches, how it is structured, what it assumes "
    "the reader already knows, and who it is for.\n"
    "\n"
    "## THEMES\n"
    "5-8 bullet points naming the concepts that run across chapters rather than sitting in one, "
    "each with a sentence on how the book develops it.\n"
    "\n"
    "## TAKEAWAYS\n"
    "5-8 bullet points: what the reader should be able to do or apply after working through the "
    "book.\n"
    "\n"
    "The chapter summaries:\n"
    "\n"
    "Chapter 1\n"
    "s";

// Part positions go in counted from zero and come out counted from one: position 1 of 3 reads
// "part 2 of 3".
TEST(PromptTemplates, WholePromptsMatchByteForByte) {
  // Shared by the digest and the overview case, so the same two entries show how differently the
  // two blocks label them.
  const std::vector<P::Entry> twoEntries = {{"Tides", "s1"}, {std::nullopt, "s2"}};
  struct Case {
    const char* name;
    std::string got, expected;
  } cases[] = {
      {"passage", P::passagePrompt("The tide came in.\nIt went \"out\".", "Harbour", "Tides", 1, 3), kPassageGolden},
      {"textbook passage", P::textbookPassagePrompt("Entropy rises.", std::nullopt, std::nullopt, 0, 1),
       kTextbookPassageGolden},
      {"chapter", P::chapterPrompt("Tides", {"note one", "note two"}, Depth::brief), kChapterGolden},
      {"textbook chapter", P::textbookChapterPrompt(std::nullopt, {"n1"}, Depth::inDepth), kTextbookChapterGolden},
      {"digest", P::digestPrompt(twoEntries), kDigestGolden},
      {"overview", P::overviewPrompt("Harbour", "A. Writer", twoEntries, {Depth::standard, Genre::fiction}),
       kOverviewGolden},
      {"textbook overview",
       P::textbookOverviewPrompt(std::nullopt, "Ann Author", {{std::nullopt, "s"}}, {Depth::inDepth, Genre::textbook}),
       kTextbookOverviewGolden},
  };
  for (const Case& c : cases) {
    // Comparing complete strings also catches changed spaces, line breaks or dashes that a search
    // for single phrases would miss.
    EXPECT_EQ(c.got, c.expected) << c.name;
  }
}

TEST(PromptTemplates, DepthPhrases) {
  struct Case {
    Depth depth;
    // Filled by position: chapter length, chapter points, chapter questions, synopsis length,
    // overview points. The checks below go by name, so a reordered struct would show up as
    // mismatches.
    P::DepthPhrases expected;
  } cases[] = {
      {Depth::brief,
       {"a single tight paragraph", "2-4 bullet points", "2-3 questions", "1-2 paragraphs", "3-4 bullet points"}},
      {Depth::standard,
       {"1-3 paragraphs", "3-8 bullet points", "3-5 questions", "2-4 paragraphs", "3-6 bullet points"}},
      {Depth::inDepth,
       {"3-5 thorough paragraphs", "6-12 bullet points", "5-8 questions", "4-6 paragraphs", "5-8 bullet points"}},
  };
  for (const Case& c : cases) {
    P::DepthPhrases got = P::depthPhrases(c.depth);
    EXPECT_EQ(got.chapterLength, c.expected.chapterLength);
    EXPECT_EQ(got.chapterPoints, c.expected.chapterPoints);
    EXPECT_EQ(got.chapterQuestions, c.expected.chapterQuestions);
    EXPECT_EQ(got.synopsisLength, c.expected.synopsisLength);
    EXPECT_EQ(got.overviewPoints, c.expected.overviewPoints);
  }
}

// The genre picks only the phrase, not the prompt: the plain overview given the textbook genre
// uses the textbook phrase, and the textbook overview given fiction uses the fiction one.
TEST(PromptTemplates, TakeawaysPhraseByGenreInBothOverviews) {
  struct Case {
    Genre genre;
    const char* phrase;
  } cases[] = {
      {Genre::automatic,
       "for non-fiction, the key arguments or lessons; for fiction, the most significant character arcs or turning "
       "points"},
      {Genre::fiction, "the most significant character arcs, turning points, and unresolved tensions"},
      {Genre::nonfiction, "the key arguments, evidence, and practical lessons"},
      {Genre::textbook, "what the reader should be able to do or apply after working through the book"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(P::takeawaysPhrase(c.genre), c.phrase);
    // With no entries the chapter heading follows the takeaways directly, so the phrase can be
    // checked together with its full stop and the text behind it. "3-6 bullet points" is the
    // standard-depth wording, which the style below has to match.
    std::string tail = std::string("3-6 bullet points: ") + c.phrase + ".\n\nThe chapter summaries:\n\n";
    SummaryStyle style{Depth::standard, c.genre};
    EXPECT_NE(P::overviewPrompt("T", std::nullopt, {}, style).find(tail), std::string::npos);
    EXPECT_NE(P::textbookOverviewPrompt("T", std::nullopt, {}, style).find(tail), std::string::npos);
  }
}

// A part number is shown only when there is more than one part, and it is the position plus one: 9
// of 12 becomes "part 10 of 12". The location phrase brings its own leading space, so an empty one
// leaves no double space in the sentence. An author counts only beside a title. An empty title is
// still a title and gives empty quotation marks; only a missing one switches to the general
// wording.
TEST(PromptTemplates, InsertedPhrases) {
  struct Case {
    const char* name;
    std::string got, expected;
  } cases[] = {
      {"titled book", P::bookPhrase("Harbour"), "the book \"Harbour\""},
      {"untitled book", P::bookPhrase(std::nullopt), "a book"},
      {"titled textbook", P::textbookPhrase("Physics"), "the textbook \"Physics\""},
      {"untitled textbook", P::textbookPhrase(std::nullopt), "a textbook"},
      {"part 2 of 3 of Tides", P::locationPhrase("Tides", 1, 3), " from the chapter \"Tides\" (part 2 of 3)"},
      {"only part of an untitled chapter", P::locationPhrase(std::nullopt, 0, 1), ""},
      {"untitled chapter in parts", P::locationPhrase(std::nullopt, 9, 12), " (part 10 of 12)"},
      {"titled only part", P::locationPhrase("Tides", 0, 1), " from the chapter \"Tides\""},
      {"large numbers are not grouped", P::locationPhrase(std::nullopt, 1233, 12345), " (part 1234 of 12345)"},
      {"titled chapter", P::chapterReference("Tides"), "the chapter \"Tides\""},
      {"untitled chapter", P::chapterReference(std::nullopt), "one chapter"},
      {"notes", P::notesBlock({"first", "second"}), "Part 1 notes:\nfirst\n\nPart 2 notes:\nsecond"},
      {"no notes", P::notesBlock({}), ""},
      {"title and author", P::workReference("Harbour", "Ann", "a book"), "\"Harbour\" by Ann"},
      {"title alone", P::workReference("Harbour", std::nullopt, "a book"), "\"Harbour\""},
      {"author without title", P::workReference(std::nullopt, "Ann", "a textbook"), "a textbook"},
      {"chapters block", P::chaptersBlock({{"Tides", "a"}, {std::nullopt, "b"}}), "Chapter 1: Tides\na\n\nChapter 2\nb"},
      {"digest block", P::digestBlock({{"Tides", "a"}, {std::nullopt, "b"}}), "Tides\na\n\nChapter\nb"},
      {"empty title is still a title", P::chapterReference(""), "the chapter \"\""},
  };
  for (const Case& c : cases) {
    // The case name tells which row failed, as the rows share this one check.
    EXPECT_EQ(c.got, c.expected) << c.name;
  }
}

TEST(PromptTemplates, EdgeCasesOfWholePrompts) {
  // An empty notes list leaves the prompt ending in "The notes:\n\n".
  EXPECT_TRUE(P::chapterPrompt(std::nullopt, {}, Depth::standard).ends_with("The notes:\n\n"));
  // The textbook prompt ends the same way, so with no notes the heading stays and nothing takes
  // their place.
  EXPECT_TRUE(P::textbookChapterPrompt(std::nullopt, {}, Depth::standard).ends_with("The notes:\n\n"));
  // The textbook passage prompt of an untitled book speaks of "a textbook".
  EXPECT_NE(P::textbookPassagePrompt("x", std::nullopt, std::nullopt, 0, 1).find("Below is a passage of a textbook.\n\n"),
            std::string::npos);
  // An author without a title is not mentioned.
  std::string overview = P::overviewPrompt(std::nullopt, "Ann Author", {}, SummaryStyle{});
  // The missing title gives "a book" without quotation marks, and the sentence goes on as usual.
  EXPECT_NE(overview.find("summaries of a book, in order."), std::string::npos);
  EXPECT_EQ(overview.find("Ann Author"), std::string::npos);
  // Inserted texts are verbatim: quotation marks and backslashes are not escaped.
  std::string passage = P::passagePrompt("say \"hi\" \\n", "A \"B\"", "C\\D", 0, 1);
  // The inner quotation marks of the title stand directly beside the ones the prompt adds, and the
  // single backslash of the chapter title stays single.
  EXPECT_NE(passage.find(" from the chapter \"C\\D\" of the book \"A \"B\"\".\n\n"), std::string::npos);
  // The passage ends in a backslash followed by the letter n, two characters that must not become
  // a line break. Nothing is added after the passage, so it closes the prompt.
  EXPECT_TRUE(passage.ends_with("The passage:\n\nsay \"hi\" \\n"));
}

}  // namespace
}  // namespace sorvan
