/*
 * Loads tokenizer folders through HFTokenizerLoader and checks that the runtime::Tokenizer it
 * returns, the bridge, gives the same results as the library's own Tokenizer. Each test writes its
 * files into a temporary folder, loads that folder and then calls the bridge. Problems with the
 * tokenizer files surface during the load, while template problems surface when a chat template is
 * applied. A missing template is translated into the runtime's error type; an exception raised by
 * the template itself keeps the library's type.
 */
#include "generation/hf_tokenizer_loader.h"

#include <gtest/gtest.h>

#include "generation/tests/tokenizer_fixture.h"
#include "runtime/tokenizer/tokenizer_errors.h"

namespace sorvan {
namespace {

using testing::TempDir;

// The template writes the <bos> itself, so encoding its output must not add a second one. The "is
// defined" test lets it render without any extra context, in which case no channel marker is
// written.
constexpr const char* kTemplate =
    "{{ bos_token }}{% for m in messages %}<|turn>{{ m['role'] }}\n{{ m['content'] }}<turn|>\n{% endfor %}"
    "{% if enable_thinking is defined and enable_thinking %}<|channel>{% endif %}"
    "{% if add_generation_prompt %}<|turn>model\n{% endif %}";

// Each call reads the folder again, so files written since an earlier load take effect. The loader
// is destroyed on return, so the tokenizer has to work without it.
std::shared_ptr<const runtime::Tokenizer> loadFolder(const TempDir& dir) {
  HFTokenizerLoader loader;
  return loader.loadTokenizer(dir.path());
}

TEST(HFTokenizerLoader, BridgeForwardsEveryOperationUnchanged) {
  TempDir dir;
  dir.write("tokenizer.json", testing::tinyTokenizerJson());
  dir.write("tokenizer_config.json", testing::tokenizerConfigJson());
  dir.write("chat_template.jinja", kTemplate);
  const auto bridge = loadFolder(dir);
  const auto library = Tokenizer::loadFromFolder(dir.path());
  for (const std::string text : {"", "ab ab", "aab xyz", "<bos>ab", "<|channel>thought"}) {
    for (bool special : {false, true}) {
      // The same flag drives both directions, and decode is fed the ids just compared, so each
      // text makes a full round trip with the flag off and on.
      const auto ids = bridge->encode(text, special);
      EXPECT_EQ(ids, library->encode(text, special)) << text << special;
      EXPECT_EQ(bridge->decode(ids, special), library->decode(ids, special)) << text << special;
    }
  }
  EXPECT_EQ(bridge->tokenToId("ab"), 10);
  EXPECT_EQ(bridge->tokenToId("zz"), std::nullopt);
  EXPECT_EQ(bridge->idToToken(12), "_ab");
  // An id outside the vocabulary gives no value instead of an exception.
  EXPECT_EQ(bridge->idToToken(999), std::nullopt);
  EXPECT_EQ(bridge->bosToken(), "<bos>");
  EXPECT_EQ(bridge->eosToken(), "<eos>");
  EXPECT_EQ(bridge->unknownToken(), "<unk>");
}

TEST(HFTokenizerLoader, ChatTemplateGetsMessagesAndExtraContext) {
  TempDir dir;
  dir.write("tokenizer.json", testing::tinyTokenizerJson());
  dir.write("tokenizer_config.json", testing::tokenizerConfigJson());
  dir.write("chat_template.jinja", kTemplate);
  const auto bridge = loadFolder(dir);
  const std::vector<runtime::TemplateDictionary> messages{{{"role", "user"}, {"content", "ab"}}};
  const auto plain = bridge->applyChatTemplate(messages, std::nullopt, std::nullopt);
  EXPECT_EQ(plain.front(), 2) << "the template's own <bos>, added once";
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 2), 1);
  // Id 6 is <|channel>, which the template writes when enable_thinking is true; this call passes
  // no extra context.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), 6), 0);
  const auto thinking =
      bridge->applyChatTemplate(messages, std::nullopt, runtime::TemplateDictionary{{"enable_thinking", true}});
  EXPECT_EQ(std::count(thinking.begin(), thinking.end(), 6), 1);
  // Message text never becomes a control token.
  const std::vector<runtime::TemplateDictionary> sneaky{{{"role", "user"}, {"content", "<|channel>"}}};
  const auto rendered = bridge->applyChatTemplate(sneaky, std::nullopt, std::nullopt);
  // Thinking is off here, so a 6 could only have come from the message text.
  EXPECT_EQ(std::count(rendered.begin(), rendered.end(), 6), 0);
}

