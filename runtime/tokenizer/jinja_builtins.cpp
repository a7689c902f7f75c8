// Operators, filters, tests, methods and global functions of the renderer,
// following Python and Jinja semantics as chat templates rely on them.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

#include "core/text.h"
#include "runtime/tokenizer/jinja_interpreter.h"

namespace sorvan::jinja {
namespace {

// Byte offsets of each code point of `s`, plus the end.
std::vector<std::size_t> codePointOffsets(const std::string& s) {
  // A byte of the form 10xxxxxx continues a UTF-8 sequence and starts no code point. For "é"
  // followed by "a" (bytes C3 A9 61) the result is 0, 2, 3. Because the end is included, size() -
  // 1 is the number of code points, and an empty text gives just {0}.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) offsets.push_back(i);
  offsets.push_back(s.size());
  return offsets;
}

// Python's str.isspace also accepts the separator controls 0x1C to 0x1F, so they are added to the
// pattern white space.
bool isPythonSpace(char32_t c) { return text::isPatternWhitespace(c) || (c >= 0x1C && c <= 0x1F); }

// Python str.strip/lstrip/rstrip; `chars` absent means white space.
TaggedText strip(const TaggedText& t, const std::optional<std::string>& chars, bool left, bool right) {
  const std::string& s = t.text();
  std::vector<char32_t> set;
  // The argument is a set of code points, not a prefix or suffix: stripping "xy" from "xyabcyx"
  // leaves "abc".
  if (chars) {
    for (std::size_t p = 0; p < chars->size();) set.push_back(text::nextCodePoint(*chars, p));
  }
  auto stripped = [&](char32_t c) { return chars ? std::find(set.begin(), set.end(), c) != set.end() : isPythonSpace(c); };
  const auto offsets = codePointOffsets(s);
  // Both loops keep first <= last. If everything is stripped on the left, the two meet, the right
  // loop does nothing and the cut below is empty.
  std::size_t first = 0, last = offsets.size() - 1;  // code point indices [first, last)
  if (left)
    while (first < last) {
      // nextCodePoint advances the position it is given, so it works on a copy of the offset.
      std::size_t p = offsets[first];
      if (!stripped(text::nextCodePoint(s, p))) break;
      ++first;
    }
  if (right)
    while (last > first) {
      std::size_t p = offsets[last - 1];
      if (!stripped(text::nextCodePoint(s, p))) break;
      --last;
    }
  // The cut is taken from t and not from s, because s is the bare text without its origins.
  return t.substr(offsets[first], offsets[last] - offsets[first]);
}

// The mapped string is new and has no positions that lead back to t, so it gets a single origin.
// One piece of content makes the whole result content; the other way round, message text could
// pass as template text and produce control tokens.
TaggedText caseMapped(const TaggedText& t, std::string mapped) {
  return TaggedText(mapped, t.hasContent() ? TextOrigin::Content : TextOrigin::Template);
}

// The split falls after the first code point, not the first byte, so a multi-byte initial stays
// whole. The rest is lowered too: "hELLO wORLD" becomes "Hello world".
std::string capitalized(const std::string& s) {
  if (s.empty()) return s;
  std::size_t p = 0;
  text::nextCodePoint(s, p);
  return text::uppercased(s.substr(0, p)) + text::lowercased(s.substr(p));
}

std::string titled(const std::string& s) {
  std::string out;
  bool startOfWord = true;
  for (std::size_t p = 0; p < s.size();) {
    const std::size_t begin = p;
    const char32_t c = text::nextCodePoint(s, p);
    const std::string ch = s.substr(begin, p - begin);
    // A character counts as a letter when its upper and lower forms differ. Anything else, digits
    // and apostrophes included, ends the word, so "it's 3rd" becomes "It'S 3Rd" as Python's
    // title() gives.
    const bool letter = !isPythonSpace(c) && text::uppercased(ch) != text::lowercased(ch);
    out += letter ? (startOfWord ? text::uppercased(ch) : text::lowercased(ch)) : ch;
    startOfWord = !letter;
  }
  return out;
}

// Python str.split(sep) / str.split() with an optional maximum.
List split(Interpreter& in, const TaggedText& t, const Value* sep, std::int64_t maxSplit) {
  List out;
  const std::string& s = t.text();
  // Without a separator, runs of white space divide the text and no empty pieces arise. With one,
  // each occurrence divides, so "a,,b" split at "," gives "a", "" and "b".
  if (!sep || sep->isNone()) {
    const auto offsets = codePointOffsets(s);
    std::size_t i = 0;
    const std::size_t n = offsets.size() - 1;
    auto spaceAt = [&](std::size_t k) {
      std::size_t p = offsets[k];
      return isPythonSpace(text::nextCodePoint(s, p));
    };
    while (true) {
      while (i < n && spaceAt(i)) ++i;
      if (i >= n) break;
      if (maxSplit >= 0 && static_cast<std::int64_t>(out.size()) == maxSplit) {
        std::size_t end = n;
        while (end > i && spaceAt(end - 1)) --end;
        out.push_back(Value(t.substr(offsets[i], offsets[end] - offsets[i])));
        break;
      }
      std::size_t j = i;
      while (j < n && !spaceAt(j)) ++j;
      out.push_back(Value(t.substr(offsets[i], offsets[j] - offsets[i])));
      i = j;
    }
    return out;
  }
  if (!sep->isString()) in.fail("split needs a text separator");
  const std::string& d = sep->asText().text();
  // An empty separator would match at pos every time without moving it forward, and Python rejects
  // it as well.
  if (d.empty()) in.fail("split was given an empty separator");
  std::size_t pos = 0;
  // The limit is tested before searching, so a maximum of 0 returns the whole text as one piece.
  // With a maximum of 1, "a,b,c" gives "a" and "b,c".
  for (std::size_t hit; (maxSplit < 0 || static_cast<std::int64_t>(out.size()) < maxSplit) &&
                        (hit = s.find(d, pos)) != std::string::npos;
       pos = hit + d.size()) {
    out.push_back(Value(t.substr(pos, hit - pos)));
    in.countIteration();
  }
  // The remainder is added even when it is empty, so a text ending in the separator yields a final
  // empty piece, and the result has at least one item.
  out.push_back(Value(t.substr(pos)));
  return out;
}

// A negative count means no limit. The output is checked as it grows, because a short text with
// many hits and a long replacement can expand far beyond its input.
TaggedText replaced(Interpreter& in, const TaggedText& t, const std::string& from, const TaggedText& to, std::int64_t count) {
  TaggedText out;
  std::size_t pos = 0;
  std::int64_t done = 0;
  if (from.empty()) {
    // Python inserts the replacement around every code point.
    const auto offsets = codePointOffsets(t.text());
    // The index runs over every offset including the end, which puts a replacement after the last
    // code point too: "ab" with "-" becomes "-a-b-". The final round adds only the replacement, as
    // no code point follows it.
    for (std::size_t k = 0; k + 1 < offsets.size() + 1; ++k) {
      // When the count is used up, the rest is copied unchanged: "ab" with "-" and a count of 1
      // gives "-ab".
      if (count >= 0 && done >= count) {
        out.append(t.substr(offsets[std::min(k, offsets.size() - 1)]));
        return out;
      }
      out.append(to);
      ++done;
      if (k + 1 < offsets.size()) out.append(t.substr(offsets[k], offsets[k + 1] - offsets[k]));
      in.checkSize(out.size());
    }
    return out;
  }
  // The search goes through the original text and resumes behind each hit, so hits do not overlap
  // and inserted text is not searched again. Replacing "aa" by "b" in "aaa" gives "ba".
  for (std::size_t hit; (count < 0 || done < count) && (hit = t.text().find(from, pos)) != std::string::npos;
       pos = hit + from.size(), ++done) {
    out.append(t.substr(pos, hit - pos));
    out.append(to);
    in.checkSize(out.size());
  }
  out.append(t.substr(pos));
  return out;
}

// Booleans count as 0 and 1, as in Python, while floats are refused even when whole, such as 2.0.
// There is no return after fail, so this function and others here depend on fail not returning.
std::int64_t toInt(Interpreter& in, const Value& v, const char* what) {
  if (v.isInt()) return v.asInt();
  if (v.isBool()) return v.asBool();
  in.fail(std::string(what) + " needs a whole number");
}

// The result refers to the text inside the argument, so the Value must outlive its use. The what
// string names the filter or method in the error message.
const std::string& textArg(Interpreter& in, const Value* v, const char* what) {
  if (!v || !v->isString()) in.fail(std::string(what) + " needs a text argument");
  return v->asText().text();
}

// Python's slice index adjustment; returns the selected indices.
std::vector<std::size_t> sliceIndices(Interpreter& in, std::size_t length, const Value& startV, const Value& stopV,
                                      const Value& stepV) {
  const auto len = static_cast<std::int64_t>(length);
  const std::int64_t step = stepV.isNone() ? 1 : toInt(in, stepV, "a slice");
  if (step == 0) in.fail("a slice step is zero");
  // A negative bound counts from the end, and the result is then clamped. The clamp depends on
  // direction: a backward slice may rest at -1, just before the first item, or at len - 1, while a
  // forward one uses 0 and len.
  auto adjust = [&](const Value& v, std::int64_t dflt) {
    if (v.isNone()) return dflt;
    std::int64_t x = toInt(in, v, "a slice");
    if (x < 0) {
      x += len;
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= len) {
      x = step < 0 ? len - 1 : len;
    }
    return x;
  };
  const std::int64_t start = adjust(startV, step < 0 ? len - 1 : 0);
  // The default -1 means "before the first item" and must bypass the shift for negative bounds,
  // which would turn it into len - 1. With length 5, [::-1] runs from 4 down to 0, and [-3:] runs
  // from 2 to 4.
  const std::int64_t stop = adjust(stopV, step < 0 ? -1 : len);
  std::vector<std::size_t> out;
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(static_cast<std::size_t>(i));
  return out;
}

// The three bounds are read without a check on their number, so the caller must pass start, stop
// and step, with none for an omitted one. Text is sliced by code points, each copied together with
// its origin.
Value sliceOf(Interpreter& in, const Value& v, CallArgs& args) {
  if (v.isString()) {
    const auto offsets = codePointOffsets(v.asText().text());
    TaggedText out;
    for (std::size_t i : sliceIndices(in, offsets.size() - 1, args.positional[0], args.positional[1], args.positional[2]))
      out.append(v.asText().substr(offsets[i], offsets[i + 1] - offsets[i]));
    return Value(std::move(out));
  }
  if (v.isList()) {
    List out;
    const auto& list = v.asList();
    for (std::size_t i : sliceIndices(in, list.size(), args.positional[0], args.positional[1], args.positional[2]))
      out.push_back(list[i]);
    return Value(std::move(out));
  }
  if (v.isUndefined()) in.fail("the template slices an undefined value");
  in.fail("the template slices a value that is neither text nor a list");
}

// This is the one ordering behind the comparison operators, the tests and the sort filters.
// Numbers and booleans compare with each other; text compares by bytes, which for UTF-8 equals
// code point order; other mixtures of kinds fail.
bool lessThan(Interpreter& in, const Value& a, const Value& b) {
  if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) return a.asDouble() < b.asDouble();
  if (a.isString() && b.isString()) return a.asText().text() < b.asText().text();
  if (a.isList() && b.isList()) {
    const auto& x = a.asList();
    const auto& y = b.asList();
    // The first pair that differs decides. Both directions have to be asked, since "not less" may
    // still mean equal. If the shared part is equal the shorter list comes first, so [1, 2] is
    // less than [1, 2, 0].
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (lessThan(in, x[i], y[i])) return true;
      if (lessThan(in, y[i], x[i])) return false;
    }
    return x.size() < y.size();
  }
  in.fail("the template compares values that cannot be ordered");
}

