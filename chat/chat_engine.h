// The book chat engine: everything needed to ground answers about one book in
// that book (grounding mode, token budgets, fixed instructions, summary notes,
// passage retrieval) and the prompt it builds for each question.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/passage_index.h"
#include "library/chat_turn.h"
#include "library/imported_document.h"
#include "library/summary_document.h"

namespace sorvan {

// Counts the tokens of each text, one count per text. Must be safe to call
// from any thread; may block (it may ask the text generator).
using ChatTokenCounter = std::function<std::vector<std::int64_t>(const std::vector<std::string>&)>;

// The estimate of a text's tokens: max(1, grapheme clusters / 4).
std::int64_t estimatedTokenCount(std::string_view text);
// The estimate of each text, in order.
std::vector<std::int64_t> estimatedTokenCounts(const std::vector<std::string>& texts);

// The immutable chat engine of one book.
//
// Thread contract: immutable after construction; copies share their data and
// may be used from any thread at once. Operations that count tokens call the
// token counter on the calling thread and may block there; none of them fails
// (a counter that throws counts as one that cannot count, except that
// Cancelled passes through unchanged).
class BookChatEngine {
 public:
  // How answers are grounded: the whole book in the system prompt, or
  // passages retrieved per question.
  struct Mode {
    enum class Kind { retrieval, wholeBook };
    Kind kind = Kind::wholeBook;
    // How many passages to ask the passage index for (retrieval only; 0 otherwise).
    std::int64_t passageLimit = 0;

    static Mode retrieval(std::int64_t passageLimit) { return Mode{Kind::retrieval, passageLimit}; }
    static Mode wholeBook() { return Mode{Kind::wholeBook, 0}; }
    friend bool operator==(const Mode&, const Mode&) = default;
  };

  // The normal prompt, or a reduced one (halved passage budget, no history,
  // no table of contents or chapter notes).
  enum class Fit { standard, minimal };

  // One chapter summary's short note.
  struct ChapterNote {
    std::int64_t position = 0;
    std::string title{};
    std::string note{};
    friend bool operator==(const ChapterNote&, const ChapterNote&) = default;
  };

  // What prompt() builds for one question.
  struct Prompt {
    std::string system{};
    // Earlier turns that fit, then the new user turn.
    std::vector<ChatTurn> messages{};
    // The passages placed in the new user turn, in order.
    std::vector<Passage> sources{};
  };

  // Builds the engine from the extracted book (title, author, chapters) and
  // its summary (synopsis, chapter summaries), for a model with
  // `contextTokens` usable tokens of which `reservedTokens` are kept for the
  // answer. Never fails.
  BookChatEngine(const ImportedDocument& document, const SummaryDocument& summary, std::int64_t contextTokens,
                 std::int64_t reservedTokens, ChatTokenCounter countTokens);

  // --- Fields.
  const PassageIndex& index() const;
  const Mode& mode() const;
  const std::string& preamble() const;
  // Present exactly in whole-book mode.
  const std::optional<std::string>& wholeBookText() const;
  const std::string& synopsis() const;
  const std::vector<ChapterNote>& chapterNotes() const;
  // Titles of the document's titled chapters, in chapter order.
  const std::vector<std::string>& chapterTitles() const;
  bool needsExactCounts() const;
  std::int64_t groundingBudget() const;
  std::int64_t passageBudget() const;
  std::int64_t historyBudget() const;

  // One token count per text: the counter's answer when exact counts are
  // needed and it gives one count per text, else the estimates (also when the
  // counter throws anything but Cancelled).
  std::vector<std::int64_t> tokenCounts(const std::vector<std::string>& texts) const;

  // --- Passage retrieval.

  // Passages for a question in reading order, kept while their tokens (+10
  // each) fit the budget.
  std::vector<Passage> retrievePassages(std::string_view question, const std::vector<ChatTurn>& history,
                                        std::int64_t limit, std::int64_t budget) const;
  // The chapter position a question names by title or as "chapter N".
  std::optional<std::int64_t> chapterReference(std::string_view question) const;
  // The chapter position of the titled chapter at `titlePosition` of chapterTitles().
  std::optional<std::int64_t> chapterIndex(std::int64_t titlePosition) const;
  // The question, widened with the latest user question when it has at most 3 tokens.
  static std::string retrievalQuery(std::string_view question, const std::vector<ChatTurn>& history);
  // A positive value of i, v, x, l, c letters (any case); absent otherwise.
  static std::optional<std::int64_t> romanNumeralValue(std::string_view text);

  // --- Prompt assembly.

  // The system prompt, messages and sources for a (trimmed) question after
  // the given earlier turns. Every call makes a new user turn with a new id.
  Prompt prompt(std::string_view question, const std::vector<ChatTurn>& history, Fit fit) const;
  // The preamble followed by the reference material that fits.
  std::string systemPrompt(const std::vector<Passage>& passages, Fit fit) const;
  // The newest earlier turns that fit the budget (+4 tokens each; the newest
  // is always kept), in conversation order.
  std::vector<ChatTurn> fitHistory(const std::vector<ChatTurn>& history, std::int64_t budget) const;
  // The first share of the text's space-separated words followed by "…";
  // absent for a fraction of 0 or below.
  static std::optional<std::string> truncated(std::string_view text, double keepingFraction);

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace sorvan
