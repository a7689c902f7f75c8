/*
 * Pins the raw values, titles and captions of the summary depths and genres, and the JSON form of
 * a SummaryStyle. Tables of expected rows are walked in step with the lists of all values, so the
 * order of those lists is checked as well. The raw values are also what the JSON holds, so
 * renaming one would make styles already encoded with it unreadable.
 */
#include "library/summary_style.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

using Depth = SummaryStyle::Depth;
using Genre = SummaryStyle::Genre;

TEST(SummaryStyleTest, Enumerations) {
  struct DepthRow {
    Depth depth;
    const char* raw;
    const char* title;
    const char* caption;
  };
  const DepthRow depths[] = {
      {Depth::brief, "brief", "Brief",
       "A tight overview \xE2\x80\x94 the shape of the book in a few minutes' reading."},
      {Depth::standard, "standard", "Standard", "A full synopsis with a paragraph per chapter."},
      {Depth::inDepth, "inDepth", "In-depth", "Maximum detail, with thorough per-chapter coverage."},
  };
  // Stops the test on a size mismatch, before the loop indexes the list. A new depth needs a row
  // here and a higher loop bound.
  ASSERT_EQ(kAllSummaryDepths.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& row = depths[i];
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(kAllSummaryDepths[i], row.depth);
    EXPECT_EQ(rawValue(row.depth), row.raw);
    EXPECT_EQ(title(row.depth), row.title);
    EXPECT_EQ(caption(row.depth), row.caption);
    EXPECT_EQ(summaryDepthFromRawValue(row.raw), row.depth);
  }

  struct GenreRow {
    Genre genre;
    const char* raw;
    const char* title;
    // Optional, unlike the depth caption: only the textbook genre has one, and the others must
    // return none rather than an empty text.
    std::optional<std::string_view> caption;
  };
  const GenreRow genres[] = {
      {Genre::automatic, "auto", "Detect automatically", std::nullopt},
      {Genre::fiction, "fiction", "Fiction", std::nullopt},
      {Genre::nonfiction, "nonfiction", "Non-fiction", std::nullopt},
      {Genre::textbook, "textbook", "Textbook",
       "Extracts a glossary, formulas and self-test questions from the source text. Re-reads the "
       "book, so it takes as long as the first summary did."},
  };
  ASSERT_EQ(kAllSummaryGenres.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& row = genres[i];
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(kAllSummaryGenres[i], row.genre);
    EXPECT_EQ(rawValue(row.genre), row.raw);
    EXPECT_EQ(title(row.genre), row.title);
    EXPECT_EQ(caption(row.genre), row.caption);
    EXPECT_EQ(summaryGenreFromRawValue(row.raw), row.genre);
    EXPECT_EQ(isTextbook(row.genre), row.genre == Genre::textbook);
  }

  // Matching is exact, including case. "auto" is a raw value, but of a genre, so it must not pass
  // as a depth.
  for (const char* bad : {"InDepth", "Standard", "indepth", "", "auto"}) {
    EXPECT_FALSE(summaryDepthFromRawValue(bad)) << bad;
  }
  // "non-fiction" with a hyphen resembles the displayed title; the raw value is "nonfiction".
  for (const char* bad : {"Auto", "Textbook", "non-fiction", ""}) {
    EXPECT_FALSE(summaryGenreFromRawValue(bad)) << bad;
  }
  EXPECT_EQ(SummaryStyle::defaultStyle(), (SummaryStyle{Depth::standard, Genre::automatic}));
  EXPECT_EQ(SummaryStyle::defaultStyle().shortText(), "standard/auto");
}

TEST(SummaryStyleTest, JsonForm) {
  struct Case {
    const char* json;
    std::optional<SummaryStyle> expected;
  };
  // Key order and unknown keys do not matter, but both fields are required. A missing, null or
  // unknown value makes the whole style absent, with no fallback to the default for that field.
  const Case cases[] = {
      {R"({"depth":"brief","genre":"fiction"})", SummaryStyle{Depth::brief, Genre::fiction}},
      {R"({"genre":"textbook","depth":"inDepth","x":0})", SummaryStyle{Depth::inDepth, Genre::textbook}},
      {R"({"depth":"deep","genre":"fiction"})", std::nullopt},
      {R"({"genre":"fiction"})", std::nullopt},
      {R"({"depth":"brief"})", std::nullopt},
      {R"({"depth":"brief","genre":null})", std::nullopt},
      {R"({"depth":"InDepth","genre":"auto"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::decodeOrAbsent<SummaryStyle>(c.json), c.expected);
  }
  auto text = json::encode(SummaryStyle::defaultStyle());
  ASSERT_TRUE(text);
  // Compares parsed values, so the order of keys in the encoded text is left open.
  EXPECT_EQ(json::parse(*text), json::parse(R"({"depth":"standard","genre":"auto"})"));
}

}  // namespace
}  // namespace sorvan