// The lowered text serves only for comparison and never reaches the output; the sort filters
// return the items as they were.
Value sortKey(const Value& v, bool caseSensitive) {
  if (!caseSensitive && v.isString()) return Value(TaggedText(text::lowercased(v.asText().text()), TextOrigin::Content));
  return v;
}

Value pair(const std::string& key, const Value& value) {
  // The key is marked as content because it may come from message or tool data, which must not
  // yield control tokens.
  return Value(List{Value::text(key, TextOrigin::Content), value});
}

bool boolArg(const CallArgs& args, std::size_t index, std::string_view name, bool fallback) {
  const Value* v = args.get(index, name);
  // The fallback applies only when the argument is missing. One that is given is judged by its
  // truth value, so an explicit none counts as false.
  return v ? v->truthy() : fallback;
}

// Follows a dotted path one part at a time. In "calls.0.name" the digits become an index through
// getItem, and the other parts are looked up as attributes.
Value attributeOf(Interpreter& in, const Value& item, const std::string& path) {
  Value v = item;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t dot = path.find('.', pos);
    const std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Stopping here returns undefined for a gap in the middle of the path. Going on would make
    // getItem or getAttr fail, and map could then not put its default in place.
    if (v.isUndefined()) return v;
    const bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit);
    v = numeric ? getItem(in, v, Value(std::int64_t(std::stoll(part)))) : getAttr(in, v, part);
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return v;
}

