// The chat records as the book chat stores them on the library record.
#include <gtest/gtest.h>

#include "library/chat_turn.h"
#include "library/library_document.h"

namespace sorvan {
namespace {

using Role = ChatTurn::Role;

// A missing title is left out of the JSON and an empty one is written, so the two stay distinct
// after a round trip. On reading, a null title counts as missing, but a title of the wrong type
// rejects the passage. Comparing parsed values keeps key order and spacing out of the test.
TEST(ChatRecordsTest, PassageEncoding) {
  auto untitled = json::parse(*json::encode(Passage{std::nullopt, "p"}));
  EXPECT_EQ(untitled, json::parse(R"({"text":"p"})"));
  EXPECT_EQ(json::decode<Passage>(R"({"text":"p"})"), (Passage{std::nullopt, "p"}));
  auto emptyTitle = json::parse(*json::encode(Passage{"", "p"}));
  EXPECT_EQ(emptyTitle, json::parse(R"({"chapterTitle":"","text":"p"})"));
  EXPECT_NE((Passage{"", "p"}), (Passage{std::nullopt, "p"}));
  EXPECT_EQ(json::decodeOrAbsent<Passage>(R"({"chapterTitle":null,"text":"p"})"), (Passage{std::nullopt, "p"}));
  EXPECT_FALSE(json::decodeOrAbsent<Passage>(R"({"chapterTitle":5,"text":"p"})"));
  EXPECT_FALSE(json::decodeOrAbsent<Passage>(R"({"text":null})"));
  EXPECT_FALSE(json::decodeOrAbsent<Passage>(R"(["p"])"));
}

TEST(ChatRecordsTest, TurnDecodingNeedsEveryKey) {
  const std::string id = R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E")";
  // The complete turn comes first to show that the shared id is valid, so the failures below come
  // from the rest of the body.
  EXPECT_TRUE(json::decodeOrAbsent<ChatTurn>("{" + id + R"(,"role":"user","text":"q","sources":[]})"));
  // Null sources are refused, not read as an empty list, and role names must match in case.
  for (const std::string body : {R"("role":"user","text":"q","sources":null)", R"("role":"user","sources":[])",
                                 R"("text":"q","sources":[])", R"("role":"assistant","text":5,"sources":[])",
                                 R"("role":"Assistant","text":"q","sources":[])"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(json::decodeOrAbsent<ChatTurn>("{" + id + "," + body + "}"));
  }
}

TEST(ChatRecordsTest, TurnIdentity) {
  auto a = ChatTurn::make(Role::assistant, "Ahab.", {Passage{"One", "p"}});
  auto b = ChatTurn::make(Role::assistant, "Ahab.", {Passage{"One", "p"}});
  EXPECT_NE(a.id, b.id);
  // Equality includes the id, which make creates anew on each call, so equal content alone is not
  // enough.
  EXPECT_NE(a, b);
  b.id = a.id;
  EXPECT_EQ(a, b);
  EXPECT_EQ(chatRoleFromRawValue("system"), std::nullopt);
  EXPECT_EQ(chatRoleFromRawValue("User"), std::nullopt);
  EXPECT_EQ(rawValue(Role::assistant), "assistant");
}

TEST(ChatRecordsTest, ConversationOnTheRecord) {
  LibraryDocument document("/tmp/book.epub", DocumentFormat::epub);
  const std::vector<ChatTurn> turns{ChatTurn::make(Role::user, "Who?"),
                                    ChatTurn::make(Role::assistant, "Ahab.", {Passage{std::nullopt, "p"}})};
  document.setChatHistory(turns);
  ASSERT_TRUE(document.chatJSON());
  auto stored = json::parse(*document.chatJSON());
  // An empty source list is stored as [], since decoding a turn requires the key.
  EXPECT_EQ(stored[0]["sources"], json::Value::array());
  EXPECT_EQ(document.chatHistory(), turns);

  // A turn with an unknown role is skipped, and kept as it was stored.
  std::string text = *document.chatJSON();
  // The six characters replaced include both quotes. The first match is the role of the first
  // turn.
  text.replace(text.find("\"user\""), 6, "\"system\"");
  document.setChatJSON(text);
  EXPECT_EQ(document.chatHistory(), std::vector<ChatTurn>{turns[1]});
  const auto read = document.storedChat();
  ASSERT_EQ(read.unreadable.size(), 1u);
  EXPECT_NE(read.unreadable[0].find("\"role\":\"system\""), std::string::npos);
  document.setChatHistory(read.turns, read.unreadable);
  // Saving must be given the unreadable entries again to preserve them. Array order counts in this
  // comparison, so the unknown turn must return to its place ahead of the answer.
  EXPECT_EQ(json::parse(*document.chatJSON()), json::parse(text));
  document.setChatJSON("not a list");
  // Text that is no list at all marks the whole chat unreadable, unlike a single bad turn.
  EXPECT_FALSE(document.storedChat().readable);

  document.setChatHistory({});
  // An empty conversation clears the stored value instead of writing an empty list.
  EXPECT_FALSE(document.chatJSON());
}

}  // namespace
}  // namespace sorvan
