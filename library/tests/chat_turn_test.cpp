/*
 * Checks how chat turns compare, how a list of them is read from and written to JSON, and how two
 * diverged versions of a stored conversation are merged. The decoding test loops over a table
 * inside one test, whereas each merge case runs as a test of its own through a parameterized
 * fixture. In both tables an absent expectation means that the operation must fail as a whole.
 */
#include "library/chat_turn.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

using Role = ChatTurn::Role;
using Turns = std::vector<ChatTurn>;

// One decoding case spells this same id in lower case and expects an equal UUID.
const char* kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(ChatTurnTest, PassageEquality) {
  EXPECT_EQ((Passage{{}, "t"}), (Passage{{}, "t"}));
  // A title that is present but empty is not the same as no title.
  EXPECT_NE((Passage{"", "t"}), (Passage{{}, "t"}));
  // The first title holds the accented letter as one code point, the second as "e" plus a
  // combining accent; they must still be equal.
  EXPECT_EQ((Passage{"caf\xC3\xA9", "t"}), (Passage{"cafe\xCC\x81", "t"}));
}

TEST(ChatTurnTest, TurnEqualityIncludesId) {
  auto a = ChatTurn::make(Role::assistant, "hi", {Passage{"c", "p"}});
  auto b = a;
  EXPECT_EQ(a, b);
  // Only the id changes here, so the inequality below can come from nothing else.
  b.id = UUID::random();
  EXPECT_NE(a, b);
  // Restores the id first, so that the cleared sources are the only difference left.
  b = a;
  b.sources.clear();
  EXPECT_NE(a, b);
}

TEST(ChatTurnTest, ConversationDecoding) {
  UUID id = *UUID::parse(kId);
  // An absent `expected` means that the list must not decode at all, which differs from an empty
  // list: "[]" is a valid conversation without turns.
  struct Case {
    const char* name;
    std::string json;
    std::optional<Turns> expected;
  };
  // Opens a turn object and ends after the comma that follows the id. A case using it has to
  // supply the remaining keys and the closing brackets.
  const std::string head = std::string(R"({"id":")") + kId + "\",";
  const Case cases[] = {
      {"user turn", "[" + head + R"("role":"user","text":"q","sources":[]}])",
       Turns{{id, Role::user, "q", {}}}},
      {"lower-case id and extra key",
       R"([{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","x":1,"role":"assistant","text":"a","sources":[{"text":"p"}]}])",
       Turns{{id, Role::assistant, "a", {Passage{{}, "p"}}}}},
      {"null chapter title", "[" + head + R"("role":"assistant","text":"a","sources":[{"chapterTitle":null,"text":"p"}]}])",
       Turns{{id, Role::assistant, "a", {Passage{{}, "p"}}}}},
      {"empty chapter title", "[" + head + R"("role":"assistant","text":"a","sources":[{"chapterTitle":"","text":"p"}]}])",
       Turns{{id, Role::assistant, "a", {Passage{"", "p"}}}}},
      {"nil UUID", R"([{"id":"00000000-0000-0000-0000-000000000000","role":"user","text":"q","sources":[]}])",
       Turns{{UUID(), Role::user, "q", {}}}},
      {"empty conversation", "[]", Turns{}},
      {"system role", "[" + head + R"("role":"system","text":"q","sources":[]}])", std::nullopt},
      {"missing sources", "[" + head + R"("role":"user","text":"q"}])", std::nullopt},
      {"passage without text", "[" + head + R"("role":"user","text":"q","sources":[{"chapterTitle":"c"}]}])",
       std::nullopt},
      {"unreadable id", R"([{"id":"42","role":"user","text":"q","sources":[]}])", std::nullopt},
      {"one bad turn spoils all",
       "[" + head + R"("role":"user","text":"q","sources":[]},{"role":"user","text":"q","sources":[]}])",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals checks success and content in one step: a failed decode equals only
    // an absent expectation.
    EXPECT_EQ(json::decodeOrAbsent<Turns>(c.json), c.expected);
  }
}

TEST(ChatTurnTest, RoundTrip) {
  Turns turns{ChatTurn::make(Role::user, "Why?"),
              ChatTurn::make(Role::assistant, "Because.", {Passage{{}, "a"}, Passage{"Two", "b"}})};
  auto text = json::encode(turns);
  // Stops the test here if encoding failed, since the next line dereferences the result.
  ASSERT_TRUE(text);
  auto parsed = json::parse(*text);
  // Empty sources must be written as an empty list, not left out, because decoding rejects a turn
  // without that key.
  EXPECT_EQ(parsed[0]["sources"], json::Value::array());
  EXPECT_EQ(parsed[0]["id"], turns[0].id.uuidString());
  EXPECT_EQ(parsed[0]["role"], "user");
  // The passage has no chapter title, so its object must lack the key instead of holding a null.
  EXPECT_EQ(parsed[1]["sources"][0], json::parse(R"({"text":"a"})"));
  EXPECT_EQ(json::decode<Turns>(*text), turns);
}

