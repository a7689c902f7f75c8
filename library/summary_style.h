// The summary style: the depth and genre a summary is written with, with the
// titles and captions the settings and summary views show. Plain values.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace sorvan {

struct SummaryStyle {
  // Raw values "brief", "standard", "inDepth".
  enum class Depth { brief, standard, inDepth };
  // Raw values "auto", "fiction", "nonfiction", "textbook".
  enum class Genre { automatic, fiction, nonfiction, textbook };

  Depth depth = Depth::standard;
  Genre genre = Genre::automatic;

  // Standard depth, genre detected automatically.
  static SummaryStyle defaultStyle() { return {}; }

  bool isTextbook() const { return genre == Genre::textbook; }
  // The depth's raw value, "/", the genre's raw value ("standard/auto").
  std::string shortText() const;

  friend bool operator==(const SummaryStyle&, const SummaryStyle&) = default;
};

inline constexpr std::array<SummaryStyle::Depth, 3> kAllSummaryDepths = {
    SummaryStyle::Depth::brief, SummaryStyle::Depth::standard, SummaryStyle::Depth::inDepth};
inline constexpr std::array<SummaryStyle::Genre, 4> kAllSummaryGenres = {
    SummaryStyle::Genre::automatic, SummaryStyle::Genre::fiction, SummaryStyle::Genre::nonfiction,
    SummaryStyle::Genre::textbook};

std::string_view rawValue(SummaryStyle::Depth depth);
std::string_view rawValue(SummaryStyle::Genre genre);
// Exact, case-sensitive matches of the raw values; absent for anything else.
std::optional<SummaryStyle::Depth> summaryDepthFromRawValue(std::string_view raw);
std::optional<SummaryStyle::Genre> summaryGenreFromRawValue(std::string_view raw);

// Display titles ("In-depth", "Detect automatically", ...).
std::string_view title(SummaryStyle::Depth depth);
std::string_view title(SummaryStyle::Genre genre);
// Every depth has a caption; of the genres only textbook has one.
std::string_view caption(SummaryStyle::Depth depth);
std::optional<std::string_view> caption(SummaryStyle::Genre genre);
inline bool isTextbook(SummaryStyle::Genre genre) { return genre == SummaryStyle::Genre::textbook; }

}  // namespace sorvan

template <>
struct std::hash<sorvan::SummaryStyle> {
  std::size_t operator()(const sorvan::SummaryStyle& s) const noexcept {
    return static_cast<std::size_t>(s.depth) * 31 + static_cast<std::size_t>(s.genre);
  }
};

namespace sorvan::json {

template <>
struct Codec<SummaryStyle::Depth>
    : RawValueCodec<SummaryStyle::Depth, &summaryDepthFromRawValue, &rawValue> {};
template <>
struct Codec<SummaryStyle::Genre>
    : RawValueCodec<SummaryStyle::Genre, &summaryGenreFromRawValue, &rawValue> {};

// {"depth": raw value, "genre": raw value}; both keys required.
template <>
struct Codec<SummaryStyle> {
  static SummaryStyle decode(const Value& v);
  static Value encode(const SummaryStyle& style);
};

}  // namespace sorvan::json
