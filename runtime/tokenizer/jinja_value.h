// Values of the chat-template language: undefined, none, booleans, integers,
// floats, texts that carry their origin, lists, dictionaries (insertion
// ordered), namespaces and callables. Lists and dictionaries are shared by
// reference as in the template language; templates cannot mutate them.
//
// Thread contract: a Value may be read from several threads at once as long as
// nobody mutates it; rendering never mutates values handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/tokenizer/tagged_text.h"

namespace sorvan::jinja {

class Value;
class Interpreter;

struct Undefined {
  bool operator==(const Undefined&) const = default;
};
struct None {
  bool operator==(const None&) const = default;
};

using List = std::vector<Value>;

// Ordered map from text keys to values.
struct Dict {
  std::vector<std::pair<std::string, Value>> items;
  bool isNamespace = false;  // only namespaces accept attribute assignment
  const Value* find(std::string_view key) const;
  void set(std::string key, Value value);
};

struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
  // The positional argument `index`, else the named one, else absent.
  const Value* get(std::size_t index, std::string_view name) const;
};

struct Callable {
  std::string name;
  std::function<Value(Interpreter&, CallArgs&)> call;
};

class Value {
 public:
  using Storage = std::variant<Undefined, None, bool, std::int64_t, double, TaggedText, std::shared_ptr<const List>,
                               std::shared_ptr<Dict>, std::shared_ptr<const Callable>>;

  Value() = default;
  Value(None n) : v_(n) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(TaggedText s) : v_(std::move(s)) {}
  Value(const char*) = delete;  // would silently become a boolean
  Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
  Value(std::shared_ptr<Dict> dict) : v_(std::move(dict)) {}
  Value(std::shared_ptr<const Callable> c) : v_(std::move(c)) {}

  // Text handed to a template from outside: content unless said otherwise.
  static Value text(std::string_view s, TextOrigin origin = TextOrigin::Content) {
    return Value(TaggedText(s, origin));
  }
  static Value dict(std::vector<std::pair<std::string, Value>> items = {}) {
    auto d = std::make_shared<Dict>();
    d->items = std::move(items);
    return Value(std::move(d));
  }
  // Parses JSON (objects keep their key order); every string is content.
  // Throws ChatTemplateError on malformed JSON.
  static Value fromJson(std::string_view json);

  bool isUndefined() const { return std::holds_alternative<Undefined>(v_); }
  bool isNone() const { return std::holds_alternative<None>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool isFloat() const { return std::holds_alternative<double>(v_); }
  bool isNumber() const { return isInt() || isFloat(); }
  bool isString() const { return std::holds_alternative<TaggedText>(v_); }
  bool isList() const { return std::holds_alternative<std::shared_ptr<const List>>(v_); }
  bool isDict() const { return std::holds_alternative<std::shared_ptr<Dict>>(v_); }
  bool isCallable() const { return std::holds_alternative<std::shared_ptr<const Callable>>(v_); }

  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  double asDouble() const { return isInt() ? double(asInt()) : isBool() ? double(asBool()) : std::get<double>(v_); }
  const TaggedText& asText() const { return std::get<TaggedText>(v_); }
  const List& asList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const std::shared_ptr<Dict>& asDict() const { return std::get<std::shared_ptr<Dict>>(v_); }
  const Callable& asCallable() const { return *std::get<std::shared_ptr<const Callable>>(v_); }

  // Truth as in Python: empty texts, lists and dictionaries, 0, none and
  // undefined are false.
  bool truthy() const;
  // Python str(): what {{ value }} prints (undefined prints nothing).
  std::string str() const;
  // Python repr(), as used inside printed lists and dictionaries. Throws
  // ChatTemplateError for values nested deeper than kMaxNesting.
  std::string repr(int depth = 0) const;
  // The printed form with origins: texts keep theirs, everything else is content.
  TaggedText tagged() const;
  // JSON as Python's json.dumps(ensure_ascii=False); indent < 0 means none.
  // Throws ChatTemplateError for values JSON cannot hold.
  std::string toJson(int indent = -1, bool sortKeys = false) const;
  // Python equality (1 == 1.0 == True).
  bool equals(const Value& other, int depth = 0) const;
  // How deeply lists and dictionaries nest, counted up to `limit` + 1.
  int nesting(int limit) const;
  // True when `dict` is this value or inside it (up to kMaxNesting levels).
  bool refersTo(const Dict* dict, int depth = 0) const;

  static constexpr int kMaxNesting = 128;

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

}  // namespace sorvan::jinja
