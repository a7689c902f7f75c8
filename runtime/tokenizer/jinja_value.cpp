/*
 * Implements the value type that templates work on: JSON text becomes a tree of values, which can
 * be tested for truth, compared, printed in Python style or written back as JSON. Printing and
 * JSON output share one float formatter but escape strings by different rules. The recursive walks
 * carry a depth or a remaining limit; most throw when it is exceeded, while the two structural
 * queries return a fixed answer instead. Dictionaries are plain vectors searched from the front,
 * which keeps insertion order and makes each lookup linear.
 */
#include "runtime/tokenizer/jinja_value.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "runtime/tokenizer/tokenizer_errors.h"

namespace sorvan::jinja {
namespace {

// Python's repr of a float: shortest round-trip digits, scientific notation
// when the exponent is below -4 or at least 16.
std::string pythonFloat(double d) {
  // NaN and infinities must leave first: to_chars writes them without an exponent, so the stoi
  // below would throw.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  // Dropping the point leaves bare digits that each layout below can split anew: 1234.5 arrives as
  // 1.2345e+03 and gives digits 12345 with exponent 3.
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // At least two exponent digits, as Python prints them: 1e-05 and 1e+16.
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  // 0.00015 has exponent -4 and digits 15, so three zeros go between the point and the digits.
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  const auto intDigits = static_cast<std::size_t>(exponent) + 1;
  // Whole numbers are padded with zeros and keep a trailing .0 so they still read as floats: 100.0
  // has the single digit 1 and needs three integer digits.
  if (digits.size() <= intDigits) return out + digits + std::string(intDigits - digits.size(), '0') + ".0";
  return out + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

std::string pythonStringRepr(const std::string& s) {
  // Double quotes are chosen only when the text holds an apostrophe and no double quote; otherwise
  // single quotes are used and apostrophes inside are escaped.
  const bool useDouble = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char quote = useDouble ? '"' : '\'';
  std::string out(1, quote);
  // Unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and fall into the
  // control-character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == quote) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + quote;
}

void jsonString(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void toJsonInto(std::string& out, const Value& v, int indent, bool sortKeys, int depth) {
  if (depth > 512) throw ChatTemplateError("a value is nested too deeply to write as JSON");
  // An indent of 0 still breaks lines; only a negative one keeps everything on one line.
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * level, ' ');
  };
  // When items go on separate lines the comma ends its line, so the space after it is dropped.
  const char* itemSep = indent < 0 ? ", " : ",";
  if (v.isUndefined() || v.isNone()) out += "null";
  else if (v.isBool()) out += v.asBool() ? "true" : "false";
  else if (v.isInt()) out += std::to_string(v.asInt());
  else if (v.isFloat()) {
    const double d = v.asDouble();
    out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : pythonFloat(d);
  } else if (v.isString()) jsonString(out, v.asText().text());
  else if (v.isList()) {
    const auto& list = v.asList();
    // Returning early keeps an empty list as [] even with indentation.
    if (list.empty()) { out += "[]"; return; }
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += itemSep;
      newline(depth + 1);
      toJsonInto(out, list[i], indent, sortKeys, depth + 1);
    }
    newline(depth);
    out += ']';
  } else if (v.isDict()) {
    // A copy, since sorting the shared dictionary in place would change its order for everyone
    // holding it.
    auto items = v.asDict()->items;
    if (items.empty()) { out += "{}"; return; }
    if (sortKeys) std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += itemSep;
      newline(depth + 1);
      jsonString(out, items[i].first);
      out += ": ";
      toJsonInto(out, items[i].second, indent, sortKeys, depth + 1);
    }
    newline(depth);
    out += '}';
  } else {
    throw ChatTemplateError("a function cannot be written as JSON");
  }
}