Value filterDictsort(Interpreter& in, const Value& v, CallArgs& args) {
  if (!v.isDict()) in.fail("dictsort needs a dictionary");
  const bool caseSensitive = boolArg(args, 0, "case_sensitive", false);
  const Value* byV = args.get(1, "by");
  const bool byValue = byV && byV->isString() && byV->asText().text() == "value";
  if (byV && !byValue && !(byV->isString() && byV->asText().text() == "key")) in.fail("dictsort sorts by key or value");
  const bool reverse = boolArg(args, 2, "reverse", false);
  // The items are copied, so sorting leaves the template's own dictionary in its original order.
  auto items = v.asDict()->items;
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    const Value ka = byValue ? sortKey(a.second, caseSensitive) : sortKey(Value::text(a.first), caseSensitive);
    const Value kb = byValue ? sortKey(b.second, caseSensitive) : sortKey(Value::text(b.first), caseSensitive);
    // Reversing swaps the operands instead of turning the sorted list round. Entries with equal
    // keys therefore keep their original order in both directions.
    return reverse ? lessThan(in, kb, ka) : lessThan(in, ka, kb);
  });
  List out;
  for (const auto& [k, val] : items) out.push_back(pair(k, val));
  return Value(std::move(out));
}

Value filterSort(Interpreter& in, const Value& v, CallArgs& args) {
  auto items = iterate(in, v);
  const bool reverse = boolArg(args, 0, "reverse", false);
  const bool caseSensitive = boolArg(args, 1, "case_sensitive", false);
  const Value* attribute = args.get(2, "attribute");
  // The key is worked out anew for each comparison, and it reads either the item itself or the
  // attribute path. Items that give keys of different kinds make lessThan fail.
  auto key = [&](const Value& x) {
    return sortKey(attribute && attribute->isString() ? attributeOf(in, x, attribute->asText().text()) : x, caseSensitive);
  };
  std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
    return reverse ? lessThan(in, key(b), key(a)) : lessThan(in, key(a), key(b));
  });
  return Value(List(items.begin(), items.end()));
}

Value filterMap(Interpreter& in, const Value& v, CallArgs& args) {
  List out;
  // The index 99 lies beyond the positional arguments of an ordinary call, so attribute and
  // default are in effect found by name only. A positional argument is taken as a filter name
  // instead.
  if (const Value* attribute = args.get(99, "attribute")) {
    const Value* dflt = args.get(99, "default");
    for (const auto& item : iterate(in, v)) {
      Value x = attributeOf(in, item, textArg(in, attribute, "map"));
      // The default stands in for undefined values only; an attribute that is present but none is
      // kept.
      out.push_back(x.isUndefined() && dflt ? *dflt : x);
    }
    return Value(std::move(out));
  }
  if (args.positional.empty()) in.fail("map needs a filter name or an attribute");
  const std::string name = textArg(in, &args.positional[0], "map");
  // The first positional argument names the filter and the remaining ones belong to it:
  // map("replace", "a", "b") calls replace with "a" and "b" on each item.
  CallArgs rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.named = args.named;
  for (const auto& item : iterate(in, v)) {
    // applyFilter takes its arguments by mutable reference, so each item gets a fresh copy.
    CallArgs copy = rest;
    out.push_back(applyFilter(in, name, item, copy));
  }
  return Value(std::move(out));
}

// Serves select, reject, selectattr and rejectattr. The reject forms differ only in keep being
// false, which inverts the decision for each item.
Value filterSelect(Interpreter& in, const Value& v, CallArgs& args, bool keep, bool byAttribute) {
  List out;
  // This index walks the positional arguments. For selectattr("role", "equalto", "user") it takes
  // "role" as the attribute, then "equalto" as the test, and leaves "user" as the test's argument.
  std::size_t next = 0;
  std::string attribute;
  if (byAttribute) attribute = textArg(in, args.get(next++, "attribute"), "selectattr");
  const Value* testName = next < args.positional.size() ? &args.positional[next++] : nullptr;
  CallArgs testArgs;
  // The bound is needed when the attribute was given by name: next is then 1 although there may be
  // no positional argument, and begin() + 1 would lie past the end.
  testArgs.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(std::min(next, args.positional.size())),
                             args.positional.end());
  for (const auto& item : iterate(in, v)) {
    const Value x = byAttribute ? attributeOf(in, item, attribute) : item;
    CallArgs copy = testArgs;
    // Without a test name the truth value decides, so selectattr("tools") keeps the items whose
    // tools are neither missing nor empty.
    const bool pass = testName ? applyTest(in, textArg(in, testName, "select"), x, copy) : x.truthy();
    // The item itself is kept, not the attribute that was tested.
    if (pass == keep) out.push_back(item);
  }
  return Value(std::move(out));
}

