/*
 * Checks how SectionedResponse splits a written answer into named sections, and how its accessors
 * turn section bodies into text, lists and glossary entries. The first two tests compare the whole
 * section map, so an extra section fails just as a missing one does. The next three call the
 * static helpers on bare text, and the last two go from a complete answer to the accessors, where
 * filtering and fallbacks meet.
 */
#include "summarize/sectioned_response.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sorvan {
namespace {

using Sections = std::map<std::string, std::string>;
using Items = std::vector<std::string>;
using Entry = SummaryDocument::GlossaryEntry;

// A heading must fill its whole line, in upper or lower case. A closing colon is accepted only
// along with hashes or double asterisks: "### summary:" opens a section, while a bare "Summary:"
// stays text.
TEST(SectionedResponse, RecognisesHeadingLines) {
  struct Case {
    const char* line;
    const char* heading;  // nullptr: ordinary text
  } cases[] = {
      {"## Summary", "SUMMARY"},
      {"**SUMMARY**", "SUMMARY"},
      {"### summary:", "SUMMARY"},
      {"**Key Points:**", "KEY POINTS"},
      {"Key points", "KEY POINTS"},
      {"  \t## Key Concepts  ", "KEY CONCEPTS"},
      {"\u00a0THEMES\u00a0", "THEMES"},
      {"#Takeaways#", "TAKEAWAYS"},
      {"## TERMS:", "TERMS"},
      {"**Formulas**:", "FORMULAS"},
      {"##### questions", "QUESTIONS"},
      {"Quotes", "QUOTES"},
      {"## Synopsis", "SYNOPSIS"},
      {"Summary:", nullptr},
      {"# Summary of events", nullptr},
      {"*Summary*", nullptr},
      {"## Glossary", nullptr},
      {"Key  points", nullptr},
      {"- Summary", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The tested line sits between two bodies, so the result shows both whether it ended QUOTES
    // and whether it opened a section of its own.
    SectionedResponse parsed(std::string("## QUOTES\nbefore\n") + c.line + "\nafter");
    if (c.heading) {
      Sections expected = {{"QUOTES", "before"}, {c.heading, "after"}};
      // A repeated heading replaces the earlier body, so "before" is lost.
      if (std::string(c.heading) == "QUOTES") expected = {{"QUOTES", "after"}};
      EXPECT_EQ(parsed.sections, expected);
    } else {
      EXPECT_EQ(parsed.sections, (Sections{{"QUOTES", std::string("before\n") + c.line + "\nafter"}}));
    }
  }
}

// Bodies are trimmed at their outer ends only. A blank body neither creates nor overwrites a
// section, and text ahead of the first heading counts only if no section has a body. CR and LF
// each end a line, which is why "A\r\nB" yields an empty line between A and B.
TEST(SectionedResponse, ParsesWholeAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    Sections expected;
  } cases[] = {
      {"no heading: all of it is the summary", "  Just prose.\n\nMore prose.  \n", {{"SUMMARY", "Just prose.\n\nMore prose."}}},
      {"empty answer", "", {}},
      {"blank answer", " \n\t\n\u2028 ", {}},
      {"preamble dropped when a section has a body", "Sure! Here it is.\n## SUMMARY\nBody\n## KEY POINTS\n- a",
       {{"SUMMARY", "Body"}, {"KEY POINTS", "- a"}}},
      {"preamble becomes the summary when no section has a body", "Intro text\n## SUMMARY\n\n## QUOTES\n  \n",
       {{"SUMMARY", "Intro text"}}},
      {"later body replaces earlier", "## SUMMARY\nfirst\n## SUMMARY\nsecond", {{"SUMMARY", "second"}}},
      {"empty later body keeps earlier", "## SUMMARY\nfirst\n## KEY POINTS\n- k\n**Summary**\n \n",
       {{"SUMMARY", "first"}, {"KEY POINTS", "- k"}}},
      {"lines keep their inner indentation", "## SUMMARY\n  one\n    two  \n", {{"SUMMARY", "one\n    two"}}},
      {"CRLF leaves an empty line between", "## SUMMARY\r\nA\r\nB\r\n", {{"SUMMARY", "A\n\nB"}}},
      {"other line separators end lines", "## THEMES\u2028x\u0085y\u2029## QUOTES\vq\fr",
       {{"THEMES", "x\ny"}, {"QUOTES", "q\nr"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SectionedResponse(c.answer).sections, c.expected);
  }
}

// One bullet and then one number of up to two digits come off, each only when white space follows:
// "- 1. First point" loses both, "- - twice" keeps its second dash, and "1.5 metres" stays whole.
// An item left empty without its quotation marks is dropped.
TEST(SectionedResponse, BulletItems) {
  struct Case {
    const char* body;
    Items expected;
  } cases[] = {
      {"- 1. First point", {"First point"}},
      {"* \"A quotation\"", {"A quotation"}},
      {"2) Second", {"Second"}},
      {"A plain sentence.", {"A plain sentence."}},
      {"\u2022 dot\n+ plus\n\n  - indented", {"dot", "plus", "indented"}},
      {"- - twice", {"- twice"}},
      {"123. not an item number", {"123. not an item number"}},
      {"12.\tTabbed", {"Tabbed"}},
      {"-no space", {"-no space"}},
      {"* \u201c curly \u201d ", {"curly"}},
      {"- \"\"", {}},
      {"-", {"-"}},
      {"1.5 metres", {"1.5 metres"}},
      {"\u0661. Arabic-Indic digit", {"Arabic-Indic digit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(SectionedResponse::bulletItems(std::string(c.body)), c.expected);
  }
  // A missing section gives an empty list, not an error.
  EXPECT_EQ(SectionedResponse::bulletItems(std::nullopt), Items{});
}

TEST(SectionedResponse, ListItemsDropPlaceholders) {
  EXPECT_EQ(SectionedResponse::listItems(std::string("- None.")), Items{});
  EXPECT_EQ(SectionedResponse::listItems(std::string("N/A")), Items{});
  // The whole item must be a placeholder, so "Nonetheless." survives although it begins with
  // "None".
  EXPECT_EQ(SectionedResponse::listItems(std::string("- . .\n none \n- What is x?\n- Nonetheless.")),
            (Items{"What is x?", "Nonetheless."}));
}

// A spaced hyphen wins over an earlier colon, and the first of two em dashes divides. A definition
// needs three characters as a reader counts them: two letters e, each with a combining accent, are
// four code points but still too short. Outer parentheses stay when others are nested inside.
TEST(SectionedResponse, GlossaryEntries) {
  struct Case {
    const char* line;
    std::optional<Entry> expected;
  } cases[] = {
      {"**Entropy** \u2014 a measure of disorder", Entry{"Entropy", "a measure of disorder"}},
      {"Mass: (the amount of matter)", Entry{"Mass", "the amount of matter"}},
      {"x - y", std::nullopt},
      {"Ratio: the quotient - of two numbers", Entry{"Ratio: the quotient", "of two numbers"}},
      {"`Flux` \u2013 flow per area", Entry{"Flux", "flow per area"}},
      {"_Term_ - abc", Entry{"Term", "abc"}},
      {"Term - ab", std::nullopt},
      {" ** \u2014 orphan definition", std::nullopt},
      {"No separator here", std::nullopt},
      {"Pair: (a (nested) one)", Entry{"Pair", "(a (nested) one)"}},
      {"Gap:   ( spaced )  ", Entry{"Gap", "spaced"}},
      {"Accent \u2014 e\u0301e\u0301", std::nullopt},
      {"Accent \u2014 e\u0301e\u0301e\u0301", Entry{"Accent", "e\u0301e\u0301e\u0301"}},
      {"A \u2014 b \u2014 c", Entry{"A", "b \u2014 c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Entry> got = SectionedResponse::glossaryEntry(c.line);
    // Stops on a mismatch, because the checks below dereference c.expected whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->term, c.expected->term);
      EXPECT_EQ(got->definition, c.expected->definition);
    }
  }
}

TEST(SectionedResponse, Views) {
  SectionedResponse parsed(
      "## SYNOPSIS\nThe arc.\n## THEMES\n- Sea\n- Time\n## TAKEAWAYS\n1. Go\n## QUOTES\n- None\n- \"Short\"\n"
      "- \"The sea remembers.\"\n## QUESTIONS\n- None.\n## FORMULAS\nN/A\n- E = mc^2 \u2014 energy\n"
      "## TERMS\n- None\n- **Entropy** \u2014 a measure of disorder\n- x - y\n## KEY CONCEPTS\n- Concept");
  // There is no SUMMARY section here, so the synopsis stands in.
  EXPECT_EQ(parsed.summary(), "The arc.");
  EXPECT_EQ(parsed.synopsis(), "The arc.");
  EXPECT_EQ(parsed.themes(), (Items{"Sea", "Time"}));
  EXPECT_EQ(parsed.takeaways(), Items{"Go"});
  // "Short" has five characters and falls to the length limit.
  EXPECT_EQ(parsed.quotes(), Items{"The sea remembers."});
  EXPECT_EQ(parsed.questions(), Items{});
  EXPECT_EQ(parsed.formulas(), Items{"E = mc^2 \u2014 energy"});
  // "None" has no separator and "x - y" has a one-character definition, so one entry is left; the
  // assertion guards the index below.
  ASSERT_EQ(parsed.glossary().size(), 1u);
  EXPECT_EQ(parsed.glossary()[0].term, "Entropy");
  // KEY POINTS is missing, so the key concepts stand in.
  EXPECT_EQ(parsed.keyPoints(), Items{"Concept"});

  SectionedResponse both("## SUMMARY\nS\n## SYNOPSIS\nY\n## KEY POINTS\n- k\n## KEY CONCEPTS\n- c");
  EXPECT_EQ(both.summary(), "S");
  EXPECT_EQ(both.synopsis(), "Y");
  EXPECT_EQ(both.keyPoints(), Items{"k"});

  SectionedResponse empty("");
  // Absent text is nullopt, while an absent list is merely empty.
  EXPECT_EQ(empty.summary(), std::nullopt);
  EXPECT_EQ(empty.synopsis(), std::nullopt);
  EXPECT_TRUE(empty.keyPoints().empty());
  EXPECT_TRUE(empty.glossary().empty());
  // The fallback between the two also runs the other way.
  EXPECT_EQ(SectionedResponse("## SUMMARY\nOnly").synopsis(), "Only");
}

TEST(SectionedResponse, QuotesKeepOnlyLongOnes) {
  // Eight characters or fewer are dropped; "none" in any case is dropped.
  SectionedResponse parsed("## QUOTES\n- 12345678\n- 123456789\n- NONE\n- \u201cNONE\u201d");
  EXPECT_EQ(parsed.quotes(), Items{"123456789"});
}

}  // namespace
}  // namespace sorvan
