#include "import/boilerplate_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvan {
namespace {

const std::string kStart = "*** START OF THE PROJECT GUTENBERG EBOOK THE TIME MACHINE ***";
const std::string kEnd = "*** END OF THE PROJECT GUTENBERG EBOOK THE TIME MACHINE ***";

std::string text(std::size_t graphemes) { return std::string(graphemes, 'x'); }

Chapter chapter(std::optional<std::string> title, std::vector<std::string> paragraphs) {
  return Chapter{std::move(title), 1, std::move(paragraphs)};
}

ImportedDocument document(std::vector<Chapter> chapters) {
  return ImportedDocument{"Title", "Author", DocumentFormat::epub, std::move(chapters)};
}

struct Case {
  const char* name;
  std::vector<Chapter> input;
  std::vector<Chapter> expected;
};

TEST(BoilerplateFilterTest, Apply) {
  const std::string long600 = text(600);
  const Case cases[] = {
      {"599 removed, 600 stays",
       {chapter("a", {text(599)}), chapter("b", {text(300), text(300)})},
       {chapter("b", {text(300), text(300)})}},
      {"the title does not count",
       {chapter(text(600), {text(599)}), chapter("b", {long600})},
       {chapter("b", {long600})}},
      {"graphemes are counted, not bytes",
       {chapter("a", {[] {
                  std::string s;
                  for (int i = 0; i < 599; ++i) s += "e\u0301";
                  return s;
                }()}),
        chapter("b", {long600})},
       {chapter("b", {long600})}},
      {"all short: unchanged, frame included",
       {chapter("a", {kStart, "short"}), chapter("b", {"x", kEnd})},
       {chapter("a", {kStart, "short"}), chapter("b", {"x", kEnd})}},
      {"start marker as third paragraph",
       {chapter("front", {"one", "two", kStart, long600}), chapter("b", {long600})},
       {chapter("front", {long600}), chapter("b", {long600})}},
      {"start marker as a title drops only it and earlier chapters",
       {chapter("licence", {long600}), chapter(kStart, {long600})},
       {chapter(std::nullopt, {long600})}},
      {"lower-case marker recognised",
       {chapter("a", {"*** start of the project gutenberg ebook x ***", long600})},
       {chapter("a", {long600})}},
      {"no blank after the asterisks",
       {chapter("a", {"***START OF THE PROJECT GUTENBERG EBOOK", long600})},
       {chapter("a", {"***START OF THE PROJECT GUTENBERG EBOOK", long600})}},
      {"no edition needle",
       {chapter("a", {"*** START OF THIS EBOOK ***", long600})},
       {chapter("a", {"*** START OF THIS EBOOK ***", long600})}},
      {"end marker as a title drops it and all after",
       {chapter("a", {long600}), chapter(kEnd, {long600}), chapter("c", {long600})},
       {chapter("a", {long600})}},
      {"end marker in a paragraph keeps what stands before",
       {chapter("a", {long600, kEnd, "licence"}), chapter("c", {long600})},
       {chapter("a", {long600})}},
      {"start after end: only text after the start is searched",
       {chapter("a", {kEnd, long600}), chapter("b", {kStart, long600, kEnd, "tail"})},
       {chapter("b", {long600})}},
  };
  for (const auto& c : cases) {
    ImportedDocument result = BoilerplateFilter::apply(document(c.input));
    EXPECT_EQ(result.chapters, c.expected) << c.name;
    EXPECT_EQ(result.title, "Title") << c.name;
    EXPECT_EQ(result.author, "Author") << c.name;
    EXPECT_EQ(result.sourceFormat, DocumentFormat::epub) << c.name;
  }
}

TEST(BoilerplateFilterTest, MarkerNeedsBothNeedlesInEitherOrder) {
  EXPECT_TRUE(BoilerplateFilter::isGutenbergMarker("Project Gutenberg *** end of it", "END"));
  EXPECT_TRUE(BoilerplateFilter::isGutenbergMarker(kStart, "START"));
  EXPECT_FALSE(BoilerplateFilter::isGutenbergMarker(kStart, "END"));
  EXPECT_FALSE(BoilerplateFilter::isGutenbergMarker("***  START OF PROJECT GUTENBERG", "START"));
  // Full case mapping: the long s upper-cases to S.
  EXPECT_TRUE(BoilerplateFilter::isGutenbergMarker("*** \u017Ftart of project gutenberg", "START"));
}

TEST(BoilerplateFilterTest, EmptyDocumentStaysEmpty) {
  EXPECT_TRUE(BoilerplateFilter::apply(document({})).chapters.empty());
}

}  // namespace
}  // namespace sorvan