Value filterJoin(Interpreter& in, const Value& v, CallArgs& args) {
  const Value* sepV = args.get(0, "d");
  // Separator and items are joined as tagged text, so template separators stay template text while
  // message text between them stays content.
  const TaggedText sep = sepV ? sepV->tagged() : TaggedText();
  const Value* attribute = args.get(1, "attribute");
  TaggedText out;
  bool first = true;
  for (const auto& item : iterate(in, v)) {
    if (!first) out.append(sep);
    first = false;
    out.append((attribute ? attributeOf(in, item, textArg(in, attribute, "join")) : item).tagged());
    in.checkSize(out.size());
  }
  return Value(std::move(out));
}

Value filterToJson(Interpreter& in, const Value& v, CallArgs& args) {
  // A named indent wins over a positional one. The fallback is separate because index 99 finds
  // named arguments only.
  const Value* indentV = args.get(99, "indent");
  if (!indentV && !args.positional.empty()) indentV = &args.positional[0];
  // A value of -1 tells toJson that no indent was asked for, which is different from an indent of
  // 0. The clamp keeps the indentation from multiplying the size of the output.
  const int indent = indentV && !indentV->isNone() ? static_cast<int>(std::clamp<std::int64_t>(toInt(in, *indentV, "tojson"), 0, 64)) : -1;
  const std::string json = v.toJson(indent, boolArg(args, 99, "sort_keys", false));
  in.checkSize(json.size());
  // The whole JSON text is content, so a control-token string inside a tool description is encoded
  // as plain characters.
  return Value::text(json, TextOrigin::Content);
}

}  // namespace

// --- Shared operations ---------------------------------------------------------------

std::vector<Value> iterate(Interpreter& in, const Value& v) {
  // A list is returned as a copy, so callers can sort or reverse it without touching the
  // template's value. Undefined gives no items, whereas none falls through to the failure at the
  // end.
  if (v.isList()) return v.asList();
  if (v.isUndefined()) return {};
  std::vector<Value> out;
  if (v.isDict()) {
    // As in Python, looping over a dictionary gives its keys, in stored order.
    for (const auto& [k, val] : v.asDict()->items) out.push_back(Value::text(k, TextOrigin::Content));
    return out;
  }
  if (v.isString()) {
    const auto offsets = codePointOffsets(v.asText().text());
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
      out.push_back(Value(v.asText().substr(offsets[i], offsets[i + 1] - offsets[i])));
    return out;
  }
  in.fail("the template loops over a value that cannot be iterated");
}

// Text length is in code points, not bytes, so "é" has length 1. This matches the positions used
// by slices and by find.
std::size_t lengthOf(Interpreter& in, const Value& v) {
  if (v.isString()) return codePointOffsets(v.asText().text()).size() - 1;
  if (v.isList()) return v.asList().size();
  if (v.isDict()) return v.asDict()->items.size();
  if (v.isUndefined()) return 0;
  in.fail("the template takes the length of a value that has none");
}

Value getItem(Interpreter& in, const Value& object, const Value& key) {
  // Reading from an undefined value fails, but a missing key only gives undefined. For a
  // dictionary m, m["a"] may thus be absent and tested, while m["a"]["b"] fails if "a" is absent.
  if (object.isUndefined()) in.fail("the template reads an item of an undefined value");
  if (object.isDict() && key.isString()) {
    const Value* v = object.asDict()->find(key.asText().text());
    return v ? *v : Value();
  }
  if ((object.isList() || object.isString()) && (key.isInt() || key.isBool())) {
    const std::int64_t n = static_cast<std::int64_t>(lengthOf(in, object));
    std::int64_t i = key.isInt() ? key.asInt() : key.asBool();
    // Negative indices count from the end once. With 3 items, -1 becomes 2, while -4 becomes -1
    // and yields undefined, as does 3.
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Value();
    if (object.isList()) return object.asList()[static_cast<std::size_t>(i)];
    const auto offsets = codePointOffsets(object.asText().text());
    return Value(object.asText().substr(offsets[i], offsets[i + 1] - offsets[i]));
  }
  if (object.isDict() && key.isUndefined()) return Value();
  return Value();
}

Value getAttr(Interpreter& in, const Value& object, const std::string& name) {
  if (object.isUndefined()) in.fail("the template reads \"" + name + "\" of an undefined value");
  // Only dictionaries, namespaces included, have attributes here. Other kinds give undefined, and
  // their methods are reached through callMethod.
  if (object.isDict()) {
    const Value* v = object.asDict()->find(name);
    return v ? *v : Value();
  }
  return Value();
}

bool contains(Interpreter& in, const Value& container, const Value& item) {
  if (container.isString()) {
    if (!item.isString()) in.fail("\"in\" on text needs a text on its left");
    // Empty text is found in any text, since find then returns 0.
    return container.asText().text().find(item.asText().text()) != std::string::npos;
  }
  if (container.isList()) {
    for (const auto& x : container.asList())
      if (x.equals(item)) return true;
    return false;
  }
  // Only the keys are searched. Keys are text, so an item of another kind is simply not found.
  if (container.isDict()) return item.isString() && container.asDict()->find(item.asText().text()) != nullptr;
  if (container.isUndefined()) return false;
  in.fail("\"in\" is applied to a value that is not a container");
}

// --- Operators -------------------------------------------------------------------------

