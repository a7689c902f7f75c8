/*
 * Prepares the fixed material for answering questions about one book and counts tokens for it. The
 * constructor does all the work once: it indexes the passages, splits the context into three
 * budgets, and chooses between carrying the whole text and retrieving passages, depending on
 * whether the text fits the grounding budget. The result sits in one shared Data block that the
 * accessors read and nothing here changes later. Token counts come from the supplied counter on
 * small contexts and from a length estimate otherwise.
 */
#include "chat/chat_engine.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "core/text.h"

namespace sorvan {

struct BookChatEngine::Data {
  PassageIndex index;
  Mode mode;
  std::string preamble;
  std::optional<std::string> wholeBookText;
  std::string synopsis;
  std::vector<ChapterNote> chapterNotes;
  std::vector<std::string> chapterTitles;
  // May be empty; tokenCounts then falls back to estimates.
  ChatTokenCounter countTokens;
  bool needsExactCounts = false;
  std::int64_t groundingBudget = 0, passageBudget = 0, historyBudget = 0;
};

namespace {

constexpr std::int64_t kPassageTargetWords = 130;
constexpr std::size_t kNoteCharacters = 350;

// Without a title the author is left out too. A title alone gives the title in quotes, and an
// author adds "by" and the name.
std::string bookName(const ImportedDocument& document) {
  if (!document.title) return "the book";
  std::string name = "\"" + *document.title + "\"";
  if (document.author) name += " by " + *document.author;
  return name;
}

std::string preambleFor(const ImportedDocument& document) {
  return "You are a well-read assistant answering questions about " + bookName(document) +
         ". Ground every answer in the book's actual content. When the material doesn't contain the answer, "
         "say so plainly instead of guessing. Keep answers concise and specific; quote the book when it "
         "helps.\n\nAlways answer in your own words, in prose. The reference material below is background "
         "for you alone \u2014 never repeat it back, and never list the table of contents or the chapter "
         "notes to the user.";
}

std::vector<BookChatEngine::ChapterNote> notesFor(const SummaryDocument& summary) {
  std::vector<BookChatEngine::ChapterNote> notes;
  notes.reserve(summary.chapterSummaries.size());
  for (std::size_t i = 0; i < summary.chapterSummaries.size(); ++i) {
    const auto& chapter = summary.chapterSummaries[i];
    // The stored index counts from zero but the substitute title counts from one, so an untitled
    // first chapter has index 0 and the title "Chapter 1".
    notes.push_back({static_cast<std::int64_t>(i),
                     chapter.title ? *chapter.title : "Chapter " + std::to_string(i + 1),
                     text::graphemePrefix(chapter.summary, kNoteCharacters)});
  }
  return notes;
}

// The cast drops the fraction, so the three shares may add up to slightly less than the budget.
std::int64_t truncatedShare(double share, std::int64_t budget) {
  return static_cast<std::int64_t>(share * static_cast<double>(budget));
}

}  // namespace

std::int64_t estimatedTokenCount(std::string_view text) {
  // About four graphemes a token, rounded down but at least 1: 10 graphemes give 2, and an empty
  // text still counts as 1.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(text::graphemeCount(text)) / 4);
}

std::vector<std::int64_t> estimatedTokenCounts(const std::vector<std::string>& texts) {
  std::vector<std::int64_t> counts;
  counts.reserve(texts.size());
  for (const auto& text : texts) counts.push_back(estimatedTokenCount(text));
  return counts;
}

BookChatEngine::BookChatEngine(const ImportedDocument& document, const SummaryDocument& summary,
                               std::int64_t contextTokens, std::int64_t reservedTokens,
                               ChatTokenCounter countTokens) {
  auto data = std::make_shared<Data>();
  data->index = PassageIndex(document, kPassageTargetWords);
  for (const auto& chapter : document.chapters) {
    // Untitled chapters are skipped, so a position in this list need not match the chapter's
    // index, unlike in chapterNotes.
    if (chapter.title) data->chapterTitles.push_back(*chapter.title);
  }

  const std::int64_t available = contextTokens - reservedTokens;
  // Keeps 200 tokens spare but never goes below 600, even if the reservation exceeds the context.
  // With 4096 and 1000 reserved, 3096 are available and the budget is 2896, split into 1303, 1013
  // and 579.
  const std::int64_t budget = available - 200 > 600 ? available - 200 : 600;
  data->groundingBudget = truncatedShare(0.45, budget);
  data->passageBudget = truncatedShare(0.35, budget);
  data->historyBudget = truncatedShare(0.2, budget);

  std::string bookText = document.fullText();
  // Decided by the estimate, not by countTokens, whatever the context size.
  if (estimatedTokenCount(bookText) <= data->groundingBudget) {
    data->mode = Mode::wholeBook();
    data->wholeBookText = std::move(bookText);
  } else {
    // One passage per 225 tokens of budget, with a minimum of 4: a budget of 1013 gives 4 and one
    // of 2000 gives 8.
    data->mode = Mode::retrieval(data->passageBudget < 900 ? 4 : data->passageBudget / 225);
  }
  // The limit is inclusive: 8192 asks for exact counts, 8193 makes do with estimates.
  data->needsExactCounts = contextTokens <= 8192;
  data->preamble = preambleFor(document);
  data->synopsis = summary.synopsis;
  data->chapterNotes = notesFor(summary);
  data->countTokens = std::move(countTokens);
  data_ = std::move(data);
}

std::vector<std::int64_t> BookChatEngine::tokenCounts(const std::vector<std::string>& texts) const {
  if (data_->needsExactCounts && data_->countTokens) {
    try {
      auto counts = data_->countTokens(texts);
      // Counts belong to the texts by position, so a result of another length is unusable and
      // estimates replace it.
      if (counts.size() == texts.size()) return counts;
    } catch (const Cancelled&) {
      // Passed on so that a stop is not swallowed and turned into estimates; answerInBackground
      // maps a Cancelled that reaches it to the cancelled outcome.
      throw;
    } catch (const std::exception&) {
      // A counter that fails counts like one that cannot count: estimates.
    }
  }
  return estimatedTokenCounts(texts);
}

// The accessors that return references point into the shared data, so a reference must not outlive
// the engine data it came from.
const PassageIndex& BookChatEngine::index() const { return data_->index; }
const BookChatEngine::Mode& BookChatEngine::mode() const { return data_->mode; }
const std::string& BookChatEngine::preamble() const { return data_->preamble; }
// Present only in whole-book mode; in retrieval mode the full text is not kept here.
const std::optional<std::string>& BookChatEngine::wholeBookText() const { return data_->wholeBookText; }
const std::string& BookChatEngine::synopsis() const { return data_->synopsis; }
const std::vector<BookChatEngine::ChapterNote>& BookChatEngine::chapterNotes() const { return data_->chapterNotes; }
const std::vector<std::string>& BookChatEngine::chapterTitles() const { return data_->chapterTitles; }
bool BookChatEngine::needsExactCounts() const { return data_->needsExactCounts; }
std::int64_t BookChatEngine::groundingBudget() const { return data_->groundingBudget; }
std::int64_t BookChatEngine::passageBudget() const { return data_->passageBudget; }
std::int64_t BookChatEngine::historyBudget() const { return data_->historyBudget; }

}  // namespace sorvan
