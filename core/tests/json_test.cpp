/*
 * Checks the JSON layer through a sample record whose codec is written with the shared field
 * helpers. Text goes through decoding against a table of accepted and refused inputs, and records
 * go through encoding and back. The remaining tests cover the two value types the record relies
 * on, UUID and Date, whose text form and epoch decide what is stored.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

namespace sorvan::json {
namespace {

// A small record that exercises every field helper.
struct Sample {
  std::string name;
  std::optional<std::int64_t> count;
  std::optional<Date> when;
  std::vector<UUID> ids;
  bool operator==(const Sample&) const = default;
};

}  // namespace

// The unnamed namespace is closed around this specialization because it must be declared in a
// namespace that encloses the primary template.
template <>
struct Codec<Sample> {
  static Sample decode(const Value& v) {
    expectObject(v);
    // The two helpers differ on absence: a missing or null key fails a required field but gives an
    // empty optional one. A value of the wrong type fails both.
    return Sample{required<std::string>(v, "name"), optional<std::int64_t>(v, "count"),
                  optional<Date>(v, "when"), required<std::vector<UUID>>(v, "ids")};
  }
  static Value encode(const Sample& s) {
    Value o = Value::object();
    put(o, "name", s.name);
    // An absent optional leaves its key out altogether instead of writing null.
    putIfPresent(o, "count", s.count);
    putIfPresent(o, "when", s.when);
    put(o, "ids", s.ids);
    return o;
  }
};

namespace {

const char* kId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

struct DecodeCase {
  const char* name;
  const char* json;
  std::optional<Sample> expected;  // absent: the decode fails
};

TEST(JsonTest, DecodesByTheStoredRules) {
  UUID id = *UUID::parse(kId);
  // Integers are strict: 7.0 is refused although it is whole, and 9223372036854775808 is refused
  // for being one above the largest int64. Dates are looser, so a plain 3 is accepted as 3.0. The
  // lower-case id must equal the one parsed from upper case, as case carries no meaning on input.
  const DecodeCase cases[] = {
      {"minimal", R"({"name":"a","ids":[]})", Sample{"a", {}, {}, {}}},
      {"null optionals", R"({"name":"a","count":null,"when":null,"ids":[]})", Sample{"a", {}, {}, {}}},
      {"unknown keys ignored", R"({"zzz":[1,2],"name":"a","ids":[]})", Sample{"a", {}, {}, {}}},
      {"all fields", R"({"name":"a","count":-7,"when":1.25,"ids":["e621e1f8-c36c-495a-93fc-0c247a3e6e5f"]})",
       Sample{"a", -7, Date{1.25}, {id}}},
      {"integer date", R"({"name":"a","when":3,"ids":[]})", Sample{"a", {}, Date{3}, {}}},
      {"largest int64", R"({"name":"a","count":9223372036854775807,"ids":[]})",
       Sample{"a", std::numeric_limits<std::int64_t>::max(), {}, {}}},
      {"missing required", R"({"ids":[]})", std::nullopt},
      {"null required", R"({"name":null,"ids":[]})", std::nullopt},
      {"wrong type required", R"({"name":1,"ids":[]})", std::nullopt},
      {"wrong type optional", R"({"name":"a","count":"7","ids":[]})", std::nullopt},
      {"fractional integer", R"({"name":"a","count":7.5,"ids":[]})", std::nullopt},
      {"integer written as float", R"({"name":"a","count":7.0,"ids":[]})", std::nullopt},
      {"integer beyond int64", R"({"name":"a","count":9223372036854775808,"ids":[]})", std::nullopt},
      {"bad element", R"({"name":"a","ids":["nope"]})", std::nullopt},
      {"UUID without hyphens", R"({"name":"a","ids":["E621E1F8C36C495A93FC0C247A3E6E5F"]})", std::nullopt},
      {"not an object", R"(["name"])", std::nullopt},
      {"malformed", R"({"name":"a",)", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refused input is tried through both entry points: this one turns the failure into
    // nullopt, while decode() must throw DecodeError.
    auto decoded = decodeOrAbsent<Sample>(c.json);
    EXPECT_EQ(decoded, c.expected);
    if (!c.expected) {
      EXPECT_THROW(decode<Sample>(c.json), DecodeError);
    }
  }
}

TEST(JsonTest, EncodesCompactlyWithoutAbsentOptionals) {
  Sample s{"a/b", {}, {}, {*UUID::parse(kId)}};
  auto text = encode(s);
  ASSERT_TRUE(text);
  // A space could come only from formatting, since neither the keys nor the values of this sample
  // contain one.
  EXPECT_EQ(text->find(' '), std::string::npos);
  auto parsed = parse(*text);
  EXPECT_FALSE(parsed.contains("count"));
  EXPECT_FALSE(parsed.contains("when"));
  // Ids are written in upper case with hyphens, the form of kId.
  EXPECT_EQ(parsed["ids"][0], kId);
  EXPECT_EQ(decode<Sample>(*text), s);
}

TEST(JsonTest, RoundTripKeepsDateFraction) {
  // The literal has more digits than a double can hold, so it is rounded when compiled. The
  // comparison below is exact, so the encoder must write enough digits to restore that very
  // double.
  Sample s{"x", 42, Date{787654321.123456789}, {}};
  auto text = encode(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(decode<Sample>(*text), s);
}

TEST(JsonTest, UnencodableValuesGiveAbsent) {
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain "(" and cannot continue it.
  EXPECT_FALSE(encode(Sample{"bad \xC3\x28 utf8", {}, {}, {}}));
  // JSON has no NaN or infinity. Writing null instead would read back as a record without a date,
  // so the whole encode must fail.
  EXPECT_FALSE(encode(Sample{"a", {}, Date{std::nan("")}, {}}));
  EXPECT_FALSE(encode(Sample{"a", {}, Date{INFINITY}, {}}));
}

TEST(JsonTest, UUIDParsingAndText) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The refused texts are one digit short, one digit long, in braces, with an underscore for a
  // hyphen, with a non-hex letter, and empty.
  const Case cases[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", false},
      {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false},
      {"E621E1F8_C36C-495A-93FC-0C247A3E6E5F", false},
      {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = UUID::parse(c.text);
    ASSERT_EQ(id.has_value(), c.valid);
    if (id) {
      std::string upper = c.text;
      // toupper() is undefined for negative values, which a plain char may hold, hence the cast.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(id->uuidString(), upper);
    }
  }
  EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(JsonTest, RandomUUIDsAreVersion4AndDistinct) {
  UUID a = UUID::random(), b = UUID::random();
  EXPECT_NE(a, b);
  // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen come
  // before it. That digit holds the version.
  EXPECT_EQ(a.uuidString()[14], '4');
  EXPECT_EQ(UUID::parse(a.uuidString()), a);
  EXPECT_NE(std::hash<UUID>()(a), std::hash<UUID>()(b));
}

TEST(JsonTest, DateConversions) {
  using namespace std::chrono;
  // The reference instant lies 978307200 seconds after the 1970 epoch, so the epoch itself comes
  // out negative.
  EXPECT_EQ(Date::fromTimePoint(system_clock::time_point{}).secondsSinceReferenceDate, -978307200.0);
  auto tp = system_clock::time_point(seconds(978307200) + milliseconds(500));
  Date d = Date::fromTimePoint(tp);
  EXPECT_DOUBLE_EQ(d.secondsSinceReferenceDate, 0.5);
  // Exact equality works because half a second has an exact binary form and survives the trip
  // through double.
  EXPECT_EQ(d.timePoint(), tp);
  EXPECT_DOUBLE_EQ(Date::fromSecondsSince1970(978307201).secondsSinceReferenceDate, 1);
  EXPECT_LT(Date{1}, Date{2});
  auto now = Date::now().secondsSince1970();
  // A rough lower bound that catches a mixed-up epoch: at present clock readings, a count from the
  // reference instant would be 978307200 smaller and fall below it.
  EXPECT_GT(now, 1.7e9);
}

}  // namespace
}  // namespace sorvan::json
