// The book chat engine over a real novel: The War of the Worlds (EPUB).
#include <gtest/gtest.h>

#include "chat/chat_engine.h"
#include "chat/chat_reply.h"
#include "core/text.h"
#include "import/document_importer.h"
#include "library/summary_document.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

// The novel is imported on first use and then shared, so the tests do not parse it again.
const ImportedDocument& warOfTheWorlds() {
  static const ImportedDocument document = importDocument(
      testing::testDataDir() / "corpora" / "01_epub2-ncx_war-of-the-worlds.epub", false, {});
  return document;
}

// The last argument leaves the token counter empty, so the tests below measure with
// estimatedTokenCount. The summary has a synopsis but no chapter notes.
BookChatEngine engineFor(std::int64_t context) {
  SummaryDocument summary;
  summary.synopsis = "Martians invade England.";
  return BookChatEngine(warOfTheWorlds(), summary, context, ChatReply::maxTokens(context), {});
}

TEST(ChatCorpusTest, PassagesFollowTheChapters) {
  const auto& document = warOfTheWorlds();
  auto engine = engineFor(4096);
  EXPECT_EQ(engine.mode(), BookChatEngine::Mode::retrieval(4));
  const auto& passages = engine.index().passages();
  const auto& chapters = engine.index().chapterIndices();
  ASSERT_GT(passages.size(), 100u);
  std::size_t paragraphs = 0;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (i > 0) {
      // Neighbours may share a chapter, as one chapter can give several passages, but the order
      // never goes back.
      ASSERT_LE(chapters[i - 1], chapters[i]);
    }
    ASSERT_EQ(passages[i].chapterTitle, document.chapters[static_cast<std::size_t>(chapters[i])].title);
    // Paragraphs are joined by line breaks in a passage, so counting lines counts paragraphs. More
    // lines than paragraphs would mean repeated text, far fewer would mean lost text.
    paragraphs += text::lines(passages[i].text).size();
  }
  std::size_t expected = 0;
  for (const auto& chapter : document.chapters) expected += chapter.paragraphs.size();
  EXPECT_LE(paragraphs, expected);  // empty paragraphs add no line at a passage's end
  EXPECT_GT(paragraphs, expected * 9 / 10);
}

TEST(ChatCorpusTest, QuestionsFindTheirPassages) {
  auto engine = engineFor(4096);
  auto prompt = engine.prompt("What does the Heat-Ray do?", {}, BookChatEngine::Fit::standard);
  ASSERT_FALSE(prompt.sources.empty());
  bool mentions = false;
  std::int64_t tokens = 0;
  for (const auto& passage : prompt.sources) {
    mentions = mentions || text::lowercased(passage.text).find("heat-ray") != std::string::npos;
    // Each passage is charged ten tokens on top of its text.
    tokens += estimatedTokenCount(passage.text) + 10;
  }
  EXPECT_TRUE(mentions);
  EXPECT_LE(tokens, engine.passageBudget());
  EXPECT_LE(estimatedTokenCount(prompt.system), engine.groundingBudget() + 200);
}

TEST(ChatCorpusTest, ChapterNumbersFindTitledChapters) {
  auto engine = engineFor(32768);
  ASSERT_GE(engine.chapterTitles().size(), 3u);
  const auto chapter = engine.chapterReference("what happens in chapter iii?");
  ASSERT_TRUE(chapter);
  // The reference is an index into the document's chapters, while chapterTitles() is a list of its
  // own, so the two are compared by title. The numeral iii means the third entry, at index 2.
  EXPECT_EQ(warOfTheWorlds().chapters[static_cast<std::size_t>(*chapter)].title, engine.chapterTitles()[2]);
  // The large token budget leaves the limit of four passages as the only bound. A question that
  // names a chapter must draw on that chapter alone.
  for (const auto& passage : engine.retrievePassages("what happens in chapter iii?", {}, 4, 100000)) {
    EXPECT_EQ(passage.chapterTitle, engine.chapterTitles()[2]);
  }
}

}  // namespace
}  // namespace sorvan