Value Interpreter::evalBinary(const Expr& e) {
  using Op = Expr::Op;
  // "and" and "or" give back one of their operands, not a boolean, so x or "none" yields the text
  // when x is empty. They are handled before both sides are evaluated, so the right side cannot
  // fail when the left one decides.
  if (e.op == Op::And) {
    Value l = eval(*e.children[0]);
    return l.truthy() ? eval(*e.children[1]) : l;
  }
  if (e.op == Op::Or) {
    Value l = eval(*e.children[0]);
    return l.truthy() ? l : eval(*e.children[1]);
  }
  const Value l = eval(*e.children[0]);
  const Value r = eval(*e.children[1]);
  const bool numbers = (l.isNumber() || l.isBool()) && (r.isNumber() || r.isBool());
  // Booleans take part in arithmetic as 0 and 1, so true + 1 is 2. The result stays a whole number
  // only when neither side is a float.
  const bool ints = numbers && !l.isFloat() && !r.isFloat();
  auto li = [&] { return l.isBool() ? std::int64_t(l.asBool()) : l.asInt(); };
  auto ri = [&] { return r.isBool() ? std::int64_t(r.asBool()) : r.asInt(); };
  std::int64_t result = 0;
  switch (e.op) {
    case Op::Eq: return Value(l.equals(r));
    case Op::Ne: return Value(!l.equals(r));
    // All four orderings come from lessThan, by swapping the operands, negating the result or
    // both. Values that cannot be ordered therefore fail for each of them.
    case Op::Lt: return Value(lessThan(*this, l, r));
    case Op::Gt: return Value(lessThan(*this, r, l));
    case Op::Le: return Value(!lessThan(*this, r, l));
    case Op::Ge: return Value(!lessThan(*this, l, r));
    case Op::In: return Value(contains(*this, r, l));
    case Op::NotIn: return Value(!contains(*this, r, l));
    // Unlike "+", this operator turns both sides into text first, so 1 ~ "a" gives "1a". The size
    // is checked before the append, and each side keeps its origins.
    case Op::Concat: {
      TaggedText t = l.tagged();
      checkSize(t.size() + r.tagged().size());
      t.append(r.tagged());
      return Value(std::move(t));
    }
    case Op::Add:
      if (ints) {
        // Python's integers grow without limit, but these have 64 bits. The builtin reports
        // overflow, so the render fails instead of continuing with a wrapped number.
        if (__builtin_add_overflow(li(), ri(), &result)) fail("a number is too large");
        return Value(result);
      }
      if (numbers) return Value(l.asDouble() + r.asDouble());
      if (l.isString() && r.isString()) {
        checkSize(l.asText().size() + r.asText().size());
        TaggedText t = l.asText();
        t.append(r.asText());
        return Value(std::move(t));
      }
      if (l.isList() && r.isList()) {
        // The left list is copied before the right one is added, so neither operand changes.
        List out = l.asList();
        out.insert(out.end(), r.asList().begin(), r.asList().end());
        checkSize(out.size());
        return Value(std::move(out));
      }
      fail(l.isUndefined() || r.isUndefined() ? "the template adds an undefined value" : "the template adds values of different kinds");
    case Op::Sub:
      if (ints) {
        if (__builtin_sub_overflow(li(), ri(), &result)) fail("a number is too large");
        return Value(result);
      }
      if (numbers) return Value(l.asDouble() - r.asDouble());
      fail("the template subtracts values that are not numbers");
    case Op::Mul:
      if (ints) {
        if (__builtin_mul_overflow(li(), ri(), &result)) fail("a number is too large");
        return Value(result);
      }
      if (numbers) return Value(l.asDouble() * r.asDouble());
      if ((l.isString() && (r.isInt() || r.isBool())) || (r.isString() && (l.isInt() || l.isBool()))) {
        const TaggedText& t = l.isString() ? l.asText() : r.asText();
        // A negative factor gives an empty text, as in Python. The text may stand on either side
        // of the operator.
        const std::int64_t n = std::max<std::int64_t>(0, l.isString() ? ri() : li());
        // The check comes before the loop, since n may be huge. Limiting n to just under max /
        // size keeps the product from overflowing, and the added term puts the sum over the limit
        // whenever n alone exceeds it. For "ab" * 3 the sum is 6.
        if (n > 0 && t.size() > 0) checkSize(static_cast<std::size_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int64_t>::max() / std::int64_t(t.size()) - 1)) * t.size() + (n > std::int64_t(limits_.maxOutputBytes) ? limits_.maxOutputBytes + 1 : 0));
        TaggedText out;
        for (std::int64_t k = 0; k < n; ++k) out.append(t);
        return Value(std::move(out));
      }
      fail("the template multiplies values that cannot be multiplied");
    case Op::Div:
      if (!numbers) fail("the template divides values that are not numbers");
      if (r.asDouble() == 0) fail("the template divides by zero");
      // Division gives a float even for two whole numbers, so 6 / 2 is 3.0; "//" keeps whole
      // numbers whole.
      return Value(l.asDouble() / r.asDouble());
    case Op::FloorDiv:
    case Op::Mod:
      if (!numbers) fail(e.op == Op::Mod ? "text formatting with % is not supported" : "the template divides values that are not numbers");
      if (r.asDouble() == 0) fail("the template divides by zero");
      if (ints) {
        const std::int64_t a = li(), b = ri();
        // The quotient would be one above the largest 64-bit value, and this division is undefined
        // in C++. It has to be caught before a / b is evaluated.
        if (a == std::numeric_limits<std::int64_t>::min() && b == -1) fail("a number is too large");
        std::int64_t q = a / b, m = a % b;
        // C++ rounds the quotient towards zero, Python rounds it down. For -7 and 2, C++ gives -3
        // with remainder -1, and the correction makes it -4 with remainder 1. The remainder thus
        // takes the sign of the divisor.
        if (m != 0 && ((m < 0) != (b < 0))) {
          --q;
          m += b;
        }
        return Value(e.op == Op::Mod ? m : q);
      } else {
        const double a = l.asDouble(), b = r.asDouble();
        // The float case follows the same rule: -7.5 % 2 has the quotient -4 and the remainder
        // 0.5.
        const double q = std::floor(a / b);
        return Value(e.op == Op::Mod ? a - q * b : q);
      }
    case Op::Pow:
      if (!numbers) fail("the template raises a value that is not a number to a power");
      // A whole base with a non-negative whole exponent is multiplied out exactly. A negative
      // exponent goes to std::pow, so 2 ** -1 is 0.5.
      if (ints && ri() >= 0) {
        std::int64_t base = li(), acc = 1;
        for (std::int64_t k = 0; k < ri(); ++k) {
          // With base 2 the product overflows at the 63rd step, so a very large exponent fails
          // quickly instead of looping on.
          if (__builtin_mul_overflow(acc, base, &acc)) fail("a number is too large");
          if (acc == 0 || acc == 1) break;
        }
        return Value(acc);
      }
      return Value(std::pow(l.asDouble(), r.asDouble()));
    default: break;
  }
  fail("an operator is not supported");
}

