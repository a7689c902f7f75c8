/*
 * Translates the depth and genre of a summary into raw values for storage and into texts for
 * display. Each raw value is spelled once, in rawValue(); the reverse lookups search the lists of
 * all depths and genres with it, and the JSON codecs of the two enums are built on these function
 * pairs. The returned views point to string literals, so they stay valid for the whole run.
 */
#include "library/summary_style.h"

namespace sorvan {

using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;

std::string SummaryStyle::shortText() const {
  return std::string(rawValue(depth)) + "/" + std::string(rawValue(genre));
}

// The return after the switch catches a value outside the enumerators, such as one cast from an
// integer. Changing a raw value here would leave styles stored with the old one unreadable.
std::string_view rawValue(Depth depth) {
  switch (depth) {
    case Depth::brief: return "brief";
    case Depth::standard: return "standard";
    case Depth::inDepth: return "inDepth";
  }
  return "standard";
}

// `auto` is a C++ keyword, so this enumerator's name differs from its raw value.
std::string_view rawValue(Genre genre) {
  switch (genre) {
    case Genre::automatic: return "auto";
    case Genre::fiction: return "fiction";
    case Genre::nonfiction: return "nonfiction";
    case Genre::textbook: return "textbook";
  }
  return "auto";
}

// A depth left out of kAllSummaryDepths could still be written by rawValue() but not read back
// here.
std::optional<Depth> summaryDepthFromRawValue(std::string_view raw) {
  for (auto depth : kAllSummaryDepths) {
    if (rawValue(depth) == raw) return depth;
  }
  return std::nullopt;
}

// "auto" gives Genre::automatic, while "automatic" and "Auto" match nothing and give an absent
// result.
std::optional<Genre> summaryGenreFromRawValue(std::string_view raw) {
  for (auto genre : kAllSummaryGenres) {
    if (rawValue(genre) == raw) return genre;
  }
  return std::nullopt;
}

std::string_view title(Depth depth) {
  switch (depth) {
    case Depth::brief: return "Brief";
    case Depth::standard: return "Standard";
    case Depth::inDepth: return "In-depth";
  }
  return "Standard";
}

std::string_view title(Genre genre) {
  switch (genre) {
    case Genre::automatic: return "Detect automatically";
    case Genre::fiction: return "Fiction";
    case Genre::nonfiction: return "Non-fiction";
    case Genre::textbook: return "Textbook";
  }
  return "Detect automatically";
}

std::string_view caption(Depth depth) {
  switch (depth) {
    case Depth::brief:
      return "A tight overview \u2014 the shape of the book in a few minutes' reading.";
    case Depth::standard: return "A full synopsis with a paragraph per chapter.";
    case Depth::inDepth: return "Maximum detail, with thorough per-chapter coverage.";
  }
  return "";
}

// Absent, rather than empty, tells the caller that the genre has no caption.
std::optional<std::string_view> caption(Genre genre) {
  if (genre != Genre::textbook) return std::nullopt;
  return "Extracts a glossary, formulas and self-test questions from the source text. "
         "Re-reads the book, so it takes as long as the first summary did.";
}

}  // namespace sorvan

namespace sorvan::json {

// Depth and genre are separate enum types, so swapping the two values would not compile.
SummaryStyle Codec<SummaryStyle>::decode(const Value& v) {
  expectObject(v);
  return SummaryStyle{required<Depth>(v, "depth"), required<Genre>(v, "genre")};
}

Value Codec<SummaryStyle>::encode(const SummaryStyle& style) {
  Value object = Value::object();
  put(object, "depth", style.depth);
  put(object, "genre", style.genre);
  return object;
}

}  // namespace sorvan::json
