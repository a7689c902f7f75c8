// The prompts of the summarisation pipeline: notes for one passage, merging a
// chapter's notes, digesting several chapter summaries, and the overview of the
// whole work, each in a book and (but the digest) a textbook variant. Each asks
// for Markdown sections under the headings SectionedResponse reads back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/summary_style.h"

namespace sorvan::PromptTemplates {

// Pure functions of plain values; thread-safe; none fails. Inserted texts
// (titles, authors, notes, passages) go in verbatim, without escaping; numbers
// are decimal without grouping.

// One chapter summary handed to the digest and overview prompts.
struct Entry {
  std::optional<std::string> title;
  std::string text;
};

// Notes for one chunk of a book: SUMMARY, KEY POINTS, QUOTES. `partIndex` is
// 0-based; the prompt numbers parts from 1.
std::string passagePrompt(std::string_view passage, const std::optional<std::string>& bookTitle,
                          const std::optional<std::string>& chapterTitle, int partIndex, int partCount);
// Study notes for one chunk of a textbook: SUMMARY, KEY POINTS, TERMS, FORMULAS.
std::string textbookPassagePrompt(std::string_view passage, const std::optional<std::string>& bookTitle,
                                  const std::optional<std::string>& chapterTitle, int partIndex, int partCount);

// Merges a chapter's notes (in reading order): SUMMARY, KEY POINTS.
std::string chapterPrompt(const std::optional<std::string>& chapterTitle, const std::vector<std::string>& notes,
                          SummaryStyle::Depth depth);
// Merges a textbook chapter's notes: SUMMARY, KEY CONCEPTS, QUESTIONS.
std::string textbookChapterPrompt(const std::optional<std::string>& chapterTitle,
                                  const std::vector<std::string>& notes, SummaryStyle::Depth depth);

// Compresses consecutive chapter summaries into one: SUMMARY.
std::string digestPrompt(const std::vector<Entry>& entries);

// The analysis of the whole work: SYNOPSIS, THEMES, TAKEAWAYS.
std::string overviewPrompt(const std::optional<std::string>& title, const std::optional<std::string>& author,
                           const std::vector<Entry>& entries, const SummaryStyle& style);
// The overview of a whole textbook: SYNOPSIS, THEMES, TAKEAWAYS.
std::string textbookOverviewPrompt(const std::optional<std::string>& title, const std::optional<std::string>& author,
                                   const std::vector<Entry>& entries, const SummaryStyle& style);

// --- The phrases the prompts are made of -----------------------------------

struct DepthPhrases {
  std::string_view chapterLength, chapterPoints, chapterQuestions, synopsisLength, overviewPoints;
};
DepthPhrases depthPhrases(SummaryStyle::Depth depth);
std::string_view takeawaysPhrase(SummaryStyle::Genre genre);

// "the book \"T\"" with a title, else "a book".
std::string bookPhrase(const std::optional<std::string>& title);
// "the textbook \"T\"" with a title, else "a textbook".
std::string textbookPhrase(const std::optional<std::string>& title);
// " from the chapter \"T\"" with a title, then " (part i of n)" when n > 1.
std::string locationPhrase(const std::optional<std::string>& chapterTitle, int partIndex, int partCount);
// "the chapter \"T\"" with a title, else "one chapter".
std::string chapterReference(const std::optional<std::string>& chapterTitle);
// "Part i notes:\n" + note for each note from 1, joined by "\n\n".
std::string notesBlock(const std::vector<std::string>& notes);
// "\"T\"" (+ " by A") with a title; else `untitled` and the author is unused.
std::string workReference(const std::optional<std::string>& title, const std::optional<std::string>& author,
                          std::string_view untitled);
// "Chapter i" (+ ": T") + "\n" + text for each entry from 1, joined by "\n\n".
std::string chaptersBlock(const std::vector<Entry>& entries);
// The title or "Chapter", then "\n" + text, for each entry, joined by "\n\n".
std::string digestBlock(const std::vector<Entry>& entries);

}  // namespace sorvan::PromptTemplates
