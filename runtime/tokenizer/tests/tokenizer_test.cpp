// The tokenizer against the Gemma 4 fixtures: ids in every mode, pieces,
// decodes, the public llama.cpp vectors, and refusal of unsupported files.
#include "runtime/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "runtime/tokenizer/tokenizer_errors.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

// Checks encoding, decoding and lookups against recorded fixtures, and checks loading with small
// JSON strings built in the test. The fixture tokenizer is loaded once by gemma() and shared by
// the helpers that the first test calls in turn. The corpus is read as one JSON record per line,
// holding a text together with its expected ids, pieces and decoded form. The tests of refused
// files edit a tiny valid tokenizer.json as text and look for the offending name in the error.
std::filesystem::path fixtures() { return testing::testDataDir() / "fixtures" / "tokenizer"; }

const Tokenizer& gemma() {
  static const auto tokenizer = Tokenizer::loadFromFolder(fixtures() / "gemma4-derived");
  return *tokenizer;
}

// A file that cannot be opened gives an empty list and no error, because std::ifstream does not
// throw by default. The count check in expectEveryModeOfEveryCorpusString() is what notices that.
std::vector<nlohmann::json> idLines() {
  std::vector<nlohmann::json> lines;
  std::ifstream in(fixtures() / "gemma4-derived" / "ids.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

void expectEveryModeOfEveryCorpusString();
void expectPiecesAndDecodes();
void expectThePublicGemma4Vectors();
void expectLookupsAndSpecialTokens();
void expectBrokenByteRunsDecodeToReplacementCharacters();

// One test, so that the 16 MB tokenizer is loaded once per test process.
TEST(Tokenizer, MatchesTheGemma4Fixtures) {
  expectEveryModeOfEveryCorpusString();
  expectPiecesAndDecodes();
  expectThePublicGemma4Vectors();
  expectLookupsAndSpecialTokens();
  expectBrokenByteRunsDecodeToReplacementCharacters();
}

void expectEveryModeOfEveryCorpusString() {
  const auto lines = idLines();
  // Without this count an empty or shortened corpus would pass, as the loop would have little or
  // nothing to compare.
  EXPECT_EQ(lines.size(), 211u);
  for (const auto& line : lines) {
    const std::string text = line["text"];
    SCOPED_TRACE("corpus string " + std::to_string(line["id"].get<int>()));
    // The same text is encoded with control strings parsed, with the leading token added, and with
    // control strings left as text; each mode has its own recorded ids.
    EXPECT_EQ(gemma().encode(text, false), line["ids"].get<std::vector<TokenId>>());
    EXPECT_EQ(gemma().encode(text, true), line["ids_with_bos"].get<std::vector<TokenId>>());
    EXPECT_EQ(gemma().encode(text, false, ControlTokens::AsText),
              line["ids_specials_as_text"].get<std::vector<TokenId>>());
    // Origins and the mode argument must agree at both ends: text that is all content encodes like
    // AsText, and text that is all template encodes like the default mode.
    EXPECT_EQ(gemma().encode(TaggedText(text, TextOrigin::Content), false),
              line["ids_specials_as_text"].get<std::vector<TokenId>>());
    EXPECT_EQ(gemma().encode(TaggedText(text, TextOrigin::Template), false),
              line["ids"].get<std::vector<TokenId>>());
  }
}

void expectPiecesAndDecodes() {
  for (const auto& line : idLines()) {
    SCOPED_TRACE("corpus string " + std::to_string(line["id"].get<int>()));
    const auto ids = line["ids"].get<std::vector<TokenId>>();
    std::vector<std::string> pieces;
    // An id without a piece becomes "?", so it shows up as a mismatch in the comparison below
    // instead of reading an empty optional.
    for (TokenId id : ids) pieces.push_back(gemma().idToToken(id).value_or("?"));
    EXPECT_EQ(pieces, line["pieces"].get<std::vector<std::string>>());
    // Parsed ids are compared with a separately recorded decode. Ids made with control strings as
    // text must give back the input itself, byte for byte.
    EXPECT_EQ(gemma().decode(ids, false), line["decoded"].get<std::string>());
    EXPECT_EQ(gemma().decode(line["ids_specials_as_text"].get<std::vector<TokenId>>(), false),
              line["text"].get<std::string>());
    const auto withBos = line["ids_with_bos"].get<std::vector<TokenId>>();
    EXPECT_EQ(gemma().decode(withBos, false), "<bos>" + line["decoded"].get<std::string>());
    std::vector<TokenId> plain;
    // Skipping special tokens must equal removing their ids first and decoding the rest, so no
    // trace of them may remain in the text.
    for (TokenId id : withBos)
      if (!gemma().isSpecial(id)) plain.push_back(id);
    EXPECT_EQ(gemma().decode(withBos, true), gemma().decode(plain, false));
  }
}

void expectThePublicGemma4Vectors() {
  const auto dir = fixtures() / "llamacpp-gemma4-vectors";
  const auto inputs = nlohmann::json::parse(testing::readFile(dir / "inputs.json"));
  // Inputs and expected ids are paired by position only: line n of this file belongs to entry n of
  // the inputs.
  std::istringstream expected(testing::readFile(dir / "ggml-vocab-gemma-4.gguf.out"));
  std::size_t count = 0;
  for (const auto& input : inputs) {
    std::string line;
    // Leaves the loop when the expected lines run out first; the final count then reports the
    // missing ones.
    if (!std::getline(expected, line)) break;
    std::vector<TokenId> ids;
    std::istringstream fields(line);
    // Reads whitespace-separated ids until the line ends. A blank line gives an empty list, which
    // is the expectation for an input that encodes to nothing.
    for (TokenId id; fields >> id;) ids.push_back(id);
    EXPECT_EQ(gemma().encode(input.get<std::string>(), false), ids) << input;
    ++count;
  }
  EXPECT_EQ(count, 46u);
}

void expectLookupsAndSpecialTokens() {
  EXPECT_EQ(gemma().tokenToId("<turn|>"), 106);
  EXPECT_EQ(gemma().tokenToId("▁"), 236743);
  EXPECT_EQ(gemma().tokenToId("no such token at all"), std::nullopt);
  // The highest id in the vocabulary; the next one, 262145, must already be unknown, and negative
  // ids are too.
  EXPECT_EQ(gemma().idToToken(262144), "<image_soft_token>");
  EXPECT_EQ(gemma().idToToken(-1), std::nullopt);
  EXPECT_EQ(gemma().idToToken(262145), std::nullopt);
  EXPECT_EQ(gemma().bosToken(), "<bos>");
  EXPECT_EQ(gemma().eosToken(), "<eos>");
  EXPECT_EQ(gemma().unkToken(), "<unk>");
  EXPECT_TRUE(gemma().isSpecial(106));
  // Being written in angle brackets does not make a token a control token: <unused0> is one and
  // <table> is not.
  EXPECT_TRUE(gemma().isControl(*gemma().tokenToId("<unused0>")));
  EXPECT_FALSE(gemma().isControl(*gemma().tokenToId("<table>")));
  // The byte tokens lie in one run, with id 238 + byte value: 238 stands for byte 0 and 493 for
  // byte 255.
  EXPECT_EQ(gemma().byteValue(238), 0);
  EXPECT_EQ(gemma().byteValue(493), 255);
  // Ids outside the vocabulary add nothing and stop nothing, so only 9259 contributes to the text.
  EXPECT_EQ(gemma().decode(std::vector<TokenId>{-5, 9999999, 9259}, false), "Hello");
}

void expectBrokenByteRunsDecodeToReplacementCharacters() {
  // 0xE4 0xB8 starts a three-byte character that never completes.
  const std::vector<TokenId> ids{238 + 0xE4, 238 + 0xB8, 9259};
  // Each stranded byte gets its own U+FFFD, so two bytes give two replacement characters.
  EXPECT_EQ(gemma().decode(ids, false), "\xEF\xBF\xBD\xEF\xBF\xBDHello");
}

// A tiny tokenizer.json in the legacy merges form, with an unknown token and
// no byte fallback, to show both merge forms and unknown fusing.
std::string tinyTokenizer(const std::string& merges, bool fuseUnk) {
  // The merges argument is pasted in unchanged and must be a valid JSON array. Spaces become "_"
  // before merging and turn back when decoding. Several tests search this text for exact
  // fragments, so a change in its spelling or spacing has to be followed there.
  return R"({"added_tokens":[{"id":0,"content":"<unk>","special":true}],
    "normalizer":{"type":"Replace","pattern":{"String":" "},"content":"_"},
    "pre_tokenizer":null,"post_processor":null,
    "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"_"},"content":" "},{"type":"Fuse"}]},
    "model":{"type":"BPE","unk_token":"<unk>","byte_fallback":false,"fuse_unk":)" +
         std::string(fuseUnk ? "true" : "false") +
         R"(,"vocab":{"<unk>":0,"a":1,"b":2,"ab":3,"_":4,"_ab":5,"aa":6},"merges":)" + merges + "}}";
}

TEST(Tokenizer, ReadsBothMergeFormsAndFusesUnknownRuns) {
  for (const std::string merges : {R"(["a b","_ ab","a a"])", R"([["a","b"],["_","ab"],["a","a"]])"}) {
    const auto t = Tokenizer::fromJson(tinyTokenizer(merges, true));
    // "ab ab" becomes "ab_ab". The first merge gives ab, _, ab, and the second joins _ and ab,
    // leaving ab and _ab, which are ids 3 and 5.
    EXPECT_EQ(t->encode("ab ab", false), (std::vector<TokenId>{3, 5}));
    EXPECT_EQ(t->encode("aaa", false), (std::vector<TokenId>{6, 1}));  // leftmost pair first
    // Neither x nor y is in the vocabulary. With fusing on, the run of two becomes a single
    // unknown id 0, followed by ab as 3.
    EXPECT_EQ(t->encode("xyab", false), (std::vector<TokenId>{0, 3}));
    EXPECT_EQ(t->decode(std::vector<TokenId>{3, 5}, false), "ab ab");
  }
  // Merges listed before the vocabulary are read all the same.
  std::string reordered = tinyTokenizer(R"(["a b","_ ab","a a"])", true);
  // The vocabulary is moved behind the merges by cutting it out of the text. The cut starts at the
  // key, after its comma, and ends before the comma of "merges", so two commas are left side by
  // side.
  const auto vocabAt = reordered.find(R"("vocab")");
  const auto mergesAt = reordered.find(R"(,"merges")");
  const std::string vocab = reordered.substr(vocabAt, mergesAt - vocabAt);
  reordered.erase(vocabAt, vocab.size());
  // The search for the closing braces starts at the cut because the same two characters also occur
  // earlier, inside the decoder.
  reordered.insert(reordered.find("}}", vocabAt) + 0, "," + vocab);
  // Removes one of the two neighbouring commas, which would otherwise make the JSON invalid.
  reordered.replace(reordered.find(R"(,"merges")"), 1, "");
  const auto t = Tokenizer::fromJson(reordered);
  EXPECT_EQ(t->encode("ab ab", false), (std::vector<TokenId>{3, 5}));
    const auto unfused = Tokenizer::fromJson(tinyTokenizer(R"(["a b"])", false));
  // With fusing off, x and y each give their own unknown id, so the same text has one id more than
  // above.
  EXPECT_EQ(unfused->encode("xyab", false), (std::vector<TokenId>{0, 0, 3}));
}

TEST(Tokenizer, RefusesWhatItDoesNotImplementByName) {
  struct Case {
    std::string from, to, named;
  };
  // Each row swaps one fragment for a type or option that is refused. The fragments include the
  // enclosing key where the type alone would be ambiguous, since Replace occurs in both the
  // normalizer and the decoder.
  const std::vector<Case> cases{
      {R"("type":"BPE")", R"("type":"Unigram")", "Unigram"},
      {R"("normalizer":{"type":"Replace")", R"("normalizer":{"type":"NFKC")", "NFKC"},
      {R"("decoder":{"type":"Sequence")", R"("decoder":{"type":"Metaspace")", "Metaspace"},
      {R"("pre_tokenizer":null)", R"("pre_tokenizer":{"type":"ByteLevel"})", "ByteLevel"},
      {R"("post_processor":null)", R"("post_processor":{"type":"BertProcessing"})", "BertProcessing"},
      {R"("special":true)", R"("special":true,"lstrip":true)", "lstrip"},
  };
  for (const auto& c : cases) {
    std::string json = tinyTokenizer(R"(["a b"])", true);
    // The fragment must occur exactly as written: if find() returned npos, replace() would throw
    // std::out_of_range and the test would fail for that reason.
    json.replace(json.find(c.from), c.from.size(), c.to);
    try {
      Tokenizer::fromJson(json);
      ADD_FAILURE() << c.named << " was accepted";
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // Malformed JSON must also arrive as a TokenizerError and not as the JSON library's own
  // exception type.
  EXPECT_THROW(Tokenizer::fromJson("{not json"), TokenizerError);
  // An empty Replace pattern would match at every position without end.
  std::string emptyPattern = tinyTokenizer(R"(["a b"])", true);
  // The length 14 is that of the fragment searched for, and the first occurrence is the one in the
  // normalizer.
  emptyPattern.replace(emptyPattern.find(R"({"String":" "})"), 14, R"({"String":""})");
  EXPECT_THROW(Tokenizer::fromJson(emptyPattern), TokenizerError);
  // The merge names z, which the vocabulary does not contain, so the file is refused at load and
  // not at the first encode.
  EXPECT_THROW(Tokenizer::fromJson(tinyTokenizer(R"(["a z"])", true)), TokenizerError);
  EXPECT_THROW(Tokenizer::fromJson(tinyTokenizer(R"(["a b"])", true), R"({"tokenizer_class":"BertTokenizer"})"),
               TokenizerError);
  // The same tokenizer with another class name loads, so the refusal just above comes from the
  // class alone.
  EXPECT_NO_THROW(Tokenizer::fromJson(tinyTokenizer(R"(["a b"])", true), R"({"tokenizer_class":"GemmaTokenizer"})"));
}

TEST(Tokenizer, NestingPastTheParserLimitIsNamedAsSuch) {
  // A file nested deeper than the JSON reader allows is refused with the
  // nesting limit, not with a sentence claiming it is no object.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  std::string json = tinyTokenizer(R"(["a b"])", true);
  // Position 1 is just behind the opening brace, so the deep value becomes the first member of the
  // object.
  json.insert(1, R"("extra":)" + deep + ",");
  struct Case {
    std::string tokenizer, config, named;
  };
  // The first case nests the tokenizer file and the second the config, and each expected sentence
  // begins with the name of the file at fault.
  const Case cases[] = {{json, "", "tokenizer.json nests deeper than the limit of"},
                        {tinyTokenizer(R"(["a b"])", true), R"({"x":)" + deep + "}",
                         "tokenizer_config.json nests deeper than the limit of"}};
  for (const Case& c : cases) {
    try {
      Tokenizer::fromJson(c.tokenizer, c.config);
      ADD_FAILURE() << c.named << ": accepted";
    } catch (const TokenizerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(Tokenizer, MissingFolderFilesFailTheLoad) {
  testing::TempDir dir;
  // The folder is still empty here, so the missing tokenizer.json must be reported as a
  // TokenizerError.
  EXPECT_THROW(Tokenizer::loadFromFolder(dir.path()), TokenizerError);
  // This is valid JSON but an array, so the load gets past reading and parsing and fails on the
  // missing object.
  dir.write("tokenizer.json", "[1,2,3]");
  EXPECT_THROW(Tokenizer::loadFromFolder(dir.path()), TokenizerError);
}

}  // namespace
}  // namespace sorvan
