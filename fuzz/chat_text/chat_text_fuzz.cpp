// Feeds arbitrary UTF-8 text to everything in the book chat that reads text
// it did not write: the tokeniser, the BM25 index, the passage index, chapter
// recognition, roman numerals, overview truncation, prompt assembly and the
// cut-off test. Lines of the input become paragraphs, and lines starting with
// "#" chapter titles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/bm25_index.h"
#include "chat/chat_engine.h"
#include "chat/chat_reply.h"
#include "core/text.h"

namespace {

sorvan::ImportedDocument bookOf(std::string_view text) {
  sorvan::ImportedDocument document;
  document.chapters.emplace_back();
  for (const std::string& line : sorvan::text::lines(text)) {
    if (!line.empty() && line[0] == '#') {
      document.chapters.push_back(sorvan::Chapter{line.substr(1), std::nullopt, {}});
    } else {
      document.chapters.back().paragraphs.push_back(line);
    }
  }
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sorvan;
  if (size < 2) return 0;
  // The first byte chooses the context window, the second the passage target.
  const std::int64_t context = 512 + data[0] * 64;
  const std::int64_t target = data[1] % 16 + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!text::isValidUTF8(text)) return 0;

  for (const auto& token : BM25Index::tokenize(text)) {
    if (token.size() < 2 || !text::isValidUTF8(token)) __builtin_trap();
  }
  const auto document = bookOf(text);
  const PassageIndex passages(document, target);
  const auto found = passages.search(text, 3, std::nullopt, true);
  if (found.size() > 9) __builtin_trap();
  (void)passages.search(text, 2, 1, false);

  SummaryDocument summary;
  summary.synopsis = std::string(text.substr(0, text.size() / 2));
  summary.chapterSummaries.push_back({std::nullopt, std::string(text), {}, std::nullopt});
  const BookChatEngine engine(document, summary, context, ChatReply::maxTokens(context), {});
  (void)engine.chapterReference(text);
  (void)BookChatEngine::romanNumeralValue(text);
  for (double fraction : {0.0, 0.3, 1.0}) {
    if (auto cut = BookChatEngine::truncated(text, fraction); cut && !text::isValidUTF8(*cut)) __builtin_trap();
  }
  const std::vector<ChatTurn> history{ChatTurn::make(ChatTurn::Role::user, std::string(text))};
  const auto prompt = engine.prompt(text, history, BookChatEngine::Fit::standard);
  if (!text::isValidUTF8(prompt.system) || prompt.messages.empty()) __builtin_trap();
  (void)engine.prompt(text, history, BookChatEngine::Fit::minimal);
  (void)ChatReply::looksCutOff(text, 1 + data[0]);
  return 0;
}
