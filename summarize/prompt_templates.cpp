/*
 * Builds each model prompt by joining fixed instructions with phrases and blocks made from the
 * caller's values. The prompt functions list their pieces for concat(), taking lengths from
 * depthPhrases() and the long material from notesBlock(), chaptersBlock() or digestBlock(). The
 * headings, the word "None" and the dash between term and definition are a contract with
 * SectionedResponse, which looks for them in the answer, so wording here and parsing there have to
 * change together. No state is kept between calls.
 */
#include "summarize/prompt_templates.h"

namespace sorvan::PromptTemplates {

namespace {

// Wording shared by several prompts.
constexpr std::string_view kRespondWithSections = "Respond with exactly these markdown sections:\n\n";
// Headings must match SectionedResponse::knownHeadings once their marks are stripped; the parser
// takes an unknown heading as plain text of the section before it.
constexpr std::string_view kSummaryHeading = "## SUMMARY\n";
constexpr std::string_view kKeyPointsHeading = "## KEY POINTS\n";

std::string inQuotes(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

// Joins `count` blocks made by `block(i)` with a blank line between them.
template <class Block>
std::string joinedBlocks(std::size_t count, Block block) {
  // The separator goes before each block but the first, so no blocks give an empty string and
  // three blocks get two separators.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += "\n\n";
    out += block(i);
  }
  return out;
}

// Adds up the sizes first so that the result is allocated once. The parts are views: strings built
// inside a caller's argument list, such as the result of bookPhrase(), are temporaries that live
// until the full call expression ends, which is long enough because the result is a copy.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace

// The returned views point at string literals and so stay valid for the whole program. The values
// follow the field order of DepthPhrases; swapping two would still compile and put the wrong
// length into a prompt.
DepthPhrases depthPhrases(SummaryStyle::Depth depth) {
  switch (depth) {
    case SummaryStyle::Depth::brief:
      return {"a single tight paragraph", "2-4 bullet points", "2-3 questions", "1-2 paragraphs",
              "3-4 bullet points"};
    // Standard leaves the switch for the final return, which also answers for a value outside the
    // enumeration.
    case SummaryStyle::Depth::standard:
      break;
    case SummaryStyle::Depth::inDepth:
      return {"3-5 thorough paragraphs", "6-12 bullet points", "5-8 questions", "4-6 paragraphs",
              "5-8 bullet points"};
  }
  return {"1-3 paragraphs", "3-8 bullet points", "3-5 questions", "2-4 paragraphs", "3-6 bullet points"};
}

std::string_view takeawaysPhrase(SummaryStyle::Genre genre) {
  switch (genre) {
    // The automatic genre takes the wording at the end, which names both kinds of book and leaves
    // the choice to the model.
    case SummaryStyle::Genre::automatic:
      break;
    case SummaryStyle::Genre::fiction:
      return "the most significant character arcs, turning points, and unresolved tensions";
    case SummaryStyle::Genre::nonfiction:
      return "the key arguments, evidence, and practical lessons";
    case SummaryStyle::Genre::textbook:
      return "what the reader should be able to do or apply after working through the book";
  }
  return "for non-fiction, the key arguments or lessons; for fiction, the most significant character arcs or "
         "turning points";
}

std::string bookPhrase(const std::optional<std::string>& title) {
  return title ? "the book " + inQuotes(*title) : "a book";
}

std::string textbookPhrase(const std::optional<std::string>& title) {
  return title ? "the textbook " + inQuotes(*title) : "a textbook";
}

// The leading blank belongs to the phrase, so the sentence around it also reads correctly when the
// phrase is empty. Title "Dawn", partIndex 1 and partCount 3 give " from the chapter "Dawn" (part
// 2 of 3)".
std::string locationPhrase(const std::optional<std::string>& chapterTitle, int partIndex, int partCount) {
  std::string out;
  if (chapterTitle) out += " from the chapter " + inQuotes(*chapterTitle);
  if (partCount > 1) {
    // Widened before adding 1, because the largest int plus 1 would overflow.
    out += " (part " + std::to_string(static_cast<long long>(partIndex) + 1) + " of " + std::to_string(partCount) +
           ")";
  }
  return out;
}

std::string chapterReference(const std::optional<std::string>& chapterTitle) {
  return chapterTitle ? "the chapter " + inQuotes(*chapterTitle) : "one chapter";
}

// Numbers follow the position in the vector, so callers must pass notes in reading order. After an
// intermediate merge in the pipeline, a part is a merged batch rather than one passage.
std::string notesBlock(const std::vector<std::string>& notes) {
  return joinedBlocks(notes.size(),
                      [&](std::size_t i) { return "Part " + std::to_string(i + 1) + " notes:\n" + notes[i]; });
}

std::string workReference(const std::optional<std::string>& title, const std::optional<std::string>& author,
                          std::string_view untitled) {
  if (!title) return std::string(untitled);
  std::string out = inQuotes(*title);
  if (author) out += " by " + *author;
  return out;
}

// Numbers come from the position in `entries`, not from the book: when the caller has left out an
// empty chapter, those after it move up by one.
std::string chaptersBlock(const std::vector<Entry>& entries) {
  return joinedBlocks(entries.size(), [&](std::size_t i) {
    std::string out = "Chapter " + std::to_string(i + 1);
    if (entries[i].title) out += ": " + *entries[i].title;
    return out + "\n" + entries[i].text;
  });
}

// Uses no numbers, since a batch may start in the middle of the book, where counting from 1 would
// mislead. Entries that are themselves digests have no title and appear as "Chapter".
std::string digestBlock(const std::vector<Entry>& entries) {
  return joinedBlocks(entries.size(), [&](std::size_t i) {
    return entries[i].title.value_or("Chapter") + "\n" + entries[i].text;
  });
}

// The pipeline caches answers under a key that includes SummarizationPipeline::promptVersion but
// not the prompt text, so a change of wording here or in the textbook variant needs a new version;
// otherwise answers to the old wording are read back.
std::string passagePrompt(std::string_view passage, const std::optional<std::string>& bookTitle,
                          const std::optional<std::string>& chapterTitle, int partIndex, int partCount) {
  return concat({
      "You are producing notes for an in-depth book summary. Below is a passage",
      locationPhrase(chapterTitle, partIndex, partCount),
      " of ",
      bookPhrase(bookTitle),
      ".\n\n",
      kRespondWithSections,
      kSummaryHeading,
      "A dense summary of everything that happens or is argued in this passage, in 1-3 paragraphs. Cover all "
      "significant events, arguments, and developments — do not compress to a single vague sentence.\n\n",
      kKeyPointsHeading,
      "3-8 bullet points of the most important facts, events, or claims.\n\n",
      "## QUOTES\n",
      "Up to 2 short verbatim quotes from the passage that are striking or representative. If none stand out, "
      "write \"None\".\n\n",
      "The passage:\n\n",
      passage,
  });
}

// TERMS and FORMULAS take the place of QUOTES. The requested form "term — definition" is what
// SectionedResponse::glossaryEntry() splits, and "None" is what listItems() filters out.
std::string textbookPassagePrompt(std::string_view passage, const std::optional<std::string>& bookTitle,
                                  const std::optional<std::string>& chapterTitle, int partIndex, int partCount) {
  return concat({
      "You are producing study notes from a textbook. Below is a passage",
      locationPhrase(chapterTitle, partIndex, partCount),
      " of ",
      textbookPhrase(bookTitle),
      ".\n\n",
      kRespondWithSections,
      kSummaryHeading,
      "What this passage teaches, in 1-3 paragraphs. Cover every concept introduced and how they connect — do "
      "not compress to a single vague sentence.\n\n",
      kKeyPointsHeading,
      "3-8 bullet points of the most important facts, results, or claims.\n\n",
      "## TERMS\n",
      "Every technical term this passage *defines*, one per line, as \"term — definition\". Use the book's own "
      "wording for the definition; do not paraphrase it and do not invent a definition for a term the passage "
      "merely mentions. Include only specialist vocabulary a reader could not already be expected to know — skip "
      "ordinary English phrases, and skip any term whose definition would just restate the words in it. If the "
      "passage defines no terms, write \"None\".\n\n",
      "## FORMULAS\n",
      "Every formula, equation, theorem, law, or rule stated in this passage, one per line, as \"name or "
      "statement — what it is for\". Copy the formula exactly as written. If there are none, write \"None\".\n\n",
      "The passage:\n\n",
      passage,
  });
}

// Also serves the intermediate merges of textbook chapters, where the pipeline carries on just the
// summary part of the answer.
std::string chapterPrompt(const std::optional<std::string>& chapterTitle, const std::vector<std::string>& notes,
                          SummaryStyle::Depth depth) {
  DepthPhrases phrases = depthPhrases(depth);
  return concat({
      "Below are sequential notes covering ",
      chapterReference(chapterTitle),
      " of a book, in reading order. Merge them into a single coherent chapter summary.\n\n",
      kRespondWithSections,
      kSummaryHeading,
      "A flowing summary of the whole chapter, ",
      phrases.chapterLength,
      ".\n\n",
      kKeyPointsHeading,
      phrases.chapterPoints,
      " for the chapter as a whole.\n\n",
      "The notes:\n\n",
      notesBlock(notes),
  });
}

// KEY CONCEPTS stands in for KEY POINTS, and SectionedResponse::keyPoints() falls back to it, so
// both variants fill the same field. QUESTIONS has no counterpart in chapterPrompt() and supplies
// the chapter's study questions.
std::string textbookChapterPrompt(const std::optional<std::string>& chapterTitle,
                                  const std::vector<std::string>& notes, SummaryStyle::Depth depth) {
  DepthPhrases phrases = depthPhrases(depth);
  return concat({
      "Below are sequential notes covering ",
      chapterReference(chapterTitle),
      " of a textbook, in reading order. Merge them into a single chapter study summary.\n\n",
      kRespondWithSections,
      kSummaryHeading,
      "What the chapter covers and how its ideas build on each other, ",
      phrases.chapterLength,
      ". Organise it around the concepts, not the order of the pages.\n\n",
      "## KEY CONCEPTS\n",
      phrases.chapterPoints,
      ", each naming one concept and explaining it in a sentence.\n\n",
      "## QUESTIONS\n",
      phrases.chapterQuestions,
      " that test whether a reader has understood this chapter. Ask about applying and connecting the material, "
      "not recalling trivia. Do not answer them.\n\n",
      "The notes:\n\n",
      notesBlock(notes),
  });
}

// Takes no depth: a digest is an intermediate text of fixed length, and the chosen depth is
// applied later by the overview prompt.
std::string digestPrompt(const std::vector<Entry>& entries) {
  return concat({
      "Below are summaries of several consecutive chapters of a book. Compress them into a single digest that "
      "preserves every major event, argument, and development, in order.\n\n",
      "Respond with exactly this markdown section:\n\n",
      kSummaryHeading,
      "The digest, in 2-4 paragraphs.\n\n",
      "The chapter summaries:\n\n",
      digestBlock(entries),
  });
}

// The depth sets the lengths, and the genre affects just the TAKEAWAYS wording. For brief fiction
// that section asks for "3-4 bullet points: the most significant character arcs, turning points,
// and unresolved tensions".
std::string overviewPrompt(const std::optional<std::string>& title, const std::optional<std::string>& author,
                           const std::vector<Entry>& entries, const SummaryStyle& style) {
  DepthPhrases phrases = depthPhrases(style.depth);
  return concat({
      "Below are chapter-by-chapter summaries of ",
      workReference(title, author, "a book"),
      ", in order. Write the top-level analysis of the whole work.\n\n",
      kRespondWithSections,
      "## SYNOPSIS\n",
      phrases.synopsisLength,
      " capturing the full arc of the work: what it is about, how it develops, and how it resolves. Written for "
      "someone deciding whether to read it — thorough but spoiler-aware in tone, not a teaser.\n\n",
      "## THEMES\n",
      phrases.overviewPoints,
      " naming the major themes or through-lines, each with one sentence of explanation.\n\n",
      "## TAKEAWAYS\n",
      phrases.overviewPoints,
      ": ",
      takeawaysPhrase(style.genre),
      ".\n\nThe chapter summaries:\n\n",
      chaptersBlock(entries),
  });
}

// Keeps the three headings of overviewPrompt(), so the pipeline reads both kinds of answer with
// the same calls.
std::string textbookOverviewPrompt(const std::optional<std::string>& title, const std::optional<std::string>& author,
                                   const std::vector<Entry>& entries, const SummaryStyle& style) {
  DepthPhrases phrases = depthPhrases(style.depth);
  return concat({
      "Below are chapter-by-chapter study summaries of ",
      workReference(title, author, "a textbook"),
      ", in order. Write the top-level overview of the whole textbook.\n\n",
      kRespondWithSections,
      "## SYNOPSIS\n",
      phrases.synopsisLength,
      " covering what subject the book teaches, how it is structured, what it assumes the reader already knows, "
      "and who it is for.\n\n",
      "## THEMES\n",
      phrases.overviewPoints,
      " naming the concepts that run across chapters rather than sitting in one, each with a sentence on how the "
      "book develops it.\n\n",
      "## TAKEAWAYS\n",
      phrases.overviewPoints,
      ": ",
      takeawaysPhrase(style.genre),
      ".\n\nThe chapter summaries:\n\n",
      chaptersBlock(entries),
  });
}

}  // namespace sorvan::PromptTemplates
