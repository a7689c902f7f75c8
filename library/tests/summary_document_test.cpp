/*
 * Checks how a SummaryDocument renders to Markdown, encodes to and decodes from JSON, and compares
 * for equality. Small builder functions supply the documents. The full textbook one also serves
 * the JSON and equality tests, so a change to it has to be matched in the expected Markdown and
 * must keep its second chapter.
 */
#include "library/summary_document.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

using ChapterSummary = SummaryDocument::ChapterSummary;
using GlossaryEntry = SummaryDocument::GlossaryEntry;
using Genre = SummaryStyle::Genre;
using Depth = SummaryStyle::Depth;

// Fills both optional lists, and leaves the second chapter without a title or points so that the
// fallback heading and a chapter with questions alone are rendered too.
SummaryDocument textbookWithEverything() {
  SummaryDocument d;
  d.synopsis = "Syn";
  d.themes = {"T1", "T2"};
  d.takeaways = {"K1"};
  d.chapterSummaries = {ChapterSummary{"Intro", "S1", {"p1", "p2"}, std::vector<std::string>{"q1", "q2"}},
                        ChapterSummary{{}, "S2", {}, std::vector<std::string>{"q3"}}};
  d.glossary = std::vector<GlossaryEntry>{{"Term", "Def"}, {"Force", "A push"}};
  d.formulas = std::vector<std::string>{"F=ma"};
  d.quotes = {"Q1", "Q2"};
  d.style = SummaryStyle{Depth::inDepth, Genre::textbook};
  return d;
}

// The first title is present but empty, the others are absent. An empty title is kept and gives a
// bare "## " heading, while an absent one falls back to the chapter's position, so the second
// chapter becomes "Chapter 2".
SummaryDocument untitledChapters() {
  SummaryDocument d;
  d.synopsis = "  *kept* as is ";
  d.themes = {"x"};
  d.takeaways = {"y"};
  d.chapterSummaries = {ChapterSummary{"", "A", {"k"}, {}}, ChapterSummary{{}, "B", {}, {}},
                        ChapterSummary{{}, "C", {}, {}}};
  d.quotes = {"only"};
  d.style = SummaryStyle{Depth::brief, Genre::fiction};
  return d;
}

// Lists that are present but empty must render like absent ones, with no "Test yourself", glossary
// or formulas heading.
SummaryDocument emptyListsPresent() {
  SummaryDocument d;
  d.chapterSummaries = {ChapterSummary{{}, "S", {}, std::vector<std::string>{}}};
  d.glossary = std::vector<GlossaryEntry>{};
  d.formulas = std::vector<std::string>{};
  return d;
}

