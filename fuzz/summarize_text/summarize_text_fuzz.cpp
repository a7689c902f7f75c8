// Feeds arbitrary UTF-8 text to everything in the summariser that reads text
// it did not write: the sectioned-answer parser with all its views, the
// reasoning-block splitter, and the paragraph splitter of the chunker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "summarize/chunking_engine.h"
#include "summarize/sectioned_response.h"
#include "summarize/thought_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose a token count and a budget for the splitter.
  std::int64_t tokens = data[0] * 8 + 1, budget = data[1] % 64 + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!sorvan::text::isValidUTF8(text)) return 0;

  sorvan::ThoughtChannel::Result split = sorvan::ThoughtChannel::parse(text);
  sorvan::SectionedResponse parsed(split.answer);
  (void)parsed.summary();
  (void)parsed.synopsis();
  (void)parsed.keyPoints();
  (void)parsed.themes();
  (void)parsed.takeaways();
  (void)parsed.quotes();
  (void)parsed.questions();
  (void)parsed.formulas();
  (void)parsed.glossary();
  for (const auto& [heading, body] : parsed.sections) {
    for (const std::string& item : sorvan::SectionedResponse::bulletItems(body)) {
      (void)sorvan::SectionedResponse::glossaryEntry(item);
    }
  }
  for (const auto& piece : sorvan::ChunkingEngine::splitParagraph(text, tokens, budget)) {
    if (!sorvan::text::isValidUTF8(piece.text)) __builtin_trap();
  }
  return 0;
}
