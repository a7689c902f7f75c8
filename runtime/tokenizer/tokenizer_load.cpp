// Reading tokenizer.json and tokenizer_config.json.
//
// tokenizer.json (Hugging Face tokenizers format) as accepted here:
//   { "added_tokens": [ {id, content, special, normalized, lstrip, rstrip,
//                        single_word}, ... ],
//     "normalizer": null | Replace | Prepend | Sequence of those,
//     "pre_tokenizer": null | Split{pattern: {String}, behavior, invert:false}
//                      | Sequence of one Split,
//     "post_processor": null | TemplateProcessing{single, special_tokens},
//     "decoder": null | Replace | ByteFallback | Fuse | Strip | Sequence,
//     "model": { "type": "BPE", "vocab": {token: id}, "merges": ["a b", ...]
//                or [["a", "b"], ...], byte_fallback, fuse_unk, unk_token,
//                dropout: null, continuing_subword_prefix: null/"",
//                end_of_word_suffix: null/"" } }
// Anything else is refused with a TokenizerError naming it.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cctype>

#include "runtime/tokenizer/tokenizer_errors.h"
#include "runtime/tokenizer/tokenizer_impl.h"

namespace sorvan {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Ids above this are refused: a hostile file must not make us allocate gigabytes.
constexpr std::int64_t kMaxTokenId = 16'000'000;

[[noreturn]] void fail(const std::string& detail) { throw TokenizerError(detail); }

std::string_view stringField(const object& o, const char* key, const char* where) {
  std::string_view s;
  if (o[key].get(s) != simdjson::SUCCESS)
    fail(std::string("the \"") + key + "\" entry of " + where + " is missing or not text");
  return s;
}

bool boolField(const object& o, const char* key, bool fallback) {
  element e;
  if (o[key].get(e) != simdjson::SUCCESS || e.is_null()) return fallback;
  bool b;
  if (e.get(b) != simdjson::SUCCESS) fail(std::string("the \"") + key + "\" entry is not true or false");
  return b;
}

bool isNullOrMissing(const object& o, const char* key) {
  element e;
  return o[key].get(e) != simdjson::SUCCESS || e.is_null();
}

std::string_view typeOf(const element& e, const char* where) {
  object o;
  if (e.get(o) != simdjson::SUCCESS) fail(std::string(where) + " is not an object");
  return stringField(o, "type", where);
}

// Patterns of Replace and Split: only {"String": "..."} is supported.
std::string stringPattern(const object& o, const char* where) {
  object p;
  if (o["pattern"].get(p) != simdjson::SUCCESS) fail(std::string(where) + " has no pattern");
  std::string_view s;
  if (p["String"].get(s) != simdjson::SUCCESS)
    fail(std::string(where) + " uses a regular-expression pattern, which is not supported");
  return std::string(s);
}

// Gemma's reserved markers behave like control tokens although not special.
bool isReservedMarker(std::string_view s) {
  if (s == "<mask>" || s == "[multimodal]") return true;
  constexpr std::string_view prefix = "<unused";
  if (s.size() <= prefix.size() + 1 || s.substr(0, prefix.size()) != prefix || s.back() != '>') return false;
  auto digits = s.substr(prefix.size(), s.size() - prefix.size() - 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int32_t tokenIdOf(const element& e, const char* where) {
  std::int64_t id;
  if (e.get(id) != simdjson::SUCCESS || id < 0 || id > kMaxTokenId)
    fail(std::string("an id in ") + where + " is not a valid token id");
  return static_cast<std::int32_t>(id);
}

void ensureId(Tokenizer::Impl& impl, std::int32_t id) {
  if (static_cast<std::size_t>(id) >= impl.tokens.size()) {
    const std::size_t n = std::max<std::size_t>(id + 1, impl.tokens.size() + impl.tokens.size() / 2);
    impl.tokens.resize(n);
    impl.flags.resize(n, 0);
  }
}

void readVocab(Tokenizer::Impl& impl, const object& model) {
  object vocab;
  if (model["vocab"].get(vocab) != simdjson::SUCCESS) fail("the model has no vocabulary");
  impl.vocab.reserve(vocab.size());
  impl.tokens.resize(vocab.size());
  impl.flags.resize(vocab.size(), 0);
  impl.tokens.reserveBytes(vocab.size() * 8);
  for (auto field : vocab) {
    const std::int32_t id = tokenIdOf(field.value, "the vocabulary");
    ensureId(impl, id);
    if (impl.flags[id] & Tokenizer::Impl::kPresent) fail("two vocabulary entries share the id " + std::to_string(id));
    if (!impl.vocab.insert(field.key, id)) fail("the vocabulary lists a token twice");
    impl.tokens.set(id, field.key);
    impl.flags[id] |= Tokenizer::Impl::kPresent;
  }
}

void addMerge(Tokenizer::Impl& impl, std::string_view a, std::string_view b, std::uint32_t rank,
              std::string& scratch) {
  const std::int32_t left = impl.vocab.find(a);
  const std::int32_t right = impl.vocab.find(b);
  scratch.assign(a);
  scratch.append(b);
  const std::int32_t merged = impl.vocab.find(scratch);
  if (left < 0 || right < 0 || merged < 0)
    fail("a merge refers to a token that is not in the vocabulary");
  impl.merges.insertOrAssign(left, right, {rank, merged});
}

void readMerges(Tokenizer::Impl& impl, const object& model) {
  array merges;
  if (model["merges"].get(merges) != simdjson::SUCCESS) {
    if (isNullOrMissing(model, "merges")) return;
    fail("the merges are not a list");
  }
  impl.merges.reserve(merges.size());
  std::uint32_t rank = 0;
  std::string scratch;
  for (element m : merges) {
    std::string_view line;
    array pair;
    if (m.get(line) == simdjson::SUCCESS) {
      // Legacy form "left right": exactly one space.
      const auto space = line.find(' ');
      if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
        fail("a merge is not two tokens separated by one space");
      addMerge(impl, line.substr(0, space), line.substr(space + 1), rank, scratch);
    } else if (m.get(pair) == simdjson::SUCCESS && pair.size() == 2) {
      std::string_view a, b;
      if (pair.at(0).get(a) != simdjson::SUCCESS || pair.at(1).get(b) != simdjson::SUCCESS)
        fail("a merge pair is not two texts");
      addMerge(impl, a, b, rank, scratch);
    } else {
      fail("a merge is neither a text nor a pair of texts");
    }
    ++rank;
  }
}

void readModel(Tokenizer::Impl& impl, const element& modelElement) {
  const auto type = typeOf(modelElement, "the model");
  if (type != "BPE") fail("the model type \"" + std::string(type) + "\" is not supported");
  object model = modelElement.get_object().value_unsafe();
  if (!isNullOrMissing(model, "dropout")) {
    double dropout = 0;
    if (model["dropout"].get(dropout) != simdjson::SUCCESS || dropout != 0)
      fail("BPE dropout is not supported");
  }
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    std::string_view s;
    if (!isNullOrMissing(model, key) && (model[key].get(s) != simdjson::SUCCESS || !s.empty()))
      fail(std::string("the BPE setting ") + key + " is not supported");
  }
  if (boolField(model, "ignore_merges", false)) fail("the BPE setting ignore_merges is not supported");
  impl.byteFallback = boolField(model, "byte_fallback", false);
  impl.fuseUnk = boolField(model, "fuse_unk", false);
  readVocab(impl, model);
  readMerges(impl, model);
  if (!isNullOrMissing(model, "unk_token")) {
    const auto unk = stringField(model, "unk_token", "the model");
    impl.unkId = impl.vocab.find(unk);
    if (impl.unkId < 0) fail("the unknown token is not in the vocabulary");
  }
}

void readAddedTokens(Tokenizer::Impl& impl, const object& root) {
  array list;
  if (root["added_tokens"].get(list) != simdjson::SUCCESS) return;
  impl.added.reserve(list.size());
  for (element e : list) {
    object t;
    if (e.get(t) != simdjson::SUCCESS) fail("an added token is not an object");
    element idElement;
    if (t["id"].get(idElement) != simdjson::SUCCESS) fail("an added token has no id");
    const std::int32_t id = tokenIdOf(idElement, "the added tokens");
    const auto content = stringField(t, "content", "an added token");
    if (content.empty()) fail("an added token is empty");
    for (const char* key : {"lstrip", "rstrip", "single_word", "normalized"})
      if (boolField(t, key, false))
        fail("the added token \"" + std::string(content) + "\" uses " + key + ", which is not supported");
    ensureId(impl, id);
    const bool special = boolField(t, "special", false);
    impl.tokens.set(id, content);
    impl.flags[id] |= Tokenizer::Impl::kPresent | Tokenizer::Impl::kAdded;
    if (special) impl.flags[id] |= Tokenizer::Impl::kSpecial;
    const bool control = special || isReservedMarker(content);
    if (control) impl.flags[id] |= Tokenizer::Impl::kControl;
    impl.added.insert(content, id);
    impl.trie.add(content, {id, control});
  }
}

void readNormalizer(Tokenizer::Impl& impl, const element& e) {
  if (e.is_null()) return;
  const auto type = typeOf(e, "the normalizer");
  const object o = e.get_object().value_unsafe();
  if (type == "Sequence") {
    array steps;
    if (o["normalizers"].get(steps) != simdjson::SUCCESS) fail("the normalizer sequence has no steps");
    for (element step : steps) readNormalizer(impl, step);
  } else if (type == "Replace") {
    impl.normalizer.push_back({Tokenizer::Impl::NormalizerStep::Replace, stringPattern(o, "the Replace normalizer"),
                               std::string(stringField(o, "content", "the Replace normalizer"))});
  } else if (type == "Prepend") {
    impl.normalizer.push_back({Tokenizer::Impl::NormalizerStep::Prepend, "",
                               std::string(stringField(o, "prepend", "the Prepend normalizer"))});
  } else {
    fail("the normalizer \"" + std::string(type) + "\" is not supported");
  }
}

void readPreTokenizer(Tokenizer::Impl& impl, const element& e) {
  if (e.is_null()) return;
  const auto type = typeOf(e, "the pre-tokenizer");
  const object o = e.get_object().value_unsafe();
  if (type == "Sequence") {
    array steps;
    if (o["pretokenizers"].get(steps) != simdjson::SUCCESS) fail("the pre-tokenizer sequence has no steps");
    for (element step : steps) readPreTokenizer(impl, step);
    return;
  }
  if (type != "Split") fail("the pre-tokenizer \"" + std::string(type) + "\" is not supported");
  if (impl.split) fail("more than one Split pre-tokenizer is not supported");
  if (boolField(o, "invert", false)) fail("an inverted Split pre-tokenizer is not supported");
  using B = Tokenizer::Impl::SplitBehavior;
  const auto behavior = stringField(o, "behavior", "the Split pre-tokenizer");
  B b;
  if (behavior == "Removed") b = B::Removed;
  else if (behavior == "Isolated") b = B::Isolated;
  else if (behavior == "MergedWithPrevious") b = B::MergedWithPrevious;
  else if (behavior == "MergedWithNext") b = B::MergedWithNext;
  else fail("the Split behaviour \"" + std::string(behavior) + "\" is not supported");
  auto pattern = stringPattern(o, "the Split pre-tokenizer");
  if (pattern.empty()) fail("the Split pre-tokenizer has an empty pattern");
  impl.split = Tokenizer::Impl::Split{std::move(pattern), b};
}

void readPostProcessor(Tokenizer::Impl& impl, const element& e) {
  if (e.is_null()) return;
  const auto type = typeOf(e, "the post-processor");
  if (type != "TemplateProcessing") fail("the post-processor \"" + std::string(type) + "\" is not supported");
  const object o = e.get_object().value_unsafe();
  array single;
  object specials;
  if (o["single"].get(single) != simdjson::SUCCESS) fail("the post-processor has no single-sequence template");
  if (o["special_tokens"].get(specials) != simdjson::SUCCESS) specials = object();
  impl.hasPostProcessor = true;
  for (element piece : single) {
    object p;
    if (piece.get(p) != simdjson::SUCCESS) fail("a post-processor piece is not an object");
    object inner;
    if (p["Sequence"].get(inner) == simdjson::SUCCESS) {
      impl.postSingle.emplace_back();
      continue;
    }
    if (p["SpecialToken"].get(inner) != simdjson::SUCCESS) fail("a post-processor piece is not supported");
    const auto name = stringField(inner, "id", "a post-processor piece");
    object entry;
    array ids;
    if (specials[name].get(entry) != simdjson::SUCCESS || entry["ids"].get(ids) != simdjson::SUCCESS)
      fail("the post-processor names an unknown special token");
    std::vector<TokenId> list;
    for (element id : ids) list.push_back(tokenIdOf(id, "the post-processor"));
    if (list.empty()) fail("the post-processor names a special token without ids");
    impl.postSingle.push_back(std::move(list));
  }
}

void readDecoder(Tokenizer::Impl& impl, const element& e) {
  if (e.is_null()) return;
  using D = Tokenizer::Impl::DecoderStep;
  const auto type = typeOf(e, "the decoder");
  const object o = e.get_object().value_unsafe();
  if (type == "Sequence") {
    array steps;
    if (o["decoders"].get(steps) != simdjson::SUCCESS) fail("the decoder sequence has no steps");
    for (element step : steps) readDecoder(impl, step);
  } else if (type == "Replace") {
    impl.decoder.push_back({D::Replace, stringPattern(o, "the Replace decoder"),
                            std::string(stringField(o, "content", "the Replace decoder"))});
  } else if (type == "ByteFallback") {
    impl.decoder.push_back({D::ByteFallback, "", ""});
  } else if (type == "Fuse") {
    impl.decoder.push_back({D::Fuse, "", ""});
  } else if (type == "Strip") {
    std::uint64_t start = 0, stop = 0;
    const auto content = stringField(o, "content", "the Strip decoder");
    if (o["start"].get(start) != simdjson::SUCCESS || o["stop"].get(stop) != simdjson::SUCCESS || start > 64 || stop > 64)
      fail("the Strip decoder has no valid start and stop");
    D step{D::Strip, "", std::string(content)};
    step.start = start;
    step.stop = stop;
    impl.decoder.push_back(step);
  } else {
    fail("the decoder \"" + std::string(type) + "\" is not supported");
  }
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  return out;
}

void findMarkerJoiners(Tokenizer::Impl& impl);

// Per-id lookups used by the hot paths of encode and decode.
void buildDerivedTables(Tokenizer::Impl& impl) {
  impl.asciiIds.fill(-1);
  for (int c = 0; c < 128; ++c) impl.asciiIds[c] = impl.vocab.find(std::string(1, char(c)));
  impl.byteTokenIds.fill(-1);
  char name[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    impl.byteTokenIds[b] = impl.vocab.find(name);
  }
  // Ids past the last one in use were only reserved by the loader.
  std::size_t n = impl.flags.size();
  while (n > 0 && !(impl.flags[n - 1] & Tokenizer::Impl::kPresent)) --n;
  impl.tokens.resize(n);
  impl.flags.resize(n);
  impl.byteValues.assign(n, -1);
  impl.decodedPieces.resize(n);
  impl.decodedPieces.reserveBytes(n * 8);
  for (std::size_t id = 0; id < n; ++id) {
    const std::string_view t = impl.tokens[id];
    if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && std::isxdigit(static_cast<unsigned char>(t[3])) &&
        std::isxdigit(static_cast<unsigned char>(t[4])))
      impl.byteValues[id] = static_cast<std::int16_t>(std::stoi(std::string(t.substr(3, 2)), nullptr, 16));
    if (impl.decoder.empty() || impl.decoder.front().kind != Tokenizer::Impl::DecoderStep::Replace ||
        t.find(impl.decoder.front().pattern) == std::string_view::npos) {
      impl.decodedPieces.set(id, t);
      continue;
    }
    std::string piece(t);
    for (const auto& step : impl.decoder) {
      if (step.kind != Tokenizer::Impl::DecoderStep::Replace) break;
      piece = replaceAll(std::move(piece), step.pattern, step.content);
    }
    impl.decodedPieces.set(id, piece);
  }
  impl.trie.finish();
  findMarkerJoiners(impl);
}

// Finds the characters that some vocabulary token joins to a following U+2581
// (see Tokenizer::Impl::markerJoiners).
void findMarkerJoiners(Tokenizer::Impl& impl) {
  constexpr std::string_view marker = "\xE2\x96\x81";
  impl.cutAtMarkers = impl.vocab.find(marker) >= 0;
  for (int c = 0; c < 128; ++c) impl.asciiCutBeforeMarker[c] = impl.asciiIds[c] >= 0;
  for (std::size_t id = 0; id < impl.tokens.size(); ++id) {
    const std::string_view t = impl.tokens[id];
    for (std::size_t hit = t.find(marker, 1); hit != std::string_view::npos; hit = t.find(marker, hit + 1)) {
      std::size_t start = hit - 1;
      while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
      const std::string_view before = t.substr(start, hit - start);
      if (before == marker) continue;
      if (before.size() == 1 && static_cast<unsigned char>(before[0]) < 0x80) {
        impl.asciiCutBeforeMarker[static_cast<unsigned char>(before[0])] = false;
      } else if (std::find(impl.markerJoiners.begin(), impl.markerJoiners.end(), before) == impl.markerJoiners.end()) {
        impl.markerJoiners.emplace_back(before);
      }
    }
  }
}

std::optional<std::string> configToken(const object& config, const char* key) {
  element e;
  if (config[key].get(e) != simdjson::SUCCESS || e.is_null()) return std::nullopt;
  std::string_view s;
  if (e.get(s) == simdjson::SUCCESS) return std::string(s);
  object o;
  if (e.get(o) == simdjson::SUCCESS && o["content"].get(s) == simdjson::SUCCESS) return std::string(s);
  fail(std::string("the \"") + key + "\" entry of tokenizer_config.json is not a token");
}

void readConfig(Tokenizer::Impl& impl, std::string_view configJson) {
  if (configJson.empty()) return;
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(configJson);
  object config;
  if (parser.parse(padded).get(config) != simdjson::SUCCESS) fail("tokenizer_config.json is not a JSON object");
  std::string_view cls;
  if (config["tokenizer_class"].get(cls) == simdjson::SUCCESS) {
    const bool supported = cls.starts_with("Gemma") || cls == "PreTrainedTokenizerFast" || cls == "TokenizersBackend";
    if (!supported) fail("the tokenizer class \"" + std::string(cls) + "\" is not supported");
  }
  impl.bos = configToken(config, "bos_token");
  impl.eos = configToken(config, "eos_token");
  impl.unk = configToken(config, "unk_token");
}

}  // namespace

