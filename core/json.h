// Stored-JSON conventions shared by every record: dates, UUIDs and the
// decode/encode rules of the records kept in the library store.
//
// Decoding: a missing or null optional key reads as absent, unknown keys are
// ignored, and a wrong type or a missing required key fails the whole decode
// with json::DecodeError. Integers are accepted only as JSON integers and kept
// as int64. Encoding: compact text, absent optionals left out, enumerations as
// their raw text; a value that cannot be encoded (invalid UTF-8, a non-finite
// number) makes the whole encode absent instead of throwing.
//
// A record type T takes part by specialising json::Codec<T> with
//   static T decode(const json::Value&);   // throws DecodeError
//   static json::Value encode(const T&);   // throws EncodeError
// All functions here are thread-safe (they touch no shared state).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvan {

// An instant kept as seconds since 2001-01-01 00:00:00 UTC, fraction kept,
// so that it round-trips through stored JSON unchanged. Compares by instant.
struct Date {
  // Seconds between 1970-01-01 and 2001-01-01 (UTC).
  static constexpr double kUnixToReferenceSeconds = 978307200.0;

  double secondsSinceReferenceDate = 0;

  static Date now() { return fromTimePoint(std::chrono::system_clock::now()); }
  static Date fromTimePoint(std::chrono::system_clock::time_point tp);
  static Date fromSecondsSince1970(double seconds) {
    return Date{seconds - kUnixToReferenceSeconds};
  }
  double secondsSince1970() const { return secondsSinceReferenceDate + kUnixToReferenceSeconds; }
  // The instant as a system_clock time point (to the clock's resolution).
  std::chrono::system_clock::time_point timePoint() const;

  friend auto operator<=>(const Date&, const Date&) = default;
};

// A 128-bit universally unique identifier. Text form: 36 upper-case
// characters with hyphens (8-4-4-4-12); parsing accepts either case.
class UUID {
 public:
  // The nil UUID (all zero); a valid identifier, never rejected.
  UUID() = default;
  explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A fresh random (version 4) identifier.
  static UUID random();
  // Absent unless the text is exactly 8-4-4-4-12 hexadecimal digits with hyphens.
  static std::optional<UUID> parse(std::string_view text);

  // The canonical 36-character upper-case text.
  std::string uuidString() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace sorvan

template <>
struct std::hash<sorvan::UUID> {
  std::size_t operator()(const sorvan::UUID& id) const noexcept;
};

namespace sorvan::json {

using Value = nlohmann::json;

// A stored JSON text that does not match its record. Not user-facing: callers
// turn it into an absent value.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that has no JSON form (invalid UTF-8 text, a non-finite number).
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string decode(const Value& v);
  static Value encode(const std::string& s) { return Value(s); }
};

template <>
struct Codec<std::int64_t> {
  static std::int64_t decode(const Value& v);
  static Value encode(std::int64_t n) { return Value(n); }
};

template <>
struct Codec<double> {
  static double decode(const Value& v);
  static Value encode(double d);
};

template <>
struct Codec<bool> {
  static bool decode(const Value& v);
  static Value encode(bool b) { return Value(b); }
};

template <>
struct Codec<Date> {
  static Date decode(const Value& v) { return Date{Codec<double>::decode(v)}; }
  static Value encode(const Date& d) { return Codec<double>::encode(d.secondsSinceReferenceDate); }
};

template <>
struct Codec<UUID> {
  static UUID decode(const Value& v);
  static Value encode(const UUID& id) { return Value(id.uuidString()); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> decode(const Value& v);
  static Value encode(const std::vector<T>& items);
};

// Codec for an enumeration persisted by its raw text; any other text fails.
template <class E, std::optional<E> (*FromRaw)(std::string_view), std::string_view (*ToRaw)(E)>
struct RawValueCodec {
  static E decode(const Value& v) {
    auto raw = Codec<std::string>::decode(v);
    if (auto e = FromRaw(raw)) return *e;
    throw DecodeError("unknown raw value \"" + raw + "\"");
  }
  static Value encode(E e) { return Value(std::string(ToRaw(e))); }
};

// --- Reading fields ----------------------------------------------------------

// Throws DecodeError unless `v` is a JSON object.
const Value& expectObject(const Value& v);

// The value of a required key; throws DecodeError when it is missing, null or
// of the wrong type.
template <class T>
T required(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) throw DecodeError("missing key \"" + std::string(key) + "\"");
  try {
    return Codec<T>::decode(*it);
  } catch (const DecodeError& e) {
    throw DecodeError("key \"" + std::string(key) + "\": " + e.what());
  }
}

// Absent when the key is missing or null; throws DecodeError on a wrong type.
template <class T>
std::optional<T> optional(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  try {
    return Codec<T>::decode(*it);
  } catch (const DecodeError& e) {
    throw DecodeError("key \"" + std::string(key) + "\": " + e.what());
  }
}

// --- Writing fields ------------------------------------------------------------

template <class T>
void put(Value& object, const char* key, const T& value) {
  object[key] = Codec<T>::encode(value);
}

// Leaves the key out when the value is absent.
template <class T>
void putIfPresent(Value& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = Codec<T>::encode(*value);
}

// --- Whole texts -------------------------------------------------------------------

// Parses JSON text; throws DecodeError on malformed text.
Value parse(std::string_view text);

// Compact text of a JSON value; absent when it holds text that is not UTF-8.
std::optional<std::string> dump(const Value& v);

// Decodes a record from JSON text; throws DecodeError.
template <class T>
T decode(std::string_view text) {
  return Codec<T>::decode(parse(text));
}

// Decodes a record from JSON text; absent when it does not decode.
template <class T>
std::optional<T> decodeOrAbsent(std::string_view text) {
  try {
    return decode<T>(text);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

// The compact JSON text of a record; absent when the value cannot be encoded.
template <class T>
std::optional<std::string> encode(const T& value) {
  try {
    return dump(Codec<T>::encode(value));
  } catch (const EncodeError&) {
    return std::nullopt;
  }
}

// --- Implementation of the list codec ------------------------------------------------

template <class T>
std::vector<T> Codec<std::vector<T>>::decode(const Value& v) {
  if (!v.is_array()) throw DecodeError("expected an array");
  std::vector<T> items;
  items.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    try {
      items.push_back(Codec<T>::decode(v[i]));
    } catch (const DecodeError& e) {
      throw DecodeError("element " + std::to_string(i) + ": " + e.what());
    }
  }
  return items;
}

template <class T>
Value Codec<std::vector<T>>::encode(const std::vector<T>& items) {
  Value array = Value::array();
  for (const auto& item : items) array.push_back(Codec<T>::encode(item));
  return array;
}

}  // namespace sorvan::json