TEST(SummaryDocumentTest, MarkdownRendering) {
  struct Case {
    const char* name;
    SummaryDocument document;
    std::string markdown;
  };
  // Each section brings its own leading blank line, so an empty synopsis still leaves its line: "#
  // Summary", a blank line, then the empty text and its newline. The textbook genre also swaps
  // headings, with "Concepts Across Chapters" standing where fiction has "Themes".
  const Case cases[] = {
      {"empty", SummaryDocument{}, "# Summary\n\n\n"},
      {"textbook with everything", textbookWithEverything(),
       "# Summary\n\nSyn\n"
       "\n## Concepts Across Chapters\n- T1\n- T2\n"
       "\n## What You Should Be Able To Do\n- K1\n"
       "\n## Intro\n\nS1\n- p1\n- p2\n\n**Test yourself**\n\n1. q1\n2. q2\n"
       "\n## Chapter 2\n\nS2\n\n**Test yourself**\n\n1. q3\n"
       "\n## Glossary\n- **Term** \xE2\x80\x94 Def\n- **Force** \xE2\x80\x94 A push\n"
       "\n## Formulas & Rules\n- F=ma\n"
       "\n## Notable Quotes\n> Q1\n\n> Q2\n"},
      {"untitled chapters", untitledChapters(),
       "# Summary\n\n  *kept* as is \n"
       "\n## Themes\n- x\n"
       "\n## Key Takeaways\n- y\n"
       "\n## \n\nA\n- k\n"
       "\n## Chapter 2\n\nB\n"
       "\n## Chapter 3\n\nC\n"
       "\n## Notable Quotes\n> only\n"},
      {"empty lists present", emptyListsPresent(), "# Summary\n\n\n\n## Chapter 1\n\nS\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.document.markdown(), c.markdown);
  }
}

TEST(SummaryDocumentTest, TextbookOnlyWithTextbookStyle) {
  SummaryDocument d;
  // The style is still unset here, which counts as not a textbook.
  EXPECT_FALSE(d.isTextbook());
  d.style = SummaryStyle{Depth::standard, Genre::nonfiction};
  EXPECT_FALSE(d.isTextbook());
  d.style->genre = Genre::textbook;
  EXPECT_TRUE(d.isTextbook());
}

TEST(SummaryDocumentTest, GlossaryIdIsTheTermLowerCased) {
  EXPECT_EQ((GlossaryEntry{"Entropy", "a"}).id(), (GlossaryEntry{"ENTROPY", "b"}).id());
  // The bytes C3 84 are a capital A with umlaut and C3 A4 the small one, so lower-casing has to
  // reach beyond ASCII.
  EXPECT_EQ((GlossaryEntry{"\xC3\x84rger", ""}).id(), "\xC3\xA4rger");
}

TEST(SummaryDocumentTest, JsonForm) {
  SummaryDocument plain;
  plain.synopsis = "s";
  plain.chapterSummaries = {ChapterSummary{{}, "x", {"k"}, {}}};
  plain.modelTierID = "gemma4-e4b";
  plain.promptVersion = 1;
  // The fraction .5 is exact in binary, so the date can be compared for strict equality after the
  // round trip.
  plain.generatedAt = Date{787654321.5};
  auto text = json::encode(plain);
  ASSERT_TRUE(text);
  auto parsed = json::parse(*text);
  // Unset optionals are left out of the object, not written as null.
  for (const char* key : {"style", "usedExtendedReasoning", "glossary", "formulas"}) {
    EXPECT_FALSE(parsed.contains(key)) << key;
  }
  EXPECT_FALSE(parsed["chapterSummaries"][0].contains("title"));
  EXPECT_FALSE(parsed["chapterSummaries"][0].contains("questions"));
  EXPECT_EQ(parsed["generatedAt"].get<double>(), 787654321.5);
  EXPECT_EQ(json::decode<SummaryDocument>(*text), plain);

  SummaryDocument full = textbookWithEverything();
  // A present false has to come back as false, not as unset.
  full.usedExtendedReasoning = false;
  full.generatedAt = Date{-1.25};
  auto fullText = json::encode(full);
  ASSERT_TRUE(fullText);
  EXPECT_EQ(json::parse(*fullText)["style"], json::parse(R"({"depth":"inDepth","genre":"textbook"})"));
  EXPECT_EQ(json::decode<SummaryDocument>(*fullText), full);

  // The tier is required: without it the whole document reads as absent.
  auto withoutTier = parsed;
  withoutTier.erase("modelTierID");
  EXPECT_FALSE(json::decodeOrAbsent<SummaryDocument>(withoutTier.dump()));
  // On reading, null counts as unset and unknown keys are skipped, so this still equals the plain
  // document.
  auto nulls = parsed;
  nulls["style"] = nullptr;
  nulls["glossary"] = nullptr;
  nulls["extra"] = "ignored";
  EXPECT_EQ(json::decodeOrAbsent<SummaryDocument>(nulls.dump()), plain);
  // One glossary entry with only a term rejects the whole document; the entry is not just dropped.
  auto badGlossary = parsed;
  badGlossary["glossary"] = json::parse(R"([{"term":"a"}])");
  EXPECT_FALSE(json::decodeOrAbsent<SummaryDocument>(badGlossary.dump()));
  // A number written as a string is not converted.
  auto textVersion = parsed;
  textVersion["promptVersion"] = "1";
  EXPECT_FALSE(json::decodeOrAbsent<SummaryDocument>(textVersion.dump()));
}

TEST(SummaryDocumentTest, EqualityComparesEveryField) {
  SummaryDocument a = textbookWithEverything();
  SummaryDocument b = a;
  EXPECT_EQ(a, b);
  b.generatedAt.secondsSinceReferenceDate += 0.001;
  EXPECT_NE(a, b);
  b = a;
  b.formulas.reset();
  EXPECT_NE(a, b);
  b = a;
  // Changes a field nested inside a chapter, from one question to an empty list.
  b.chapterSummaries[1].questions = std::vector<std::string>{};
  EXPECT_NE(a, b);
  b = a;
  // One is the single character U+00E9, the other an e followed by the combining accent U+0301.
  // The bytes differ, so equality cannot be a plain byte comparison.
  a.synopsis = "\xC3\xA9";  // canonically equivalent spellings
  b.synopsis = "e\xCC\x81";
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace sorvan