// The limit is higher than kMaxNesting, so an input accepted here can still be too deep for repr
// or equals.
Value fromElement(const simdjson::dom::element& e, int depth) {
  if (depth > 256) throw ChatTemplateError("the template input is nested too deeply");
  using T = simdjson::dom::element_type;
  // The unchecked reads below are valid because each case has already established the element's
  // type.
  switch (e.type()) {
    case T::NULL_VALUE: return Value(None{});
    case T::BOOL: return Value(bool(e.get_bool().value_unsafe()));
    case T::INT64: return Value(e.get_int64().value_unsafe());
    // Integers beyond the signed 64-bit range become floats and lose precision:
    // 18446744073709551615 prints as 1.8446744073709552e+19.
    case T::UINT64: return Value(double(e.get_uint64().value_unsafe()));
    case T::DOUBLE: return Value(e.get_double().value_unsafe());
    case T::STRING: return Value::text(e.get_string().value_unsafe());
    case T::ARRAY: {
      List list;
      simdjson::dom::array array;
      if (e.get(array) != simdjson::SUCCESS) break;
      for (simdjson::dom::element item : array) list.push_back(fromElement(item, depth + 1));
      return Value(std::move(list));
    }
    case T::OBJECT: {
      auto d = std::make_shared<Dict>();
      simdjson::dom::object object;
      if (e.get(object) != simdjson::SUCCESS) break;
      // A repeated key overwrites the earlier value but keeps its first position: a=1, b=2, a=3
      // ends as a=3, b=2.
      for (auto field : object) d->set(std::string(field.key), fromElement(field.value, depth + 1));
      return Value(std::move(d));
    }
  }
  return Value();
}

}  // namespace

// The pointer refers into the vector, so a later set that appends an entry may invalidate it.
const Value* Dict::find(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

void Dict::set(std::string key, Value value) {
  for (auto& [k, v] : items)
    if (k == key) {
      v = std::move(value);
      return;
    }
  items.emplace_back(std::move(key), std::move(value));
}

// A positional argument wins over a named one for the same parameter; null leaves the default to
// the caller.
const Value* CallArgs::get(std::size_t index, std::string_view name) const {
  if (index < positional.size()) return &positional[index];
  for (const auto& [k, v] : named)
    if (k == name) return &v;
  return nullptr;
}

Value Value::fromJson(std::string_view json) {
  simdjson::dom::parser parser;
  // simdjson reads a little past the end of its input, hence the padded copy. The parser owns the
  // parsed tree, so conversion has to finish before this function returns.
  const simdjson::padded_string padded(json);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) throw ChatTemplateError("the template input is not valid JSON");
  return fromElement(root, 0);
}

bool Value::truthy() const {
  // A namespace counts as true even when empty, as do callables. NaN is true as well, since it
  // differs from 0.
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>) return false;
        else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) return x != 0;
        else if constexpr (std::is_same_v<T, TaggedText>) return !x.empty();
        else if constexpr (std::is_same_v<T, std::shared_ptr<const List>>) return !x->empty();
        else if constexpr (std::is_same_v<T, std::shared_ptr<Dict>>) return x->isNamespace || !x->items.empty();
        else return true;
      },
      v_);
}

// Only a top-level text prints bare; inside a container it goes through repr and gains quotes, so
// a prints as a but a list of it as ['a'].
std::string Value::str() const {
  if (isUndefined()) return "";
  if (isString()) return asText().text();
  return repr();
}

std::string Value::repr(int depth) const {
  if (depth > kMaxNesting) throw ChatTemplateError("a value is nested too deeply to print");
  // An undefined item leaves a gap in a printed list: undefined followed by 1 gives [, 1].
  if (isUndefined()) return "";
  if (isNone()) return "None";
  if (isBool()) return asBool() ? "True" : "False";
  if (isInt()) return std::to_string(asInt());
  if (isFloat()) return pythonFloat(asDouble());
  if (isString()) return pythonStringRepr(asText().text());
  if (isList()) {
    std::string out = "[";
    const auto& list = asList();
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i].repr(depth + 1);
    return out + "]";
  }
  if (isDict()) {
    const auto& d = *asDict();
    std::string out = d.isNamespace ? "<Namespace {" : "{";
    for (std::size_t i = 0; i < d.items.size(); ++i)
      out += (i ? ", " : "") + pythonStringRepr(d.items[i].first) + ": " + d.items[i].second.repr(depth + 1);
    return out + (d.isNamespace ? "}>" : "}");
  }
  return "<function " + asCallable().name + ">";
}

