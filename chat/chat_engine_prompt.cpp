// Prompt assembly of the book chat engine: the system prompt with its
// reference material, the question message and history trimming.
#include <algorithm>
#include <set>
#include <utility>

#include "chat/chat_engine.h"
#include "core/text.h"

namespace sorvan {

namespace {

// Charged per turn by fitHistory on top of the counted text, so a turn of 20 tokens costs 24 of
// the history budget.
constexpr std::int64_t kTurnOverhead = 4;

const char* const kReferenceOpening = "\n\n=== REFERENCE MATERIAL (background only, never repeat) ===";
const char* const kReferenceClosing = "\n=== END REFERENCE MATERIAL ===";

// One line of reference material with its chapter position.
struct NoteLine {
  std::int64_t position = 0;
  std::string text{};
};

// Without passages the question goes out bare, as it does in whole-book mode, where prompt()
// retrieves nothing. Otherwise each passage stands in curly quotes behind its bracketed chapter
// title, if it has one, and the question comes last.
std::string questionMessage(std::string_view question, const std::vector<Passage>& passages) {
  if (passages.empty()) return std::string(question);
  std::string message = "Passages from the book that may be relevant:\n";
  for (const auto& passage : passages) {
    message += "\n";
    if (passage.chapterTitle) message += "[" + *passage.chapterTitle + "] ";
    message += "\u201C" + passage.text + "\u201D\n";
  }
  message += "\nQuestion: ";
  message += question;
  return message;
}

std::string joinedLines(const std::vector<NoteLine>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\n";
    joined += lines[i].text;
  }
  return joined;
}

}  // namespace

// Retrieval has to run first: the passages decide which chapter notes systemPrompt() favours, and
// they are written into the new user message.
BookChatEngine::Prompt BookChatEngine::prompt(std::string_view question, const std::vector<ChatTurn>& history,
                                              Fit fit) const {
  std::vector<Passage> passages;
  if (mode().kind == Mode::Kind::retrieval) {
    const std::int64_t budget = fit == Fit::standard ? passageBudget() : passageBudget() / 2;
    passages = retrievePassages(question, history, mode().passageLimit, budget);
  }
  Prompt result;
  result.system = systemPrompt(passages, fit);
  // In the minimal fit the list stays empty here, so the new question becomes its only message.
  if (fit == Fit::standard) result.messages = fitHistory(history, historyBudget());
  result.messages.push_back(ChatTurn::make(ChatTurn::Role::user, questionMessage(question, passages)));
  // Moved only now, because systemPrompt() and questionMessage() above both still read the
  // passages.
  result.sources = std::move(passages);
  return result;
}

std::string BookChatEngine::systemPrompt(const std::vector<Passage>& passages, Fit fit) const {
  // Whole-book mode counts nothing and ignores both arguments, so the standard and the minimal fit
  // give the same system prompt.
  if (mode().kind == Mode::Kind::wholeBook) {
    return preamble() + kReferenceOpening + "\nThe complete text follows.\n\n" + wholeBookText().value_or("") +
           kReferenceClosing;
  }
  const std::int64_t grounding = groundingBudget();
  const bool withContents = fit == Fit::standard && !chapterNotes().empty();

  std::string contents;
  std::vector<NoteLine> candidates;
  if (withContents) {
    std::vector<NoteLine> lines;
    for (const auto& note : chapterNotes()) lines.push_back({note.position, std::to_string(note.position + 1) + ". " + note.title});
    contents = joinedLines(lines);

    // Titles are compared in NFC, so an accented letter stored as one code point matches the same
    // letter stored as base plus mark.
    std::set<std::string> relevant;
    for (const auto& passage : passages) {
      if (passage.chapterTitle) relevant.insert(text::nfc(*passage.chapterTitle));
    }
    // Notes of chapters that supplied a passage go ahead of the rest, which gives them first claim
    // on the remaining tokens. Within each group the chapter order holds.
    std::vector<NoteLine> first, others;
    for (const auto& note : chapterNotes()) {
      if (note.note.empty()) continue;
      NoteLine line{note.position, std::to_string(note.position + 1) + ". " + note.title + ": " + note.note};
      (relevant.contains(text::nfc(note.title)) ? first : others).push_back(std::move(line));
    }
    auto byPosition = [](const NoteLine& a, const NoteLine& b) { return a.position < b.position; };
    std::stable_sort(first.begin(), first.end(), byPosition);
    std::stable_sort(others.begin(), others.end(), byPosition);
    candidates = std::move(first);
    candidates.insert(candidates.end(), std::make_move_iterator(others.begin()),
                      std::make_move_iterator(others.end()));
  }

  // The order is fixed: 0 is the preamble, 1 the synopsis, 2 the table of contents, and candidate
  // i sits at 3 + i. The countAt() calls below rely on it. Everything is counted in one call
  // because the counter may block.
  std::vector<std::string> parts{preamble(), synopsis(), contents};
  for (const auto& candidate : candidates) parts.push_back(candidate.text);
  const auto counts = tokenCounts(parts);
  auto countAt = [&](std::size_t i) { return i < counts.size() ? counts[i] : 0; };

  std::string system = preamble() + kReferenceOpening;
  std::int64_t used = countAt(0);

  // The synopsis gets at most 40 % of the grounding budget, and never more than the preamble left
  // over. With a budget of 1000 and a preamble of 300 that is min(700, 400) = 400; with a preamble
  // of 800 it is 200. A preamble above the budget makes this negative, and the synopsis is left
  // out.
  const auto overview = static_cast<std::int64_t>(
      std::min(static_cast<double>(grounding - used), 0.4 * static_cast<double>(grounding)));
  if (!synopsis().empty() && overview >= 1) {
    const std::int64_t synopsisTokens = countAt(1);
    if (synopsisTokens <= overview) {
      system += "\n\nOverview:\n" + synopsis();
      used += synopsisTokens;
    } else if (auto cut = truncated(synopsis(), static_cast<double>(overview) / static_cast<double>(synopsisTokens))) {
      system += "\n\nOverview:\n" + *cut;
      // The cut text is not counted again; its whole allowance is charged instead. A synopsis of
      // 800 tokens with an allowance of 400 is cut with a fraction of 0.5 and charged as 400.
      used += overview;
    }
  }

  if (withContents) {
    // The table of contents goes in whole or not at all, and costs nothing when it is left out.
    if (used + countAt(2) <= grounding) {
      system += "\n\nTable of contents (for locating topics only):\n" + contents;
      used += countAt(2);
    }
    std::vector<NoteLine> chosen;
    // A note that does not fit is skipped without ending the loop, so a shorter one after it can
    // still go in. With 50 tokens left, a note of 60 is passed over and the next one of 30 is
    // taken.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::int64_t tokens = countAt(3 + i);
      if (used + tokens <= grounding) {
        used += tokens;
        chosen.push_back(candidates[i]);
      }
    }
    if (!chosen.empty()) {
      // Candidates were picked by relevance; the prompt lists the chosen ones in chapter order
      // again.
      std::stable_sort(chosen.begin(), chosen.end(),
                       [](const NoteLine& a, const NoteLine& b) { return a.position < b.position; });
      system += "\n\nChapter notes:\n" + joinedLines(chosen);
    }
  }
  system += kReferenceClosing;
  return system;
}

