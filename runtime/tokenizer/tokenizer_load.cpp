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
#include <functional>

#include "runtime/tokenizer/tokenizer_errors.h"
#include "runtime/tokenizer/tokenizer_impl.h"

namespace sorvan {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// Ids above this are refused: a hostile file must not make us allocate gigabytes.
constexpr std::int64_t kMaxTokenId = 4'000'000;

// Every refusal in the loader ends here. Since it never returns, callers may go on as if the
// checked condition held, without an else branch or a dummy value. TokenizerError adds a leading
// sentence and the final full stop, so details are written without one.
[[noreturn]] void fail(const std::string& detail) { throw TokenizerError(detail); }

// The returned view points into memory owned by the parser that produced the object. Callers that
// keep the text in the Impl copy it into a std::string or hand it to a table while that parser is
// still alive.
std::string_view stringField(const object& o, const char* key, const char* where) {
  std::string_view s;
  if (o[key].get(s) != simdjson::SUCCESS)
    fail(std::string("the \"") + key + "\" entry of " + where + " is missing or not text");
  return s;
}

// A missing key and an explicit null both give the fallback. Any other type is refused rather than
// converted, so the text "true" or the number 1 is an error and not a silent true.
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

// When this returns, the element is known to be an object. The read functions rely on that when
// they call get_object().value_unsafe() right after it without another check.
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
  // A pattern object that carries some other key than "String" ends up here too, because only the
  // presence of a text under "String" is tested.
  if (p["String"].get(s) != simdjson::SUCCESS)
    fail(std::string(where) + " uses a regular-expression pattern, which is not supported");
  if (s.empty()) fail(std::string(where) + " has an empty pattern");  // would match everywhere, forever
  return std::string(s);
}