TaggedText Value::tagged() const {
  if (isString()) return asText();
  // A container's printed form is content as a whole, even if texts inside it came from the
  // template.
  return TaggedText(str(), TextOrigin::Content);
}

std::string Value::toJson(int indent, bool sortKeys) const {
  std::string out;
  toJsonInto(out, *this, indent, sortKeys, 0);
  return out;
}

// Scalars count 0, an empty list 1, and [[1]] counts 2 given enough limit. Stopping when the limit
// runs out also ends the walk on a dictionary that contains itself.
int Value::nesting(int limit) const {
  if (limit < 0) return 1;
  int deepest = 0;
  if (isList())
    for (const auto& v : asList()) deepest = std::max(deepest, v.nesting(limit - 1));
  else if (isDict())
    for (const auto& [k, v] : asDict()->items) deepest = std::max(deepest, v.nesting(limit - 1));
  else
    return 0;
  return deepest + 1;
}

bool Value::refersTo(const Dict* dict, int depth) const {
  if (depth > kMaxNesting) return true;  // too deep to tell: treat as a cycle
  if (isList())
    return std::any_of(asList().begin(), asList().end(), [&](const Value& v) { return v.refersTo(dict, depth + 1); });
  if (!isDict()) return false;
  // Compares addresses, not contents: an equal but separate dictionary is no match.
  if (asDict().get() == dict) return true;
  return std::any_of(asDict()->items.begin(), asDict()->items.end(),
                     [&](const auto& item) { return item.second.refersTo(dict, depth + 1); });
}

bool Value::equals(const Value& other, int depth) const {
  if (depth > kMaxNesting) throw ChatTemplateError("values are nested too deeply to compare");
  if ((isNumber() || isBool()) && (other.isNumber() || other.isBool())) {
    // Integers and booleans compare as 64-bit integers, because as doubles 9007199254740992 and
    // 9007199254740993 would be equal.
    if ((isInt() || isBool()) && (other.isInt() || other.isBool()))
      return (isBool() ? std::int64_t(asBool()) : asInt()) == (other.isBool() ? std::int64_t(other.asBool()) : other.asInt());
    return asDouble() == other.asDouble();
  }
  // Only the characters count; texts of different origin can be equal.
  if (isString() && other.isString()) return asText().text() == other.asText().text();
  if (isList() && other.isList()) {
    const auto& a = asList();
    const auto& b = other.asList();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!a[i].equals(b[i], depth + 1)) return false;
    return true;
  }
  if (isDict() && other.isDict()) {
    const auto& a = *asDict();
    const auto& b = *other.asDict();
    if (a.items.size() != b.items.size()) return false;
    // Order does not matter. With equal sizes and unique keys, as set keeps them, checking one
    // direction is enough.
    for (const auto& [k, v] : a.items) {
      const Value* w = b.find(k);
      if (!w || !v.equals(*w, depth + 1)) return false;
    }
    return true;
  }
  if (isNone() && other.isNone()) return true;
  if (isUndefined() && other.isUndefined()) return true;
  // Callables are equal only when they are the same object; the name plays no part.
  if (isCallable() && other.isCallable()) return &asCallable() == &other.asCallable();
  // Values of different kinds end up here, so none does not equal undefined, nor the text 1 the
  // number 1.
  return false;
}

}  // namespace sorvan::jinja