// --- Filters ------------------------------------------------------------------------------

Value applyFilter(Interpreter& in, const std::string& name, const Value& v, CallArgs& args) {
  // Slicing shares the filter entry point under an internal name.
  if (name == "__slice__") return sliceOf(in, v, args);
  if (name == "length" || name == "count") return Value(static_cast<std::int64_t>(lengthOf(in, v)));
  if (name == "upper" || name == "lower" || name == "capitalize" || name == "title") {
    const TaggedText t = v.tagged();
    const std::string& s = t.text();
    return Value(caseMapped(t, name == "upper" ? text::uppercased(s) : name == "lower" ? text::lowercased(s)
                              : name == "capitalize" ? capitalized(s) : titled(s)));
  }
  if (name == "trim") {
    const Value* chars = args.get(0, "chars");
    // A chars argument that is not text is ignored and white space is stripped. The value is
    // turned into text first, so trim also accepts numbers.
    return Value(strip(v.tagged(), chars && chars->isString() ? std::optional(chars->asText().text()) : std::nullopt, true, true));
  }
  if (name == "default" || name == "d") {
    const bool boolean = boolArg(args, 1, "boolean", false);
    // By default only an undefined value is replaced: none and "" pass through. With the boolean
    // flag set, every false value is replaced too.
    if (v.isUndefined() || (boolean && !v.truthy())) {
      const Value* d = args.get(0, "default_value");
      return d ? *d : Value::text("", TextOrigin::Template);
    }
    return v;
  }
  if (name == "dictsort") return filterDictsort(in, v, args);
  if (name == "sort") return filterSort(in, v, args);
  if (name == "map") return filterMap(in, v, args);
  if (name == "select" || name == "reject") return filterSelect(in, v, args, name == "select", false);
  if (name == "selectattr" || name == "rejectattr") return filterSelect(in, v, args, name == "selectattr", true);
  if (name == "list") return Value(iterate(in, v));
  if (name == "join") return filterJoin(in, v, args);
  if (name == "tojson") return filterToJson(in, v, args);
  if (name == "string") return Value(v.tagged());
  // The renderer writes prompts, not HTML, so the escaping filters return their input unchanged
  // and "<b>" stays "<b>".
  if (name == "safe" || name == "e" || name == "escape" || name == "forceescape") return v;
  if (name == "items") {
    // An undefined value acts as an empty dictionary here, so a loop over missing items runs zero
    // times; none still fails.
    if (v.isUndefined()) return Value(List{});
    if (!v.isDict()) in.fail("items needs a dictionary");
    List out;
    for (const auto& [k, val] : v.asDict()->items) out.push_back(pair(k, val));
    return Value(std::move(out));
  }
  if (name == "first" || name == "last") {
    const auto items = iterate(in, v);
    // An empty input gives undefined instead of an error, so a following default filter can supply
    // a value.
    if (items.empty()) return Value();
    return name == "first" ? items.front() : items.back();
  }
  if (name == "reverse") {
    if (v.isString()) {
      TaggedText out;
      // Text is reversed by code points, because reversing the bytes would break multi-byte
      // characters.
      const auto items = iterate(in, v);
      for (auto it = items.rbegin(); it != items.rend(); ++it) out.append(it->asText());
      return Value(std::move(out));
    }
    auto items = iterate(in, v);
    std::reverse(items.begin(), items.end());
    return Value(List(items.begin(), items.end()));
  }
  if (name == "unique") {
    List out;
    // The first of several equal items is kept and the order is unchanged. Each item is compared
    // with all those kept so far, so the cost grows with the square of the distinct items.
    for (const auto& item : iterate(in, v))
      if (std::none_of(out.begin(), out.end(), [&](const Value& x) { return x.equals(item); })) out.push_back(item);
    return Value(std::move(out));
  }
  if (name == "replace") {
    const std::string& from = textArg(in, args.get(0, "old"), "replace");
    const Value* to = args.get(1, "new");
    if (!to || !to->isString()) in.fail("replace needs a text replacement");
    const Value* count = args.get(2, "count");
    // A count that is missing or none becomes -1, which replaced() reads as no limit.
    return Value(replaced(in, v.tagged(), from, to->asText(), count && !count->isNone() ? toInt(in, *count, "replace") : -1));
  }
  if (name == "int") {
    if (v.isInt()) return v;
    if (v.isBool()) return Value(std::int64_t(v.asBool()));
    // The fraction is cut off towards zero, so -3.9 becomes -3. Converting a float outside the
    // 64-bit range is undefined in C++, so infinities, NaN and anything from 9e18 up go on to the
    // default.
    if (v.isFloat() && std::isfinite(v.asDouble()) && std::fabs(v.asDouble()) < 9e18) return Value(std::int64_t(v.asDouble()));
    if (v.isString()) {
      if (auto n = text::parseInt(text::trimmed(v.asText().text()))) return Value(std::int64_t(*n));
    }
    const Value* d = args.get(0, "default");
    return d ? *d : Value(std::int64_t{0});
  }
  if (name == "float") {
    if (v.isNumber() || v.isBool()) return Value(v.asDouble());
    const Value* d = args.get(0, "default");
    if (v.isString()) {
      try {
        std::size_t used = 0;
        const std::string s = text::trimmed(v.asText().text());
        const double x = std::stod(s, &used);
        // The number must use up the whole trimmed text. In "1.5kg" stod reads only three
        // characters, so the default is returned. Text with no number, or one out of range, makes
        // stod throw and ends in the default as well.
        if (used == s.size()) return Value(x);
      } catch (const std::exception&) {
      }
    }
    return d ? *d : Value(0.0);
  }
  if (name == "abs") {
    if (v.isInt()) {
      // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
      if (v.asInt() == std::numeric_limits<std::int64_t>::min()) in.fail("a number is too large");
      return Value(v.asInt() < 0 ? -v.asInt() : v.asInt());
    }
    if (v.isFloat()) return Value(std::fabs(v.asDouble()));
    in.fail("abs needs a number");
  }
  in.fail("the filter \"" + name + "\" is not supported");
}

// --- Tests ---------------------------------------------------------------------------------

bool applyTest(Interpreter& in, const std::string& name, const Value& v, CallArgs& args) {
  if (name == "defined") return !v.isUndefined();
  if (name == "undefined") return v.isUndefined();
  if (name == "none") return v.isNone();
  if (name == "string") return v.isString();
  // Booleans count as numbers here, as in Python, but the integer test below does not accept them.
  if (name == "number") return v.isNumber() || v.isBool();
  if (name == "integer") return v.isInt();
  if (name == "float") return v.isFloat();
  if (name == "boolean") return v.isBool();
  if (name == "true") return v.isBool() && v.asBool();
  if (name == "false") return v.isBool() && !v.asBool();
  // A namespace is stored as a dictionary, but templates should not see it as one, so its flag is
  // checked here and in the two tests below.
  if (name == "mapping") return v.isDict() && !v.asDict()->isNamespace;
  if (name == "sequence") return v.isString() || v.isList() || (v.isDict() && !v.asDict()->isNamespace);
  if (name == "iterable") return v.isString() || v.isList() || (v.isDict() && !v.asDict()->isNamespace);
  if (name == "callable") return v.isCallable();
  if (name == "odd" || name == "even") {
    const std::int64_t n = toInt(in, v, "odd and even");
    // Comparing with 0 and not with 1 matters for negative numbers: -3 % 2 is -1 in C++.
    return (n % 2 != 0) == (name == "odd");
  }
  if (name == "divisibleby") {
    const Value* d = args.get(0, "num");
    // A missing argument is read as 0, so the check below rejects it together with an explicit
    // zero, before the remainder is taken.
    const std::int64_t by = d ? toInt(in, *d, "divisibleby") : 0;
    if (by == 0) in.fail("divisibleby needs a number other than zero");
    return toInt(in, v, "divisibleby") % by == 0;
  }
  if (name == "lower" || name == "upper") {
    if (!v.isString()) return false;
    const std::string& s = v.asText().text();
    return s == (name == "lower" ? text::lowercased(s) : text::uppercased(s));
  }
  const Value* other = args.get(0, "other");
  if (name == "eq" || name == "equalto" || name == "==") return other && v.equals(*other);
  // Without an operand this test is true, while the other comparison tests are false.
  if (name == "ne" || name == "!=") return !other || !v.equals(*other);
  // Equality alone is not enough: both must also hold the same storage kind, so values of
  // different kinds that compare equal are not the same.
  if (name == "sameas") return other && v.equals(*other) && v.storage().index() == other->storage().index();
  if (name == "in") return other && contains(in, *other, v);
  if (name == "lt" || name == "lessthan" || name == "<") return other && lessThan(in, v, *other);
  if (name == "gt" || name == "greaterthan" || name == ">") return other && lessThan(in, *other, v);
  if (name == "le" || name == "<=") return other && !lessThan(in, *other, v);
  if (name == "ge" || name == ">=") return other && !lessThan(in, v, *other);
  in.fail("the test \"" + name + "\" is not supported");
}

// --- Methods -------------------------------------------------------------------------------

Value callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& args, bool& found) {
  // The flag is set first and cleared only at the end, so each return in between means the method
  // exists. The caller can then tell a method that returned undefined from an unknown name.
  found = true;
  if (object.isString()) {
    const TaggedText& t = object.asText();
    const std::string& s = t.text();
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
      const Value* chars = args.get(0, "chars");
      // Each side is stripped unless the method is the one for the opposite side: lstrip gives
      // left true and right false.
      return Value(strip(t, chars && chars->isString() ? std::optional(chars->asText().text()) : std::nullopt,
                         name != "rstrip", name != "lstrip"));
    }
    if (name == "split") {
      const Value* max = args.get(1, "maxsplit");
      return Value(split(in, t, args.get(0, "sep"), max ? toInt(in, *max, "split") : -1));
    }
    if (name == "startswith" || name == "endswith") {
      const Value* p = args.get(0, "prefix");
      if (!p) in.fail(name + " needs an argument");
      // Python accepts several prefixes, so a list is tried item by item. A single text must be
      // wrapped, because iterate would break it into code points and test each one alone.
      std::vector<Value> options = p->isString() ? std::vector<Value>{*p} : iterate(in, *p);
      for (const auto& o : options) {
        const std::string& x = textArg(in, &o, name.c_str());
        if (name == "startswith" ? s.starts_with(x) : s.ends_with(x)) return Value(true);
      }
      return Value(false);
    }
    if (name == "upper" || name == "lower" || name == "title" || name == "capitalize") {
      CallArgs none;
      return applyFilter(in, name, object, none);
    }
    if (name == "replace") return applyFilter(in, "replace", object, args);
    if (name == "find" || name == "count") {
      const std::string& x = textArg(in, args.get(0, "sub"), name.c_str());
      if (name == "find") {
        const std::size_t hit = s.find(x);
        // The byte position is turned into a code point index by counting the code points before
        // the hit. In "éa", "a" is at byte 2 but at index 1.
        return Value(hit == std::string::npos ? std::int64_t{-1} : std::int64_t(codePointOffsets(s.substr(0, hit)).size() - 1));
      }
      // Empty text occurs around each code point, so "ab" gives 3. It must be answered here,
      // because the loop below would not advance on an empty text.
      if (x.empty()) return Value(std::int64_t(codePointOffsets(s).size()));
      std::int64_t n = 0;
      // Occurrences do not overlap, so "aa" is counted once in "aaa".
      for (std::size_t pos = s.find(x); pos != std::string::npos; pos = s.find(x, pos + x.size())) ++n;
      return Value(n);
    }
    if (name == "join") {
      CallArgs joinArgs;
      joinArgs.positional.push_back(object);
      // The roles are the reverse of the filter's: the object is the separator and the argument
      // holds the items. A missing argument becomes undefined, which joins to an empty text.
      return filterJoin(in, args.positional.empty() ? Value() : args.positional[0], joinArgs);
    }
  } else if (object.isDict() && !object.asDict()->isNamespace) {
    const Dict& d = *object.asDict();
    if (name == "get") {
      const Value* key = args.get(0, "key");
      const Value* dflt = args.get(1, "default");
      const Value* v = key && key->isString() ? d.find(key->asText().text()) : nullptr;
      // A missing key gives none, unlike getItem, which gives undefined. A stored value is
      // returned even if it is none, and the default is not used then.
      return v ? *v : (dflt ? *dflt : Value(None{}));
    }
    if (name == "items") return applyFilter(in, "items", object, args);
    if (name == "keys" || name == "values") {
      List out;
      for (const auto& [k, v] : d.items) out.push_back(name == "keys" ? Value::text(k) : v);
      return Value(std::move(out));
    }
  }
  found = false;
  return Value();
}

