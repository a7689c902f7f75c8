/*
 * Checks how the blocks of one document become chapters. The shallowest heading level present
 * decides: if it occurs at least twice, each such heading starts a chapter and text before the
 * first forms a preamble; otherwise the document stays one chapter. The contents title then names
 * the single chapter or the preamble, and headings not used as titles are kept as paragraphs.
 */
#include "import/html_chapters.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

HTMLBlock h(int level, std::string text) { return HTMLBlock::heading(level, std::move(text)); }
HTMLBlock p(std::string text) { return HTMLBlock::paragraph(std::move(text)); }
Chapter ch(std::optional<std::string> title, std::vector<std::string> paragraphs) {
  return Chapter{std::move(title), 1, std::move(paragraphs)};
}

struct Case {
  const char* name;
  std::vector<HTMLBlock> blocks;
  std::optional<std::string> tocTitle;
  std::vector<Chapter> expected;
};

TEST(HTMLChaptersTest, ChaptersFromBlocks) {
  const Case cases[] = {
      {"no heading, toc title", {p("a"), p("b")}, "Toc", {ch("Toc", {"a", "b"})}},
      {"no heading, no toc title", {p("a")}, std::nullopt, {ch(std::nullopt, {"a"})}},
      {"empty document still gives one chapter", {}, std::nullopt, {ch(std::nullopt, {})}},
      {"one h1 then h2s, no toc title",
       {h(1, "One"), p("a"), h(2, "Sub"), p("b")},
       std::nullopt,
       {ch("One", {"a", "Sub", "b"})}},
      {"one h1 differing from the toc title becomes a paragraph",
       {h(1, "One"), p("a"), h(2, "Sub")},
       "Toc",
       {ch("Toc", {"One", "a", "Sub"})}},
      {"a heading equal to the title is dropped", {h(1, "Toc"), p("a")}, "Toc", {ch("Toc", {"a"})}},
      {"equality is canonical equivalence",
       {h(1, "Caf\u00E9"), p("a")},
       "Cafe\u0301",
       {ch("Cafe\u0301", {"a"})}},
      {"two h2 without h1 split, preamble titled by the toc",
       {p("pre"), h(2, "A"), p("a"), h(3, "deep"), h(2, "B"), p("b")},
       "Toc",
       {ch("Toc", {"pre"}), ch("A", {"a", "deep"}), ch("B", {"b"})}},
      {"split without preamble ignores the toc title",
       {h(2, "A"), h(2, "B"), p("b")},
       "Toc",
       {ch("A", {}), ch("B", {"b"})}},
      {"split preamble without toc title is untitled",
       {p("pre"), h(1, "A"), h(1, "B")},
       std::nullopt,
       {ch(std::nullopt, {"pre"}), ch("A", {}), ch("B", {})}},
      {"one top-level heading among deeper ones",
       {h(3, "x"), h(2, "Top"), h(3, "y")},
       std::nullopt,
       {ch("x", {"Top", "y"})}},
  };
  for (const auto& c : cases) {
    auto result = chapters(c.blocks, c.tocTitle);
    EXPECT_EQ(result, c.expected) << c.name;
    for (const auto& chapter : result) EXPECT_EQ(chapter.headingLevel, 1) << c.name;
  }
}

}  // namespace
}  // namespace sorvan
