// Model-folder tokenizers for the generation tests: a hand-written tiny one,
// and the Gemma fixture tokenizer cut down to the ids a tiny test model has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace sorvan::testing {

// BPE over "a", "b", "ab" and "_" (spaces become "_"), <unk> for anything
// else, <bos> added as a special token, and the Gemma turn and channel
// markers as special added tokens.
inline std::string tinyTokenizerJson() {
  return R"({"added_tokens":[
      {"id":0,"content":"<pad>","special":true},{"id":1,"content":"<eos>","special":true},
      {"id":2,"content":"<bos>","special":true},{"id":3,"content":"<unk>","special":true},
      {"id":4,"content":"<|turn>","special":true},{"id":5,"content":"<turn|>","special":true},
      {"id":6,"content":"<|channel>","special":true},{"id":7,"content":"<channel|>","special":true}],
    "normalizer":{"type":"Replace","pattern":{"String":" "},"content":"_"},
    "pre_tokenizer":null,
    "post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<bos>","type_id":0}},
      {"Sequence":{"id":"A","type_id":0}}],"pair":[],"special_tokens":{"<bos>":{"id":"<bos>","ids":[2],"tokens":["<bos>"]}}},
    "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"_"},"content":" "},{"type":"Fuse"}]},
    "model":{"type":"BPE","unk_token":"<unk>","byte_fallback":false,"fuse_unk":true,
      "vocab":{"<pad>":0,"<eos>":1,"<bos>":2,"<unk>":3,"<|turn>":4,"<turn|>":5,"<|channel>":6,"<channel|>":7,
               "a":8,"b":9,"ab":10,"_":11,"_ab":12},
      "merges":["a b","_ ab"]}})";
}

inline std::string tokenizerConfigJson(const std::string& tokenizerClass = "GemmaTokenizer",
                                       const std::string& chatTemplate = {}) {
  nlohmann::json config = {{"tokenizer_class", tokenizerClass},
                           {"bos_token", "<bos>"},
                           {"eos_token", "<eos>"},
                           {"unk_token", "<unk>"}};
  if (!chatTemplate.empty()) config["chat_template"] = chatTemplate;
  return config.dump();
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fixture's Gemma tokenizer keeping only ids below `limit` (and the
// merges among them): the control tokens and the byte-fallback tokens stay,
// so any text encodes to ids a tiny model with `limit` ids accepts.
inline std::string gemmaTokenizerBelow(std::int64_t limit) {
  const auto source = nlohmann::json::parse(
      readFile(std::filesystem::path(SORVAN_TEST_DATA_DIR) / "fixtures/tokenizer/gemma4-derived/tokenizer.json"));
  nlohmann::json result = source;
  nlohmann::json added = nlohmann::json::array();
  for (const auto& token : source["added_tokens"])
    if (token["id"].get<std::int64_t>() < limit) added.push_back(token);
  result["added_tokens"] = added;
  nlohmann::json vocab = nlohmann::json::object();
  for (const auto& [piece, id] : source["model"]["vocab"].items())
    if (id.get<std::int64_t>() < limit) vocab[piece] = id;
  nlohmann::json merges = nlohmann::json::array();
  for (const auto& merge : source["model"]["merges"]) {
    const std::string left = merge[0].get<std::string>(), right = merge[1].get<std::string>();
    if (vocab.contains(left) && vocab.contains(right) && vocab.contains(left + right)) merges.push_back(merge);
  }
  result["model"]["vocab"] = vocab;
  result["model"]["merges"] = merges;
  return result.dump();
}

}  // namespace sorvan::testing
