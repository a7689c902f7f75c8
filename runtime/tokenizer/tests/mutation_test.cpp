// Seeded mutations of real chat templates and of a small tokenizer.json: every
// damaged input must end in the component's own error or succeed, never crash
// (the sanitizer build checks memory as well). The seed is printed with any
// failure; the failing input is printed too.
#include <gtest/gtest.h>

#include <random>

#include "runtime/tokenizer/chat_template.h"
#include "runtime/tokenizer/tokenizer_errors.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

// Damages valid chat templates and a valid tokenizer.json at random and runs the results through
// parsing, rendering, encoding and decoding. An input passes when it works or ends in the
// component's own exception type; another standard exception is recorded as a failure. Each test
// seeds its own generator with this value, so repeated runs of the same build see the same inputs.
// Every mutation starts again from the undamaged text, so damage does not pile up over the
// iterations.
constexpr unsigned kSeed = 20261217;

// Works on its own copy of the text, while the generator is taken by reference so that its state
// moves on and the next call makes different edits.
std::string mutate(std::string s, std::mt19937& random) {
  // Mostly pieces of template syntax, which reach deeper into the parser than random letters
  // would. The byte 0xC3 alone begins a two-byte UTF-8 character that never completes, so the
  // input can also be invalid UTF-8.
  static const char* snippets[] = {"{{", "}}", "{%", "%}", "{#", "#}", "-", "+", "(", ")", "[", "]", "'", "\"", "|",
                                   ".", ",", ":", "=", "not ", " if ", " else ", "endfor", "endif", "endmacro", "\\",
                                   "loop.", "ns.", "[1:]", "range(", "* 9", "\n", "\xC3", "\xE2\x96\x81"};
  const int edits = 1 + random() % 4;
  // Between one and four edits are made. The check for empty text is needed because an erase can
  // remove the last byte, and the remainder by size() would then divide by zero.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    const std::size_t at = random() % s.size();
    switch (random() % 4) {
      // The count of 1 to 8 may reach past the end; erase() stops at the last byte.
      case 0: s.erase(at, 1 + random() % 8); break;
      case 1: s.insert(at, snippets[random() % std::size(snippets)]); break;
      // Gives a printable ASCII character, codes 32 to 126. Written over one byte of a longer
      // character, it leaves broken UTF-8 behind.
      case 2: s[at] = static_cast<char>(32 + random() % 95); break;
      // Copies up to 15 bytes from elsewhere in the text. The start is below size(), as substr()
      // requires, and the piece is a separate string before the insertion begins.
      case 3: s.insert(at, s.substr(random() % s.size(), random() % 16)); break;
    }
  }
  return s;
}

const Tokenizer& tinyTokenizer() {
  static const auto tokenizer = Tokenizer::fromJson(
      R"({"added_tokens":[{"id":0,"content":"<bos>","special":true}],"normalizer":null,"pre_tokenizer":null,
          "post_processor":null,"decoder":null,"model":{"type":"BPE","vocab":{"<bos>":0,"a":1},"merges":[]}})",
      R"({"bos_token":"<bos>"})");
  return *tokenizer;
}

TEST(Mutation, DamagedTemplatesFailCleanly) {
  std::mt19937 random(kSeed);
  const auto dir = testing::testDataDir() / "fixtures" / "chat-template" / "templates";
  // Mixes a system message, plain strings and a list of parts, so that more branches of the
  // templates run.
  const auto messages = jinja::Value::fromJson(
      R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Q?"},)"
      R"({"role":"assistant","content":"<|channel>t<channel|>A."},{"role":"user","content":[{"type":"text","text":"x"}]}])");
  const auto tools = jinja::Value::fromJson(
      R"([{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object",)"
      R"("properties":{"a":{"type":"string","enum":["x"]},"b":{"type":"array","items":{"type":"integer"}}},"required":["a"]}}}])");
  jinja::RenderLimits limits;
  // A mutation can turn a loop into a very long one. The limits end such a render with a
  // ChatTemplateError, which counts as a pass.
  limits.maxIterations = 20'000;
  limits.maxOutputBytes = 1 << 20;
  for (const char* name : {"gemma3_from_lenml_tokenizer_config.jinja", "gemma4_llamacpp_google-gemma-4-31B-it.jinja",
                           "gemma4_llamacpp_gemma-4-31B-it-current_chat_template.jinja"}) {
    const std::string source = testing::readFile(dir / name);
    for (int i = 0; i < 150; ++i) {
      const std::string damaged = mutate(source, random);
      try {
        // Construction and rendering share the try block because damage may show up in either.
        const ChatTemplate t(damaged);
        t.render(tinyTokenizer(), messages, tools, jinja::Value::dict({{"enable_thinking", jinja::Value(true)}}), limits);
      } catch (const ChatTemplateError&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "seed " << kSeed << ", " << name << " mutation " << i << ": " << e.what() << "\n" << damaged;
      }
    }
  }
}

TEST(Mutation, DamagedTokenizerFilesFailCleanly) {
  // A fresh generator keeps these inputs independent of whether the template test ran before.
  std::mt19937 random(kSeed);
  // One small file that uses many features together, including both spellings of a merge, the pair
  // ["a","b"] and the string "_ ab".
  const std::string json =
      R"({"added_tokens":[{"id":0,"content":"<unk>","special":true},{"id":7,"content":"<x>","special":false}],)"
      R"("normalizer":{"type":"Sequence","normalizers":[{"type":"Replace","pattern":{"String":" "},"content":"_"}]},)"
      R"("pre_tokenizer":{"type":"Split","pattern":{"String":"_"},"behavior":"MergedWithNext","invert":false},)"
      R"("post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<unk>","type_id":0}},{"Sequence":{"id":"A","type_id":0}}],)"
      R"("special_tokens":{"<unk>":{"id":"<unk>","ids":[0],"tokens":["<unk>"]}}},)"
      R"("decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"_"},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]},)"
      R"("model":{"type":"BPE","unk_token":"<unk>","byte_fallback":true,"fuse_unk":true,)"
      R"("vocab":{"<unk>":0,"a":1,"b":2,"ab":3,"_":4,"_ab":5,"<0x61>":6,"<x>":7},"merges":[["a","b"],"_ ab"]}})";
  // The undamaged file must load. Otherwise every mutation could be refused for the same unrelated
  // reason and the loop would prove nothing.
  ASSERT_NO_THROW(Tokenizer::fromJson(json));
  for (int i = 0; i < 400; ++i) {
    const std::string damaged = mutate(json, random);
    try {
      const auto t = Tokenizer::fromJson(damaged);
      // The text has spaces for the normalizer, the added token <x>, and a three-byte character
      // that is not in the vocabulary. The ids and decoded strings are not compared, as only the
      // kind of exception matters.
      const auto ids = t->encode("ab ab <x>\xE4\xB8\xAD", true);
      t->decode(ids, false);
      t->decode(ids, true);
    } catch (const TokenizerError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << kSeed << ", mutation " << i << ": " << e.what() << "\n" << damaged;
    }
  }
}

}  // namespace
}  // namespace sorvan