// Three-way merge of stored conversations, elements written small: {"id":..}
// with a "v" that stands for the turn's content.
struct MergeCase {
  const char* name;
  // `base` is the version both sides started from, `mine` the one changed here and `theirs` the
  // one stored meanwhile. An absent value stands for no conversation.
  std::optional<std::string> base, mine, theirs;
  // Absent: cannot merge; "none": merges to no conversation.
  std::optional<std::string> merged;
};

class MergeStoredChatsTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeStoredChatsTest, Merges) {
  const MergeCase& c = GetParam();
  const auto result = mergeStoredChats(c.base, c.mine, c.theirs);
  // The result has two levels: an absent result means that the merge was impossible, a present one
  // with absent bytes that the merged conversation is empty.
  if (!c.merged) {
    // On failure the message shows what the merge produced, using "none" for an empty
    // conversation.
    EXPECT_FALSE(result) << (result && result->bytes ? *result->bytes : "none");
    return;
  }
  ASSERT_TRUE(result);
  // Compares the text itself, not parsed JSON, so key order and spacing count. The case of
  // elements without an id relies on this to check that "b" stays ahead of "a".
  EXPECT_EQ(result->bytes.value_or("none"), *c.merged);
}

// In the first three columns this means no conversation, in the last one that merging must fail.
const std::optional<std::string> kNone;

// Turns are matched by id, and those added there come before those added here: base A, mine A M
// and theirs A T give A T M. A turn removed on one side goes if the other left it alone, but a
// removal against a change, or two different changes, cannot be merged. The closing function turns
// each case name into part of the test name, so the names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeStoredChatsTest,
    ::testing::Values(
        MergeCase{"BothAppend", R"([{"id":"A"}])", R"([{"id":"A"},{"id":"M"}])", R"([{"id":"A"},{"id":"T"}])",
                  R"([{"id":"A"},{"id":"T"},{"id":"M"}])"},
        MergeCase{"BothStartEmpty", kNone, R"([{"id":"M"}])", R"([{"id":"T"}])", R"([{"id":"T"},{"id":"M"}])"},
        MergeCase{"OnlyMine", kNone, R"([{"id":"M"}])", kNone, R"([{"id":"M"}])"},
        MergeCase{"ClearedHere", R"([{"id":"A"}])", kNone, R"([{"id":"A"}])", "none"},
        MergeCase{"ClearedThere", R"([{"id":"A"}])", R"([{"id":"A"}])", kNone, "none"},
        MergeCase{"ClearedThereAddedHere", R"([{"id":"A"}])", R"([{"id":"A"},{"id":"M"}])", kNone,
                  R"([{"id":"M"}])"},
        MergeCase{"ChangedHereOnly", R"([{"id":"A","v":1}])", R"([{"id":"A","v":2}])",
                  R"([{"id":"A","v":1},{"id":"T"}])", R"([{"id":"A","v":2},{"id":"T"}])"},
        MergeCase{"ChangedThereOnly", R"([{"id":"A","v":1}])", R"([{"id":"A","v":1},{"id":"M"}])",
                  R"([{"id":"A","v":3}])", R"([{"id":"A","v":3},{"id":"M"}])"},
        MergeCase{"SameChangeOnBothSides", R"([{"id":"A","v":1}])", R"([{"id":"A","v":2}])",
                  R"([{"id":"A","v":2}])", R"([{"id":"A","v":2}])"},
        MergeCase{"ChangedDifferently", R"([{"id":"A","v":1}])", R"([{"id":"A","v":2}])", R"([{"id":"A","v":3}])",
                  kNone},
        MergeCase{"ChangedHereRemovedThere", R"([{"id":"A","v":1}])", R"([{"id":"A","v":2}])", "[]", kNone},
        MergeCase{"RemovedHereChangedThere", R"([{"id":"A","v":1}])", "[]", R"([{"id":"A","v":3}])", kNone},
        MergeCase{"SameTurnAddedOnBothSides", kNone, R"([{"id":"S"}])", R"([{"id":"S"}])", R"([{"id":"S"}])"},
        MergeCase{"ElementsWithoutIdKeptAsStored", R"([{"role":"x","b":1,"a":2}])",
                  R"([{"role":"x","b":1,"a":2},{"id":"M"}])", R"([{"role":"x", "b":1, "a":2}])",
                  R"([{"role":"x","b":1,"a":2},{"id":"M"}])"},
        MergeCase{"StoredValueNotAList", kNone, R"([{"id":"M"}])", R"({"id":"T"})", kNone},
        MergeCase{"StoredValueNotJSON", R"([{"id":"A"}])", R"([{"id":"A"}])", "[{", kNone},
        MergeCase{"AnIdTwice", kNone, R"([{"id":"M"},{"id":"M","v":2}])", kNone, kNone}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvan
