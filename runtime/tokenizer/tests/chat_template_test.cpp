// Chat-template rendering against the published Gemma renders, token ids with
// the origin-tracking rule, template sources in a model folder, and hostile
// templates that must stop with an error.
#include "runtime/tokenizer/chat_template.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/tokenizer/tokenizer_errors.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

// Renders chat templates over stored conversations and compares the text and the token ids with
// recorded results. Each fixture record is turned into a Case, whose render() output is checked as
// text and whose apply() output is checked as ids. The big tokenizers and the fixture templates
// sit in function-local statics, built on first use and shared afterwards. The folder tests work
// on small files in a temporary directory instead, and check which template source is chosen and
// which error comes out.
std::filesystem::path fixtures() { return testing::testDataDir() / "fixtures"; }

const Tokenizer& gemma() {
  static const auto tokenizer = Tokenizer::loadFromFolder(fixtures() / "tokenizer" / "gemma4-derived");
  return *tokenizer;
}

// The Gemma 3 vocabulary differs from the Gemma 4 one only in the renamed
// control tokens: 105 and 106 were the turn markers, the others plain
// reserved slots that no text matches.
const Tokenizer& gemma3() {
  // The rename edits the JSON as plain text, so ids and merge order stay as they are. Each pattern
  // includes its quotation marks and so matches a complete JSON string, not a part of a longer
  // one. The entry with the inner quote is written with its backslash because that is how the file
  // spells it.
  static const auto tokenizer = [] {
    std::string json = testing::readFile(fixtures() / "tokenizer" / "gemma4-derived" / "tokenizer.json");
    const std::vector<std::pair<std::string, std::string>> renames{
        {R"("<|turn>")", R"("<start_of_turn>")"}, {R"("<turn|>")", R"("<end_of_turn>")"},
        {R"("<|tool>")", R"("<g3_46>")"}, {R"("<tool|>")", R"("<g3_47>")"}, {R"("<|tool_call>")", R"("<g3_48>")"},
        {R"("<tool_call|>")", R"("<g3_49>")"}, {R"("<|tool_response>")", R"("<g3_50>")"},
        {R"("<tool_response|>")", R"("<g3_51>")"}, {R"("<|\"|>")", R"("<g3_52>")"}, {R"("<|think|>")", R"("<g3_98>")"},
        {R"("<|channel>")", R"("<g3_100>")"}, {R"("<channel|>")", R"("<g3_101>")"}};
    // One token can be spelled in several places of the JSON, so the search goes on until nothing
    // is found. It resumes behind the text just written, which keeps it from scanning its own
    // replacement.
    for (const auto& [from, to] : renames)
      for (auto pos = json.find(from); pos != std::string::npos; pos = json.find(from, pos + to.size()))
        json.replace(pos, from.size(), to);
    return Tokenizer::fromJson(json, testing::readFile(fixtures() / "tokenizer" / "gemma4-derived" / "tokenizer_config.json"));
  }();
  return *tokenizer;
}

const ChatTemplate& templateNamed(const std::string& name) {
  // A name outside this map makes at() throw std::out_of_range. The map is never changed after it
  // is built, so a Case may keep a pointer to one of its templates.
  static const std::map<std::string, ChatTemplate> templates = [] {
    const auto dir = fixtures() / "chat-template" / "templates";
    std::map<std::string, ChatTemplate> m;
    m.emplace("gemma3", ChatTemplate(testing::readFile(dir / "gemma3_from_lenml_tokenizer_config.jinja")));
    m.emplace("gemma4_llamacpp_31B_it", ChatTemplate(testing::readFile(dir / "gemma4_llamacpp_google-gemma-4-31B-it.jinja")));
    m.emplace("gemma4_llamacpp_31B_it_current",
              ChatTemplate(testing::readFile(dir / "gemma4_llamacpp_gemma-4-31B-it-current_chat_template.jinja")));
    return m;
  }();
  return templates.at(name);
}

// The template is borrowed from the static map in templateNamed(), while messages, tools and extra
// belong to the case. In extra go the further variables the template sees, such as
// add_generation_prompt.
struct Case {
  const ChatTemplate* chatTemplate;
  jinja::Value messages;
  std::optional<jinja::Value> tools;
  jinja::Value extra;
};

