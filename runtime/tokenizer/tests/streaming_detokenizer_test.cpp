// The streaming detokenizer hands out whole UTF-8 characters only, and its
// pieces add up to what a batch decode gives.
#include "runtime/tokenizer/streaming_detokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

const Tokenizer& gemma() {
  static const auto tokenizer =
      Tokenizer::loadFromFolder(testing::testDataDir() / "fixtures" / "tokenizer" / "gemma4-derived");
  return *tokenizer;
}

TokenId byteToken(unsigned char b) { return *gemma().tokenToId(std::string("<0x") + "0123456789ABCDEF"[b >> 4] + "0123456789ABCDEF"[b & 15] + ">"); }

void expectSplitCharactersAreHeld();
void expectImpossibleBytesBecomeReplacementCharacters();

// One test, so that the 16 MB tokenizer is loaded once per test process.
TEST(StreamingDetokenizer, PiecesAreWholeCharactersAndAddUpToTheDecode) {
  expectSplitCharactersAreHeld();
  expectImpossibleBytesBecomeReplacementCharacters();
  std::ifstream in(testing::testDataDir() / "fixtures" / "tokenizer" / "gemma4-derived" / "ids.jsonl");
  int withByteTokens = 0;
  for (std::string line; std::getline(in, line);) {
    const auto record = nlohmann::json::parse(line);
    const auto ids = record["ids_with_bos"].get<std::vector<TokenId>>();
    for (bool skip : {true, false}) {
      StreamingDetokenizer stream(gemma(), skip);
      std::string joined;
      for (TokenId id : ids) {
        const std::string piece = stream.push(id);
        EXPECT_TRUE(text::isValidUTF8(piece)) << record["id"];
        joined += piece;
      }
      joined += stream.finish();
      EXPECT_EQ(joined, gemma().decode(ids, skip)) << record["id"];
    }
    for (TokenId id : ids) withByteTokens += gemma().byteValue(id).has_value();
  }
  EXPECT_GT(withByteTokens, 0);  // the corpus does split characters into bytes
}

void expectSplitCharactersAreHeld() {
  StreamingDetokenizer stream(gemma());
  const std::string crab = "\xF0\x9F\xA6\x80";  // U+1F980 as four byte tokens
  for (std::size_t i = 0; i + 1 < crab.size(); ++i)
    EXPECT_EQ(stream.push(byteToken(static_cast<unsigned char>(crab[i]))), "");
  EXPECT_EQ(stream.push(byteToken(static_cast<unsigned char>(crab.back()))), crab);
  EXPECT_EQ(stream.finish(), "");
}

void expectImpossibleBytesBecomeReplacementCharacters() {
  const std::string fffd = "\xEF\xBF\xBD";
  StreamingDetokenizer stream(gemma());
  EXPECT_EQ(stream.push(byteToken(0xE4)), "");
  EXPECT_EQ(stream.push(byteToken(0xB8)), "");
  EXPECT_EQ(stream.push(*gemma().tokenToId("Hello")), fffd + fffd + "Hello");
  EXPECT_EQ(stream.push(byteToken(0xFF)), fffd);                 // can never start a character
  EXPECT_EQ(stream.push(byteToken(0xC3)), "");
  EXPECT_EQ(stream.push(byteToken(0x41)), fffd + "A");           // an ASCII byte breaks the sequence
  EXPECT_EQ(stream.push(byteToken(0xE0)), "");
  EXPECT_EQ(stream.finish(), fffd);                              // cut short at the end
  EXPECT_EQ(stream.push(-1), "");
  EXPECT_EQ(stream.push(99999999), "");
  StreamingDetokenizer keepSpecial(gemma(), false);
  EXPECT_EQ(keepSpecial.push(*gemma().tokenToId("<turn|>")), "<turn|>");
  StreamingDetokenizer skipSpecial(gemma(), true);
  EXPECT_EQ(skipSpecial.push(*gemma().tokenToId("<turn|>")), "");
}

}  // namespace
}  // namespace sorvan