std::vector<ChatTurn> BookChatEngine::fitHistory(const std::vector<ChatTurn>& history, std::int64_t budget) const {
  if (history.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(history.size());
  for (const auto& turn : history) texts.push_back(turn.text);
  const auto counts = tokenCounts(texts);

  std::int64_t total = 0;
  std::size_t firstKept = history.size();
  // Walks from the newest turn back and stops at the first one that does not fit, so the kept
  // turns are an unbroken tail of the conversation. The second condition lets the newest turn in
  // even when it alone exceeds the budget. With a budget of 100 and counts 50, 30, 40 (oldest
  // first), the costs 44 and 34 make 78, the next 54 would exceed 100, and the last two turns
  // stay.
  for (std::size_t i = history.size(); i-- > 0;) {
    const std::int64_t cost = (i < counts.size() ? counts[i] : 0) + kTurnOverhead;
    if (total + cost > budget && firstKept < history.size()) break;
    total += cost;
    firstKept = i;
  }
  return std::vector<ChatTurn>(history.begin() + static_cast<std::ptrdiff_t>(firstKept), history.end());
}

std::optional<std::string> BookChatEngine::truncated(std::string_view input, double keepingFraction) {
  // Written as a negation so that NaN is turned away too.
  if (!(keepingFraction > 0)) return std::nullopt;
  std::vector<std::string_view> words;
  std::size_t start = 0;
  // Splits at the space character alone. Two spaces in a row give an empty word, which counts as a
  // word and brings the second space back when the words are joined; line breaks stay inside
  // words.
  while (true) {
    const std::size_t space = input.find(' ', start);
    if (space == std::string_view::npos) {
      words.push_back(input.substr(start));
      break;
    }
    words.push_back(input.substr(start, space - start));
    start = space + 1;
  }
  const auto n = static_cast<std::int64_t>(words.size());
  // The factor 0.95 leaves some slack, since a share of the words only approximates the same share
  // of the tokens. 200 words at 0.5 give 95 words, and even a fraction of 1 keeps only 95 of 100.
  auto k = static_cast<std::int64_t>(static_cast<double>(n) * std::min(keepingFraction, 1.0) * 0.95);
  // The share can round down to nothing. A single word is then returned whole without an ellipsis,
  // while a longer text keeps its first word: two words at 0.1 give the first one and "…".
  if (k <= 0) {
    if (n <= 1) return std::string(input);
    k = 1;
  }
  if (k >= n) return std::string(input);
  std::string result;
  for (std::int64_t i = 0; i < k; ++i) {
    if (i > 0) result += ' ';
    result += words[static_cast<std::size_t>(i)];
  }
  return result + "\u2026";
}

}  // namespace sorvan