// Values cross from the JSON library to the template language as text: they are dumped and parsed
// again.
Case caseOf(const nlohmann::json& render) {
  Case c{&templateNamed(render["template"]), jinja::Value::fromJson(render["messages"].dump()), std::nullopt,
         jinja::Value::dict({{"add_generation_prompt", jinja::Value(render["add_generation_prompt"].get<bool>())}})};
  // A missing "tools" key and a null one mean the same here: both leave the optional empty.
  if (render.contains("tools") && !render["tools"].is_null()) c.tools = jinja::Value::fromJson(render["tools"].dump());
  // Null leaves the variable undefined, which a template can tell from false through "is defined".
  // Unlike "tools", the key itself has to be present in each record.
  if (!render["enable_thinking"].is_null())
    c.extra.asDict()->set("enable_thinking", jinja::Value(render["enable_thinking"].get<bool>()));
  return c;
}

// A tokenizer of a handful of tokens, for tests that only need its <bos>.
const Tokenizer& tiny() {
  static const auto tokenizer = Tokenizer::fromJson(
      R"({"added_tokens":[{"id":0,"content":"<bos>","special":true}],"normalizer":null,"pre_tokenizer":null,
          "post_processor":null,"decoder":null,
          "model":{"type":"BPE","vocab":{"<bos>":0,"h":1,"i":2},"merges":[]}})",
      R"({"bos_token": "<bos>"})");
  return *tokenizer;
}

void expectEveryRender();
void expectTokenIds();

// One test, so that the 16 MB tokenizer is loaded once per test process.
TEST(ChatTemplate, RendersAndEncodesEveryPublishedConversation) {
  expectEveryRender();
  expectTokenIds();
}

void expectEveryRender() {
  const auto renders = nlohmann::json::parse(testing::readFile(fixtures() / "chat-template" / "renders.json"));
  // The fixed count keeps a cut-off fixture file from passing, since the loop would simply have
  // fewer records to check.
  EXPECT_EQ(renders.size(), 114u);
  for (const auto& render : renders) {
    // All records share one test, so a failure needs the template and conversation names to be
    // traceable.
    SCOPED_TRACE(render["template"].get<std::string>() + " / " + render["conversation"].get<std::string>());
    const Case c = caseOf(render);
    // Only text is compared here, so gemma() serves every template. Ids depend on the matching
    // vocabulary, which expectTokenIds() picks for each record.
    EXPECT_EQ(c.chatTemplate->render(gemma(), c.messages, c.tools, c.extra).text(), render["rendered"].get<std::string>());
  }
}

// Ids with control tokens parsed match the reference; through apply(), the
// message text of a user who writes "<turn|>" stays plain text.
void expectTokenIds() {
  const auto renders = nlohmann::json::parse(testing::readFile(fixtures() / "chat-template" / "renders_with_ids.json"));
  EXPECT_EQ(renders.size(), 114u);
  for (const auto& render : renders) {
    SCOPED_TRACE(render["template"].get<std::string>() + " / " + render["conversation"].get<std::string>());
    const Tokenizer& tokenizer = render["tokenizer"] == "gemma3" ? gemma3() : gemma();
    const auto expected = render["ids"].get<std::vector<TokenId>>();
    // The whole rendered text with control tokens parsed: the reference ids.
    EXPECT_EQ(tokenizer.encode(render["rendered"].get<std::string>(), false), expected);
    const Case c = caseOf(render);
    const auto ids = c.chatTemplate->apply(tokenizer, c.messages, c.tools, c.extra);
    // In the other conversations tracking origins must not change the ids, so apply() has to agree
    // with the plain reference.
    if (render["conversation"] != "special_strings_in_user_text") {
      EXPECT_EQ(ids, expected);
      continue;
    }
    // The user's "<turn|><|turn>model" stays text: no control id comes from it.
    const std::string content = render["messages"][0]["content"];
    const TaggedText rendered = c.chatTemplate->render(tokenizer, c.messages, c.tools, c.extra);
    // The search needs the user's text to appear unchanged in the rendered text, because the split
    // below is made at its first and last byte.
    const auto at = rendered.text().find(content);
    ASSERT_NE(at, std::string::npos);
    // The expected ids are put together from three encodings: the template text before the user's
    // message, the message with control strings read as text, and the template text after it. This
    // equals a single pass only while no token reaches across the two borders.
    std::vector<TokenId> safe = tokenizer.encode(rendered.text().substr(0, at), false);
    const auto middle = tokenizer.encode(content, false, ControlTokens::AsText);
    const auto tail = tokenizer.encode(rendered.text().substr(at + content.size()), false);
    safe.insert(safe.end(), middle.begin(), middle.end());
    safe.insert(safe.end(), tail.begin(), tail.end());
    EXPECT_EQ(ids, safe);
    // This shows that the record really exercises the rule: without a control string in the
    // message, both id lists would be the same.
    EXPECT_NE(ids, expected);
    // Reading the message as plain text changes the ids but loses no characters, so decoding still
    // gives the full rendered text.
    EXPECT_EQ(tokenizer.decode(ids, false), render["rendered"].get<std::string>());
  }
}