std::size_t jsonPaddingBytes() { return simdjson::SIMDJSON_PADDING; }

void loadTokenizerJson(Tokenizer::Impl& impl, std::string_view tokenizerJson, bool padded, std::string_view configJson) {
  simdjson::dom::parser parser;
  std::optional<simdjson::padded_string> copy;
  if (!padded) copy.emplace(tokenizerJson);
  object root;
  const auto parsed = copy ? parser.parse(*copy) : parser.parse(tokenizerJson.data(), tokenizerJson.size(), false);
  if (parsed.get(root) != simdjson::SUCCESS) fail("tokenizer.json is not a JSON object");
  element model;
  if (root["model"].get(model) != simdjson::SUCCESS) fail("tokenizer.json has no model");
  readModel(impl, model);
  readAddedTokens(impl, root);
  element e;
  if (root["normalizer"].get(e) == simdjson::SUCCESS) readNormalizer(impl, e);
  if (root["pre_tokenizer"].get(e) == simdjson::SUCCESS) readPreTokenizer(impl, e);
  if (root["post_processor"].get(e) == simdjson::SUCCESS) readPostProcessor(impl, e);
  if (root["decoder"].get(e) == simdjson::SUCCESS) readDecoder(impl, e);
  for (const auto& piece : impl.postSingle)
    for (TokenId id : piece)
      if (static_cast<std::size_t>(id) >= impl.tokens.size()) fail("the post-processor names an id outside the vocabulary");
  buildDerivedTables(impl);
  readConfig(impl, configJson);
  if (impl.unkId >= 0 && !impl.unk) impl.unk = std::string(impl.tokens[impl.unkId]);
}

}  // namespace sorvan