// --- Global functions ------------------------------------------------------------------------

namespace {

Value makeFunction(const char* name, std::function<Value(Interpreter&, CallArgs&)> f) {
  auto c = std::make_shared<Callable>();
  c->name = name;
  c->call = std::move(f);
  return Value(std::shared_ptr<const Callable>(std::move(c)));
}

Value rangeFunction(Interpreter& in, CallArgs& args) {
  std::int64_t start = 0, stop = 0, step = 1;
  const auto& p = args.positional;
  if (p.size() == 1) stop = toInt(in, p[0], "range");
  else if (p.size() == 2 || p.size() == 3) {
    start = toInt(in, p[0], "range");
    stop = toInt(in, p[1], "range");
    if (p.size() == 3) step = toInt(in, p[2], "range");
  } else in.fail("range needs one to three numbers");
  // With a step of zero the loop below would never reach its end.
  if (step == 0) in.fail("range was given a step of zero");
  List out;
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    // Each number is counted as it is produced, so a huge range is charged to the interpreter
    // while it is being built.
    in.countIteration();
    out.push_back(Value(i));
    // The distance to the end of the 64-bit range is tested before i += step runs, because signed
    // overflow is undefined in C++. The loop stops when the next number could not be represented.
    if ((step > 0 && i > std::numeric_limits<std::int64_t>::max() - step) ||
        (step < 0 && i < std::numeric_limits<std::int64_t>::min() - step))
      break;
  }
  return Value(std::move(out));
}

Value namespaceFunction(Interpreter& in, CallArgs& args) {
  auto d = std::make_shared<Dict>();
  // The flag sets this value apart from an ordinary dictionary: it fails the mapping test and has
  // no get, items, keys or values method.
  d->isNamespace = true;
  for (const auto& p : args.positional) {
    if (!p.isDict()) in.fail("namespace takes a dictionary and named values");
    for (const auto& [k, v] : p.asDict()->items) d->set(k, v);
  }
  // Named values are set after the dictionaries, so they win when a key occurs in both.
  for (const auto& [k, v] : args.named) d->set(k, v);
  Value v(std::move(d));
  // The depth is checked when the value is built, since putting one value inside another is how a
  // template can make nesting grow.
  if (v.nesting(Value::kMaxNesting) > Value::kMaxNesting) in.fail("values nest too deeply");
  return v;
}

// Builds its value as namespace does, dictionaries first and named values last, but leaves the
// flag unset, so the result counts as a mapping.
Value dictFunction(Interpreter& in, CallArgs& args) {
  auto d = std::make_shared<Dict>();
  for (const auto& p : args.positional) {
    if (!p.isDict()) in.fail("dict takes a dictionary and named values");
    for (const auto& [k, v] : p.asDict()->items) d->set(k, v);
  }
  for (const auto& [k, v] : args.named) d->set(k, v);
  Value v(std::move(d));
  if (v.nesting(Value::kMaxNesting) > Value::kMaxNesting) in.fail("values nest too deeply");
  return v;
}

Value raiseException(Interpreter& in, CallArgs& args) {
  // The template's own message becomes the error text. Control does not come back to the template,
  // so it can use this to refuse a conversation.
  in.fail(args.positional.empty() ? std::string("the template raised an error") : args.positional[0].str());
}

Value strftimeNow(Interpreter& in, CallArgs& args) {
  const std::string& format = textArg(in, args.get(0, "format"), "strftime_now");
  if (format.size() > 256) in.fail("strftime_now was given an overlong format");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the local structure, whereas localtime shares one buffer between threads,
  // and several renders may run at once.
  localtime_r(&now, &local);
  char buf[1024];
  const std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &local);
  // strftime returns 0 when the result does not fit and leaves the buffer undefined. Building the
  // string from n characters gives an empty text then, without reading the buffer.
  return Value::text(std::string(buf, n), TextOrigin::Content);
}

}  // namespace

const Value* builtinFunction(const std::string& name) {
  // The table is built on first use, which C++ makes thread-safe, and is never changed afterwards.
  // The pointers returned below therefore stay valid for later renders.
  static const std::vector<std::pair<std::string, Value>> functions{
      {"range", makeFunction("range", rangeFunction)},
      {"namespace", makeFunction("namespace", namespaceFunction)},
      {"dict", makeFunction("dict", dictFunction)},
      {"raise_exception", makeFunction("raise_exception", raiseException)},
      {"strftime_now", makeFunction("strftime_now", strftimeNow)},
  };
  for (const auto& [n, v] : functions)
    if (n == name) return &v;
  // An unknown name gives a null pointer and no failure, so the caller decides what it means.
  return nullptr;
}

}  // namespace sorvan::jinja