TEST(HFTokenizerLoader, SeparateTemplateFileWinsOverTheConfigEntry) {
  TempDir dir;
  dir.write("tokenizer.json", testing::tinyTokenizerJson());
  dir.write("tokenizer_config.json", testing::tokenizerConfigJson("GemmaTokenizer", "{{ 'b' }}"));
  const std::vector<runtime::TemplateDictionary> none;
  // The two templates render different letters, 'b' as id 9 and 'a' as id 8, so the id tells which
  // one was used. A single id also shows that no <bos> is added when the template writes none.
  EXPECT_EQ(loadFolder(dir)->applyChatTemplate(none, std::nullopt, std::nullopt), (std::vector<int32_t>{9}));
  dir.write("chat_template.jinja", "{{ 'a' }}");
  EXPECT_EQ(loadFolder(dir)->applyChatTemplate(none, std::nullopt, std::nullopt), (std::vector<int32_t>{8}));
}

TEST(HFTokenizerLoader, UnsupportedTokenizerClassFailsTheLoad) {
  TempDir dir;
  dir.write("tokenizer.json", testing::tinyTokenizerJson());
  dir.write("tokenizer_config.json", testing::tokenizerConfigJson("BertTokenizer"));
  EXPECT_THROW(loadFolder(dir), TokenizerError);
}

TEST(HFTokenizerLoader, MissingOrMalformedFilesFailTheLoad) {
  TempDir empty;
  EXPECT_THROW(loadFolder(empty), TokenizerError);
  TempDir broken;
  // The JSON stops right after a colon, so the file exists but cannot be parsed. It must end in
  // the same error type as a missing file.
  broken.write("tokenizer.json", "{\"model\":");
  EXPECT_THROW(loadFolder(broken), TokenizerError);
}

TEST(HFTokenizerLoader, MissingTemplateBecomesTheRuntimesError) {
  TempDir dir;
  dir.write("tokenizer.json", testing::tinyTokenizerJson());
  dir.write("tokenizer_config.json", testing::tokenizerConfigJson());
  const auto bridge = loadFolder(dir);
  const std::vector<runtime::TemplateDictionary> messages{{{"role", "user"}, {"content", "ab"}}};
  EXPECT_THROW(bridge->applyChatTemplate(messages, std::nullopt, std::nullopt), runtime::MissingChatTemplateError);
  // Two error types share this name in different namespaces. The second call is there to give a
  // clear message if the library's type gets through; the runtime's type is the expected outcome
  // and is accepted silently.
  try {
    bridge->applyChatTemplate(messages, std::nullopt, std::nullopt);
  } catch (const sorvan::MissingChatTemplateError&) {
    ADD_FAILURE() << "the library's error reached the runtime";
  } catch (const runtime::MissingChatTemplateError&) {
  }
}

TEST(HFTokenizerLoader, OtherTemplateFailuresPassUnchanged) {
  TempDir dir;
  dir.write("tokenizer.json", testing::tinyTokenizerJson());
  dir.write("tokenizer_config.json", testing::tokenizerConfigJson());
  dir.write("chat_template.jinja", "{{ raise_exception('Roles must alternate') }}");
  const std::vector<runtime::TemplateDictionary> messages{{{"role", "user"}, {"content", "ab"}}};
  try {
    loadFolder(dir)->applyChatTemplate(messages, std::nullopt, std::nullopt);
    ADD_FAILURE() << "the template's exception was swallowed";
  } catch (const ChatTemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("Roles must alternate"), std::string::npos) << e.what();
  }
}

TEST(HFTokenizerLoader, StreamingDetokenizerKeepsChannelMarkersAsText) {
  TempDir dir;
  dir.write("tokenizer.json", testing::tinyTokenizerJson());
  dir.write("tokenizer_config.json", testing::tokenizerConfigJson());
  const auto bridge = loadFolder(dir);
  auto detokenizer = bridge->makeStreamingDetokenizer();
  std::string text;
  // The four ids are <|channel>, ab, <channel|> and _ab, whose leading underscore comes out as a
  // space. The text from finish() is added so that anything append held back is compared too.
  for (int32_t id : {6, 10, 7, 12}) text += detokenizer->append(id);
  text += detokenizer->finish();
  EXPECT_EQ(text, "<|channel>ab<channel|> ab");
}

}  // namespace
}  // namespace sorvan
