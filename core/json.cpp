/*
 * Converts dates, identifiers and plain values to and from their stored JSON form. The decoders
 * check the JSON type before they read, and the templates in the header call them for each field
 * and put the key or list index in front of the error. Encoding can fail at two stages: a codec
 * throws on a number that is not finite, while text that is not UTF-8 shows up only when the
 * finished value is dumped.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <openssl/rand.h>

namespace sorvan {

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
  using Seconds = std::chrono::duration<double>;
  double unixSeconds = std::chrono::duration_cast<Seconds>(tp.time_since_epoch()).count();
  return fromSecondsSince1970(unixSeconds);
}

std::chrono::system_clock::time_point Date::timePoint() const {
  using Clock = std::chrono::system_clock;
  double unixSeconds = secondsSince1970();
  // Clamp so that a far-away stored date cannot overflow the clock's counter.
  double limit = std::chrono::duration<double>(Clock::duration::max()).count() / 2;
  // This must come before the clamp, which lets a NaN through because comparisons with it are
  // false. Infinities end up at 1970 too.
  if (!std::isfinite(unixSeconds)) unixSeconds = 0;
  unixSeconds = std::clamp(unixSeconds, -limit, limit);
  auto duration = std::chrono::duration<double>(unixSeconds);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(duration));
}

UUID UUID::random() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("The system's random number generator is unavailable.");
  }
  // The upper four bits become 4 and the lower four stay random, so 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
  // With 36 characters the digit groups have even lengths, so a pair never straddles a hyphen, i +
  // 1 stays inside the text and the 32 digits fill the 16 bytes exactly.
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Two digits per byte put these hyphens at characters 8, 13, 18 and 23, where parse expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace sorvan

std::size_t std::hash<sorvan::UUID>::operator()(const sorvan::UUID& id) const noexcept {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

namespace sorvan::json {

std::string Codec<std::string>::decode(const Value& v) {
  if (!v.is_string()) throw DecodeError("expected a string");
  return v.get<std::string>();
}

std::int64_t Codec<std::int64_t>::decode(const Value& v) {
  // The parser keeps non-negative integers as unsigned, so they need a range check before the
  // cast: 9223372036854775808 is one too many and throws.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodeError("integer out of range");
    }
    return static_cast<std::int64_t>(n);
  }
  // A number written as 3.0 is a floating-point value in JSON terms here and is refused.
  if (!v.is_number_integer()) throw DecodeError("expected an integer");
  return v.get<std::int64_t>();
}

double Codec<double>::decode(const Value& v) {
  if (!v.is_number()) throw DecodeError("expected a number");
  return v.get<double>();
}

Value Codec<double>::encode(double d) {
  // Without this check the library would write null for such a number.
  if (!std::isfinite(d)) throw EncodeError("a number that is not finite has no JSON form");
  return Value(d);
}

bool Codec<bool>::decode(const Value& v) {
  if (!v.is_boolean()) throw DecodeError("expected a Boolean");
  return v.get<bool>();
}

UUID Codec<UUID>::decode(const Value& v) {
  auto text = Codec<std::string>::decode(v);
  if (auto id = UUID::parse(text)) return *id;
  throw DecodeError("unreadable UUID");
}

const Value& expectObject(const Value& v) {
  if (!v.is_object()) throw DecodeError("expected an object");
  return v;
}

Value parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Turning the library's exceptions into DecodeError lets decodeOrAbsent catch a single type.
    throw DecodeError(std::string("malformed JSON: ") + e.what());
  }
}

std::optional<std::string> dump(const Value& v) {
  try {
    return v.dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;  // text that is not valid UTF-8
  }
}

}  // namespace sorvan::json
