#include "chat/chat_engine.h"

#include <stdexcept>

namespace sorvan {

struct BookChatEngine::Data {
  PassageIndex index;
  Mode mode;
  std::string preamble;
  std::optional<std::string> wholeBookText;
  std::string synopsis;
  std::vector<ChapterNote> chapterNotes;
  std::vector<std::string> chapterTitles;
  ChatTokenCounter countTokens;
  bool needsExactCounts = false;
  std::int64_t groundingBudget = 0, passageBudget = 0, historyBudget = 0;
};

BookChatEngine::BookChatEngine(const SorvanedDocument&, const SummaryDocument&, std::int64_t, std::int64_t,
                               ChatTokenCounter) {
  throw std::logic_error("BookChatEngine is not built yet");
}

const PassageIndex& BookChatEngine::index() const { return data_->index; }
const BookChatEngine::Mode& BookChatEngine::mode() const { return data_->mode; }
const std::string& BookChatEngine::preamble() const { return data_->preamble; }
const std::optional<std::string>& BookChatEngine::wholeBookText() const { return data_->wholeBookText; }
const std::string& BookChatEngine::synopsis() const { return data_->synopsis; }
const std::vector<BookChatEngine::ChapterNote>& BookChatEngine::chapterNotes() const { return data_->chapterNotes; }
const std::vector<std::string>& BookChatEngine::chapterTitles() const { return data_->chapterTitles; }
bool BookChatEngine::needsExactCounts() const { return data_->needsExactCounts; }
std::int64_t BookChatEngine::groundingBudget() const { return data_->groundingBudget; }
std::int64_t BookChatEngine::passageBudget() const { return data_->passageBudget; }
std::int64_t BookChatEngine::historyBudget() const { return data_->historyBudget; }

}  // namespace sorvan