// Gemma's reserved markers behave like control tokens although not special.
bool isReservedMarker(std::string_view s) {
  if (s == "<mask>" || s == "[multimodal]") return true;
  constexpr std::string_view prefix = "<unused";
  // The length test demands at least one character between prefix and '>'. The prefix has 7 bytes,
  // so "<unused>" with 8 is rejected, while "<unused0>" with 9 leaves the digits "0". Without it
  // the empty digit range would pass, as all_of is true for an empty range.
  if (s.size() <= prefix.size() + 1 || s.substr(0, prefix.size()) != prefix || s.back() != '>') return false;
  auto digits = s.substr(prefix.size(), s.size() - prefix.size() - 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The id is read as 64 bits and range-checked before it is narrowed, so a huge number in the file
// is refused instead of wrapping to some valid id.
std::int32_t tokenIdOf(const element& e, const char* where) {
  std::int64_t id;
  if (e.get(id) != simdjson::SUCCESS || id < 0 || id > kMaxTokenId)
    fail(std::string("an id in ") + where + " is not a valid token id");
  return static_cast<std::int32_t>(id);
}

// Makes tokens and flags large enough for id, keeping both the same length. The size grows to id +
// 1 or by half, whichever is more: with 100 entries, id 100 gives 150 and id 500 gives 501. The
// extra entries have no kPresent bit and are cut off again in buildDerivedTables. The id must
// already be range-checked, since a negative one would turn into a huge index.
void ensureId(Tokenizer::Impl& impl, std::int32_t id) {
  if (static_cast<std::size_t>(id) >= impl.tokens.size()) {
    const std::size_t n = std::max<std::size_t>(id + 1, impl.tokens.size() + impl.tokens.size() / 2);
    impl.tokens.resize(n);
    impl.flags.resize(n, 0);
  }
}

// Resolves one merge at once, without batching; scanLargeParts uses it for merges that were listed
// before the vocabulary. Both halves and their concatenation must be vocabulary tokens: "th" and
// "e" need "the" as well. The scratch string is passed in so that its buffer is reused from call
// to call.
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

// --- The large parts, read in one streaming pass ---------------------------------
//
// The vocabulary and the merges are most of the file; they are read with the
// on-demand parser straight into our tables, without building a document
// tree. Everything else is copied into a small "skeleton" JSON text that the
// tree parser reads afterwards.

namespace od = simdjson::ondemand;

// Fails with `what`, or with the nesting limit of `file` when the JSON reader
// stopped there: a file nested too deeply is not "no object" or "not JSON".
[[noreturn]] void failParse(simdjson::error_code error, const char* file, const char* what) {
  if (error == simdjson::DEPTH_ERROR) {
    fail(std::string(file) + " nests deeper than the limit of " + std::to_string(simdjson::DEFAULT_MAX_DEPTH) +
         " levels");
  }
  fail(what);
}

// The on-demand reads below are all of tokenizer.json.
template <typename T>
T need(simdjson::simdjson_result<T> result, const char* what) {
  // Turns a simdjson result into a plain value or an exception, so the scanning code can be
  // written as straight calls. The result is moved because on-demand values are handles into the
  // running parse, not copies of data.
  T value;
  if (const auto error = std::move(result).get(value); error != simdjson::SUCCESS) {
    failParse(error, "tokenizer.json", what);
  }
  return value;
}

// raw_json_token returns a plain view and not a result, so it cannot match the template above.
// This overload lets rawValue wrap every call in the same way.
std::string_view need(std::string_view value, const char*) { return value; }

void appendJsonKey(std::string& out, std::string_view key) {
  out += '"';
  for (char c : key) {
    // The key arrives unescaped and must become valid JSON again, so quotes and backslashes get a
    // backslash and control bytes become a four-digit escape; a newline, for example, is written
    // with the digits 000a. Bytes of 0x80 and above are UTF-8 and pass unchanged, which needs the
    // unsigned cast below: as signed chars they would be negative and count as control bytes.
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  out += "\":";
}

// The JSON text of a value, which the iterator then skips.
std::string_view rawValue(od::value value) {
  // Looking at the type does not consume the value, so the matching accessor can still be called.
  // The returned text keeps its original escapes and can be pasted into the skeleton as it stands.
  // It is a view into the input, not a copy.
  const auto type = need(value.type(), "tokenizer.json is not valid JSON");
  if (type == od::json_type::object) return need(need(value.get_object(), "tokenizer.json is not valid JSON").raw_json(), "tokenizer.json is not valid JSON");
  if (type == od::json_type::array) return need(need(value.get_array(), "tokenizer.json is not valid JSON").raw_json(), "tokenizer.json is not valid JSON");
  return need(value.raw_json_token(), "tokenizer.json is not valid JSON");
}

void scanVocab(Tokenizer::Impl& impl, od::value value) {
  auto vocab = need(value.get_object(), "the vocabulary is not an object");
  std::size_t expected = 0;
  // Counting walks the object once and rewinds, so the loop below still sees every field. The
  // count only sizes the tables, and capping it at kMaxTokenId keeps an overlong list from
  // reserving memory before its ids have been checked. The text buffer is estimated at 8 bytes per
  // token.
  if (vocab.count_fields().get(expected) != simdjson::SUCCESS) fail("the vocabulary is not valid JSON");
  impl.vocab.reserve(std::min<std::size_t>(expected, kMaxTokenId));
  impl.tokens.reserveBytes(std::min<std::size_t>(expected, kMaxTokenId) * 8);
  for (auto fieldResult : vocab) {
    od::field field = need(std::move(fieldResult), "the vocabulary is not valid JSON");
    const std::string_view key = need(field.unescaped_key(), "a vocabulary entry is not valid text");
    const std::int64_t id64 = need(field.value().get_int64(), "a vocabulary id is not a whole number");
    if (id64 < 0 || id64 > kMaxTokenId) fail("an id in the vocabulary is not a valid token id");
    const auto id = static_cast<std::int32_t>(id64);
    ensureId(impl, id);
    // The mapping must be one to one in both directions. Without this test a second token with the
    // same id would replace the first text while both strings still led to that id. Gaps between
    // ids are allowed and simply stay without kPresent.
    if (impl.flags[id] & Tokenizer::Impl::kPresent) fail("two vocabulary entries share the id " + std::to_string(id));
    if (!impl.vocab.insert(key, id)) fail("the vocabulary lists a token twice");
    impl.tokens.set(id, key);
    impl.flags[id] |= Tokenizer::Impl::kPresent;
  }
}

// Each merge: "left right" (exactly one space) or ["left", "right"].
void scanMerges(od::value value, const std::function<void(std::string_view, std::string_view)>& add) {
  // A null in place of the list counts as no merges.
  if (need(value.is_null(), "the merges are not valid JSON")) return;
  auto merges = need(value.get_array(), "the merges are not a list");
  for (auto itemResult : merges) {
    od::value item = need(std::move(itemResult), "the merges are not valid JSON");
    const auto type = need(item.type(), "the merges are not valid JSON");
    if (type == od::json_type::string) {
      const std::string_view line = need(item.get_string(), "a merge is not valid text");
      // The text form cannot express a token that itself contains a space, so a second space is an
      // error and not a guess about where to cut. "a b" gives "a" and "b"; "a b c" is refused. The
      // pair form has no such limit.
      const auto space = line.find(' ');
      if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
        fail("a merge is not two tokens separated by one space");
      add(line.substr(0, space), line.substr(space + 1));
    } else if (type == od::json_type::array) {
      std::string_view parts[2];
      std::size_t n = 0;
      for (auto partResult : need(item.get_array(), "a merge pair is not valid JSON")) {
        // Checked before the write, because parts has room for exactly two entries.
        if (n == 2) fail("a merge pair has more than two tokens");
        parts[n++] = need(need(std::move(partResult), "a merge pair is not valid JSON").get_string(), "a merge pair is not two texts");
      }
      if (n != 2) fail("a merge pair is not two texts");
      add(parts[0], parts[1]);
    } else {
      fail("a merge is neither a text nor a pair of texts");
    }
  }
}

// Resolves merges in groups, loading the table slots of a whole group before
// reading any of them: the lookups are random accesses into megabytes.
class MergeBatch {
 public:
  explicit MergeBatch(Tokenizer::Impl& impl) : impl_(impl) {}
  // Destruction does not flush. The owner must call flush() after the last add, or the merges of
  // an incomplete group are lost: with 100 merges, add flushes after 32, 64 and 96 and leaves 4
  // waiting.
  ~MergeBatch() = default;
  // Only views of a and b are kept until the flush, so the text behind them must stay in place
  // that long. Strings unescaped by the on-demand parser do, as they live in its buffer until the
  // parser goes away or starts another document.
  void add(std::string_view a, std::string_view b, std::uint32_t rank) {
    Item& item = items_[count_++];
    item.a = a;
    item.b = b;
    item.rank = rank;
    // Items are reused from group to group, so assign can work in the buffer that an earlier merge
    // left behind and mostly avoids an allocation per merge.
    item.joined.assign(a);
    item.joined.append(b);
    // The hashes are stored with the item because each is used twice, first to prefetch the slot
    // and later to look it up in flush.
    item.ha = tokenizer_detail::StringIdTable::hashOf(a);
    item.hb = tokenizer_detail::StringIdTable::hashOf(b);
    item.hj = tokenizer_detail::StringIdTable::hashOf(item.joined);
    impl_.vocab.prefetch(item.ha);
    impl_.vocab.prefetch(item.hb);
    impl_.vocab.prefetch(item.hj);
    if (count_ == kSize) flush();
  }
  void flush() {
    // The first loop finds the three ids of each merge, whose vocabulary slots add has requested,
    // and requests the slot in the merge table. The insertion waits for the second loop so that
    // those loads can overlap instead of being awaited one by one. Merges are inserted in the
    // order they were added.
    for (std::size_t i = 0; i < count_; ++i) {
      Item& item = items_[i];
      item.left = impl_.vocab.find(item.a, item.ha);
      item.right = impl_.vocab.find(item.b, item.hb);
      item.merged = impl_.vocab.find(item.joined, item.hj);
      if (item.left < 0 || item.right < 0 || item.merged < 0)
        fail("a merge refers to a token that is not in the vocabulary");
      impl_.merges.prefetch(item.left, item.right);
    }
    for (std::size_t i = 0; i < count_; ++i) {
      const Item& item = items_[i];
      impl_.merges.insertOrAssign(item.left, item.right, {item.rank, item.merged});
    }
    count_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 32;
  struct Item {
    std::string_view a, b;
    std::string joined;
    std::uint64_t ha = 0, hb = 0, hj = 0;
    std::uint32_t rank = 0;
    std::int32_t left = -1, right = -1, merged = -1;
  };
  Tokenizer::Impl& impl_;
  Item items_[kSize];
  std::size_t count_ = 0;
};

// Reads the vocabulary and merges of the model and returns the rest of
// tokenizer.json as a skeleton text.
std::string scanLargeParts(Tokenizer::Impl& impl, od::document& doc) {
  // Holds everything except the vocabulary and merges, as valid JSON. An input
  // {"version":"1.0","model":{"type":"BPE","vocab":{...},"merges":[...]}} leaves
  // {"version":"1.0","model":{"type":"BPE"}}.
  std::string skeleton = "{";
  bool sawVocab = false;
  // JSON fields may come in any order, and a merge cannot be resolved to ids before the vocabulary
  // is known. Such merges are kept as owned strings and replayed once scanVocab is done.
  std::vector<std::pair<std::string, std::string>> earlyMerges;  // merges listed before the vocabulary
  std::uint32_t rank = 0;
  std::string scratch;
  MergeBatch batch(impl);
  auto addMerge = [&](std::string_view a, std::string_view b) {
    // The rank is the position in the merge list. It is counted when a merge is resolved, not when
    // it is read, and since the early merges are replayed in their original order they get the
    // same ranks 0, 1, 2 as in a file that lists the vocabulary first.
    if (sawVocab) batch.add(a, b, rank++);
    else earlyMerges.emplace_back(a, b);
  };
  auto root = need(doc.get_object(), "tokenizer.json is not a JSON object");
  for (auto fieldResult : root) {
    od::field field = need(std::move(fieldResult), "tokenizer.json is not valid JSON");
    const std::string_view key = need(field.unescaped_key(), "tokenizer.json is not valid JSON");
    if (skeleton.size() > 1) skeleton += ',';
    appendJsonKey(skeleton, key);
    if (key != "model" || need(field.value().type(), "tokenizer.json is not valid JSON") != od::json_type::object) {
      skeleton += rawValue(field.value());
      continue;
    }
    skeleton += '{';
    bool firstModelField = true;
    for (auto modelFieldResult : need(field.value().get_object(), "the model is not an object")) {
      od::field modelField = need(std::move(modelFieldResult), "the model is not valid JSON");
      const std::string_view modelKey = need(modelField.unescaped_key(), "the model is not valid JSON");
      if (modelKey == "vocab") {
        scanVocab(impl, modelField.value());
        sawVocab = true;
        // The qualified name is needed because the local lambda addMerge hides the function of the
        // same name.
        for (const auto& [a, b] : earlyMerges) ::sorvan::addMerge(impl, a, b, rank++, scratch);
        earlyMerges.clear();
      } else if (modelKey == "merges") {
        // If the merges come before the vocabulary, its size is still 0 here and the floor of
        // 65536 applies. With 100000 tokens already read, room for 200000 merges is reserved.
        impl.merges.reserve(std::max<std::size_t>(1 << 16, impl.vocab.size() * 2));
        scanMerges(modelField.value(), addMerge);
        // Resolves the last, incomplete group while the parser's strings are still there; it does
        // nothing if the group is empty.
        batch.flush();
      } else {
        // The vocabulary and merges leave no text behind, so the comma depends on whether a field
        // was actually copied and not on the position in the model. A model that starts with
        // "vocab" would otherwise begin with a stray comma.
        if (!firstModelField) skeleton += ',';
        firstModelField = false;
        appendJsonKey(skeleton, modelKey);
        skeleton += rawValue(modelField.value());
      }
    }
    skeleton += '}';
  }
  // Also catches a file that has merges but no vocabulary, whose buffered merges would otherwise
  // be dropped without a word.
  if (!sawVocab) fail("the model has no vocabulary");
  return skeleton + "}";
}

// Works on the skeleton, so the vocabulary and merges are not in this element. It must run after
// scanLargeParts, because the unknown token is looked up in the filled vocabulary.
void readModel(Tokenizer::Impl& impl, const element& modelElement) {
  const auto type = typeOf(modelElement, "the model");
  if (type != "BPE") fail("the model type \"" + std::string(type) + "\" is not supported");
  object model = modelElement.get_object().value_unsafe();
  // A dropout of 0 means the same as none and is accepted beside null; any other number, or a
  // value that is not a number, is refused.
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
  if (!isNullOrMissing(model, "unk_token")) {
    const auto unk = stringField(model, "unk_token", "the model");
    // Without an unk_token entry the id keeps its initial -1, which stands for no unknown token.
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
    // The trie receives only the literal content, the id and the control bit, so there is nowhere
    // to record options that change how a token matches. Such a token is refused instead of being
    // matched differently from what the file asks.
    for (const char* key : {"lstrip", "rstrip", "single_word", "normalized"})
      if (boolField(t, key, false))
        fail("the added token \"" + std::string(content) + "\" uses " + key + ", which is not supported");
    ensureId(impl, id);
    const bool special = boolField(t, "special", false);
    impl.tokens.set(id, content);
    // The id may already belong to a vocabulary entry, so there is no duplicate check here, and
    // the flags are combined with the bits already set.
    impl.flags[id] |= Tokenizer::Impl::kPresent | Tokenizer::Impl::kAdded;
    if (special) impl.flags[id] |= Tokenizer::Impl::kSpecial;
    // Control is wider than special. "<unused7>" with special false gets kControl but not
    // kSpecial, while a token marked special always gets both.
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
    // Nested sequences are flattened depth first into one list, which keeps the order of
    // application: a Sequence of Prepend and an inner Sequence with one Replace gives the two
    // steps Prepend, Replace. The JSON parser's nesting limit also bounds this recursion.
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
  // There is a single slot for the split, so a second one is refused even when it sits in a nested
  // sequence. A null or an empty sequence leaves the slot unset.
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
  const bool hasSpecials = o["special_tokens"].get(specials) == simdjson::SUCCESS;
  // Set even if the template turns out to have no pieces, so an empty template stays distinct from
  // a missing one.
  impl.hasPostProcessor = true;
  for (element piece : single) {
    object p;
    if (piece.get(p) != simdjson::SUCCESS) fail("a post-processor piece is not an object");
    object inner;
    if (p["Sequence"].get(inner) == simdjson::SUCCESS) {
      // An empty list marks the place of the encoded text. A template of <bos> with id 2 followed
      // by the sequence becomes {2}, {}. This is why a special token without ids is refused below:
      // it would read as a second copy of the text.
      impl.postSingle.emplace_back();
      continue;
    }
    if (p["SpecialToken"].get(inner) != simdjson::SUCCESS) fail("a post-processor piece is not supported");
    const auto name = stringField(inner, "id", "a post-processor piece");
    object entry;
    array ids;
    // A piece only names its token; the ids come from the special_tokens map, where one name may
    // stand for several ids. They are added in the order listed.
    if (!hasSpecials || specials[name].get(entry) != simdjson::SUCCESS || entry["ids"].get(ids) != simdjson::SUCCESS)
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
    // As with the normalizer, nested sequences end up as one flat list. The order matters twice:
    // it is the order of application, and buildDerivedTables folds the Replace steps at its front
    // into the per-token texts.
    for (element step : steps) readDecoder(impl, step);
  } else if (type == "Replace") {
    impl.decoder.push_back({D::Replace, stringPattern(o, "the Replace decoder"),
                            std::string(stringField(o, "content", "the Replace decoder"))});
  } else if (type == "ByteFallback") {
    impl.decoder.push_back({D::ByteFallback, "", ""});
  } else if (type == "Fuse") {
    impl.decoder.push_back({D::Fuse, "", ""});
  } else if (type == "Strip") {
    // Read as unsigned numbers, so a negative start or stop fails the same test as a missing one.
    // Both are limited to 64.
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
  // An empty pattern would be found at the same position again and again, so the text is returned
  // unchanged.
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  // Scans left to right without overlaps and never looks at inserted text again, so it ends even
  // if the replacement contains the pattern. With "aaa", pattern "aa" and replacement "b", the hit
  // at 0 moves pos to 2, the remaining "a" is copied, and the result is "ba".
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
  // These tables depend on the finished vocabulary, added tokens and decoder steps, so this must
  // run after all of them have been read. The two id arrays consult the model vocabulary only, and
  // -1 marks an absent entry.
  impl.asciiIds.fill(-1);
  for (int c = 0; c < 128; ++c) impl.asciiIds[c] = impl.vocab.find(std::string(1, char(c)));
  impl.byteTokenIds.fill(-1);
  // A name such as "<0x0A>" takes 6 characters and the terminating zero, which fits. The hex
  // digits are written in upper case.
  char name[8];
  for (int b = 0; b < 256; ++b) {
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    impl.byteTokenIds[b] = impl.vocab.find(name);
  }
  // Ids past the last one in use were only reserved by the loader.
  std::size_t n = impl.flags.size();
  while (n > 0 && !(impl.flags[n - 1] & Tokenizer::Impl::kPresent)) --n;
  // Gaps below the last used id remain, with empty text and without kPresent; only the tail goes.
  // If growth left 150 entries and the highest used id is 100, n becomes 101. All per-id tables
  // get this one length.
  impl.tokens.resize(n);
  impl.flags.resize(n);
  impl.byteValues.assign(n, -1);
  impl.decodedPieces.resize(n);
  impl.decodedPieces.reserveBytes(n * 8);
  for (std::size_t id = 0; id < n; ++id) {
    const std::string_view t = impl.tokens[id];
    // The exact length and the two hex digit tests mean stoi cannot throw here. "<0x0A>" yields
    // 10, while "<0x0G>" and longer strings keep -1.
    if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && std::isxdigit(static_cast<unsigned char>(t[3])) &&
        std::isxdigit(static_cast<unsigned char>(t[4])))
      impl.byteValues[id] = static_cast<std::int16_t>(std::stoi(std::string(t.substr(3, 2)), nullptr, 16));
    if (impl.decoder.empty() || impl.decoder.front().kind != Tokenizer::Impl::DecoderStep::Replace ||
        t.find(impl.decoder.front().pattern) == std::string_view::npos) {
      impl.decodedPieces.set(id, t);
      continue;
    }
    // Applies the Replace steps one after another, each to the result of the one before. With a
    // decoder that turns U+2581 into a space, the token U+2581 followed by "the" is stored as "
    // the". The loop stops at the first step of another kind, since Replace steps behind it must
    // see that step's output.
    std::string piece(t);
    for (const auto& step : impl.decoder) {
      if (step.kind != Tokenizer::Impl::DecoderStep::Replace) break;
      piece = replaceAll(std::move(piece), step.pattern, step.content);
    }
    impl.decodedPieces.set(id, piece);
  }
  // All added tokens are in the trie by now. findMarkerJoiners comes last because it reads
  // asciiIds and the trimmed token table.
  impl.trie.finish();
  findMarkerJoiners(impl);
}

// Finds the characters that some vocabulary token joins to a following U+2581
// (see Tokenizer::Impl::markerJoiners).
void findMarkerJoiners(Tokenizer::Impl& impl) {
  // The three UTF-8 bytes of U+2581.
  constexpr std::string_view marker = "\xE2\x96\x81";
  // Cutting in front of a marker is considered only if the marker is itself a vocabulary token.
  impl.cutAtMarkers = impl.vocab.find(marker) >= 0;
  // Starts with a cut allowed after every ASCII character that has its own vocabulary id; the loop
  // below takes it back for those that some token joins to a marker. Characters without an id stay
  // at false.
  for (int c = 0; c < 128; ++c) impl.asciiCutBeforeMarker[c] = impl.asciiIds[c] >= 0;
  for (std::size_t id = 0; id < impl.tokens.size(); ++id) {
    const std::string_view t = impl.tokens[id];
    // The search starts at byte 1 because a marker at the very beginning has no character before
    // it. Added tokens are scanned too, which can only take cuts away, never add one.
    for (std::size_t hit = t.find(marker, 1); hit != std::string_view::npos; hit = t.find(marker, hit + 1)) {
      // Steps back over UTF-8 continuation bytes to the start of the preceding character. For
      // U+00E9 before a marker the bytes are C3 A9 E2 96 81: hit is 2, start moves from 1 to 0,
      // and the character is C3 A9.
      std::size_t start = hit - 1;
      while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
      const std::string_view before = t.substr(start, hit - start);
      // In a run of markers the preceding character is a marker itself, which is not recorded as a
      // joiner.
      if (before == marker) continue;
      if (before.size() == 1 && static_cast<unsigned char>(before[0]) < 0x80) {
        // A token "a", U+2581, "b" clears the entry for 'a', so a word is not cut between an 'a'
        // and a following marker. Characters outside ASCII go into markerJoiners instead, each
        // once.
        impl.asciiCutBeforeMarker[static_cast<unsigned char>(before[0])] = false;
      } else if (std::find(impl.markerJoiners.begin(), impl.markerJoiners.end(), before) == impl.markerJoiners.end()) {
        impl.markerJoiners.emplace_back(before);
      }
    }
  }
}

// Accepts a plain text or an object with a "content" text, and gives nullopt for a missing or null
// entry; anything else is an error. The text is copied, because the parser in readConfig is gone
// once that function returns.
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
  if (const auto error = parser.parse(padded).get(config); error != simdjson::SUCCESS) {
    failParse(error, "tokenizer_config.json", "tokenizer_config.json is not a JSON object");
  }
  std::string_view cls;
  // The class is checked only when the file names one as text. The "Gemma" test is a prefix match,
  // so "GemmaTokenizerFast" passes.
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

// First streams the large parts into the tables, then parses the skeleton and runs the readers in
// the order they depend on each other, and finally builds the lookups. If any step throws, impl is
// left half filled and has to be discarded.
void loadTokenizerJson(Tokenizer::Impl& impl, std::string_view tokenizerJson, bool padded, std::string_view configJson) {
  // Declared outside the block below so that the copied bytes outlive the streaming parser and
  // document that read from them.
  std::optional<simdjson::padded_string> copy;
  if (!padded) copy.emplace(tokenizerJson);
  std::string skeleton;
  {
    // The block ends the streaming parser's life, and with it its buffers, before the tree parser
    // is created. The tables and the skeleton hold their own text, so nothing refers to it
    // afterwards.
    od::parser streaming;
    const simdjson::padded_string_view input =
        copy ? simdjson::padded_string_view(*copy)
             : simdjson::padded_string_view(tokenizerJson.data(), tokenizerJson.size(), tokenizerJson.size() + jsonPaddingBytes());
    od::document doc;
    if (const auto error = streaming.iterate(input).get(doc); error != simdjson::SUCCESS) {
      failParse(error, "tokenizer.json", "tokenizer.json is not valid JSON");
    }
    skeleton = scanLargeParts(impl, doc);
  }
  simdjson::dom::parser parser;
  const simdjson::padded_string paddedSkeleton(skeleton);
  object root;
  if (const auto error = parser.parse(paddedSkeleton).get(root); error != simdjson::SUCCESS) {
    failParse(error, "tokenizer.json", "tokenizer.json is not a JSON object");
  }
  element model;
  if (root["model"].get(model) != simdjson::SUCCESS) fail("tokenizer.json has no model");
  readModel(impl, model);
  readAddedTokens(impl, root);
  element e;
  // A missing section is skipped just like a null one, which leaves the matching fields of impl at
  // their defaults.
  if (root["normalizer"].get(e) == simdjson::SUCCESS) readNormalizer(impl, e);
  if (root["pre_tokenizer"].get(e) == simdjson::SUCCESS) readPreTokenizer(impl, e);
  if (root["post_processor"].get(e) == simdjson::SUCCESS) readPostProcessor(impl, e);
  if (root["decoder"].get(e) == simdjson::SUCCESS) readDecoder(impl, e);
  for (const auto& piece : impl.postSingle)
    for (TokenId id : piece)
      if (static_cast<std::size_t>(id) >= impl.tokens.size()) fail("the post-processor names an id outside the vocabulary");
  buildDerivedTables(impl);
  readConfig(impl, configJson);
  // An unk_token from tokenizer_config.json takes precedence. Only if there is none does the text
  // of the model's own unknown token fill in, which is why this follows readConfig.
  if (impl.unkId >= 0 && !impl.unk) impl.unk = std::string(impl.tokens[impl.unkId]);
}

}  // namespace sorvan