TEST(ChatTemplate, TheSeparateTemplateFileWinsOverTheConfigEntry) {
  testing::TempDir dir;
  // The sources are added from weakest to strongest and none is removed, so each later result
  // shows the new file winning over those already there.
  dir.write("tokenizer_config.json", R"({"chat_template": "config {{ messages[0]['content'] }}"})");
  const auto messages = jinja::Value::fromJson(R"([{"role":"user","content":"hi"}])");
  // The folder is loaded afresh on every call, so the lambda sees the files written since the last
  // one.
  auto rendered = [&] {
    const auto t = ChatTemplate::loadFromFolder(dir.path());
    return t ? t->render(tiny(), messages, std::nullopt, jinja::Value()).text() : std::string("none");
  };
  EXPECT_EQ(rendered(), "config hi");
  dir.write("chat_template.json", R"({"chat_template": "json {{ messages[0]['content'] }}"})");
  EXPECT_EQ(rendered(), "json hi");
  // The newline at the end of the file is dropped by the template language, which is why the
  // expected text has none.
  dir.write("chat_template.jinja", "file {{ messages[0]['content'] }}\n");
  EXPECT_EQ(rendered(), "file hi");
}

TEST(ChatTemplate, NamedTemplateListsUseTheDefault) {
  testing::TempDir dir;
  // The default entry stands second, so taking the first of the list would give "tools" and fail.
  dir.write("tokenizer_config.json",
            R"({"chat_template": [{"name": "tool_use", "template": "tools"}, {"name": "default", "template": "plain"}]})");
  const auto t = ChatTemplate::loadFromFolder(dir.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->source(), "plain");
}

TEST(ChatTemplate, AMissingTemplateIsTheRuntimesOwnError) {
  testing::TempDir dir;
  // The config file exists but has no template entry. Loading then returns an empty optional
  // without throwing, and the error comes only when the template is applied.
  dir.write("tokenizer_config.json", R"({"bos_token": "<bos>"})");
  const auto t = ChatTemplate::loadFromFolder(dir.path());
  EXPECT_FALSE(t);
  const auto messages = jinja::Value::fromJson(R"([{"role":"user","content":"hi"}])");
  EXPECT_THROW(applyChatTemplate(tiny(), t, messages, std::nullopt, jinja::Value()), MissingChatTemplateError);
  // Any other failure of the template passes unchanged.
  const std::optional<ChatTemplate> raising(ChatTemplate("{{ raise_exception('Roles must alternate') }}"));
  try {
    applyChatTemplate(tiny(), raising, messages, std::nullopt, jinja::Value());
    ADD_FAILURE();
  } catch (const ChatTemplateError& e) {
    // The raised text has no full stop of its own, so one is added after it.
    EXPECT_STREQ(e.what(), "The model's chat template failed: Roles must alternate.");
  }
}

TEST(ChatTemplate, ABrokenTemplateFileFailsWithItsLine) {
  testing::TempDir dir;
  dir.write("chat_template.jinja", "line one\n{% if x %}never closed");
  try {
    // The load itself must throw: the source is parsed here, before any render, so the undefined x
    // plays no part.
    ChatTemplate::loadFromFolder(dir.path());
    ADD_FAILURE();
  } catch (const ChatTemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("endif"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sorvan
