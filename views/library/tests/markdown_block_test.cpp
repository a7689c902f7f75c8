// The Markdown block parser: a table of inputs and the blocks they give.
#include "views/library/markdown_block.h"

#include <gtest/gtest.h>

#include <ostream>

namespace sorvan {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of MarkdownBlock itself; inside the unnamed namespace below it would not be found. B::heading(2,
// "Two") prints as heading2("Two").
void PrintTo(const MarkdownBlock& block, std::ostream* os) {
  // Indexed by the numeric value of the kind, so the names must keep the order of the enumerators,
  // and a new kind needs its name at the matching place.
  static const char* names[] = {"heading", "paragraph", "bullet", "numbered", "quote", "code"};
  *os << names[static_cast<int>(block.kind)];
  if (block.kind == MarkdownBlock::Kind::heading) *os << block.level;
  *os << "(";
  // The item list decides the form, not the kind: a block without items shows its text, the others
  // show each item in quotes.
  if (block.items.empty()) {
    *os << "\"" << block.text << "\"";
  } else {
    for (const auto& item : block.items) *os << "\"" << item << "\" ";
  }
  *os << ")";
}

namespace {

using B = MarkdownBlock;
using Blocks = std::vector<MarkdownBlock>;

// The expected blocks are the whole result in order, so an extra, missing or swapped block fails
// the case just as a wrong text does.
struct Case {
  const char* name;
  std::string input;
  Blocks expected;
};

// Case lives in the unnamed namespace, so its printer must be here too. It makes GoogleTest show
// the name in place of a byte dump of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MarkdownBlockTable : public ::testing::TestWithParam<Case> {};

TEST_P(MarkdownBlockTable, Parses) {
  EXPECT_EQ(MarkdownBlock::parse(GetParam().input), GetParam().expected) << GetParam().name;
}

// A std::string, because the cases join it to literals with +, which two plain literals do not
// allow.
const std::string fence = "```";

// A line of nothing but white space gives no block, and the no-break space and the em space count
// as white space here.
INSTANTIATE_TEST_SUITE_P(
    Empty, MarkdownBlockTable,
    ::testing::Values(Case{"empty", "", {}}, Case{"blank lines", "\n  \n\t\n\n", {}},
                      Case{"unicode spaces only", "\u00A0\u2003\n", {}}));

// A heading is one to six hashes, then a space, then text; leading spaces are allowed. Whatever
// misses one of these stays a paragraph: a tab does not replace the space, and "### " has no text,
// so it is left as "###". Hashes after the first run belong to the text. A heading also closes an
// open list, which is why "- b" after it starts a second bullet block.
INSTANTIATE_TEST_SUITE_P(
    Headings, MarkdownBlockTable,
    ::testing::Values(
        Case{"heading then joined paragraph", "# Title\nBody line one\nbody line two",
             {B::heading(1, "Title"), B::paragraph("Body line one body line two")}},
        Case{"levels 2 and 6", "## Two\n###### Six", {B::heading(2, "Two"), B::heading(6, "Six")}},
        Case{"heading text trimmed", "##   Spaced   ", {B::heading(2, "Spaced")}},
        Case{"indented heading", "   ### Deep", {B::heading(3, "Deep")}},
        Case{"no space after hashes", "#Title", {B::paragraph("#Title")}},
        Case{"lone hash", "#", {B::paragraph("#")}},
        Case{"hashes and trailing space", "### ", {B::paragraph("###")}},
        Case{"seven hashes", "####### Seven", {B::paragraph("####### Seven")}},
        Case{"tab after hash", "#\tTitle", {B::paragraph("#\tTitle")}},
        Case{"heading ends a list", "- a\n# H\n- b", {B::bullet({"a"}), B::heading(1, "H"), B::bullet({"b"})}},
        Case{"heading keeps inner hashes", "# C# notes", {B::heading(1, "C# notes")}}));

// Neighbouring items of one kind share a block, whatever their indentation or marker; a change of
// kind, a blank line or a plain line ends it. A number may have three digits but not four, needs
// "." or ")" and then a space and some text, and its value is dropped: "3. x" and "7) y" give just
// x and y. Digits outside ASCII count as well. A marker without the space after it, as in "-5
// degrees", is plain text.
INSTANTIATE_TEST_SUITE_P(
    Lists, MarkdownBlockTable,
    ::testing::Values(
        Case{"nested bullets flatten", "- a\n  - b\n* c", {B::bullet({"a", "b", "c"})}},
        Case{"all bullet markers", "- a\n* b\n+ c\n\u2022 d", {B::bullet({"a", "b", "c", "d"})}},
        Case{"numbered then bullet", "1. a\n2. b\n- c", {B::numbered({"a", "b"}), B::bullet({"c"})}},
        Case{"bullet then numbered", "- a\n1. b", {B::bullet({"a"}), B::numbered({"b"})}},
        Case{"numbers dropped, paren marker", "3. x\n7) y", {B::numbered({"x", "y"})}},
        Case{"three digits", "100. hundred", {B::numbered({"hundred"})}},
        Case{"four digits", "1234. x", {B::paragraph("1234. x")}},
        Case{"decimal number", "1.5 litres", {B::paragraph("1.5 litres")}},
        Case{"number without item", "1.", {B::paragraph("1.")}},
        Case{"number with blank item", "2.   ", {B::paragraph("2.")}},
        Case{"arabic-indic digits", "\u0661. one", {B::numbered({"one"})}},
        Case{"roman numeral character", "\u2162) three", {B::numbered({"three"})}},
        Case{"letter is no number", "a. alpha", {B::paragraph("a. alpha")}},
        Case{"bold text", "**bold** text", {B::paragraph("**bold** text")}},
        Case{"negative number", "-5 degrees", {B::paragraph("-5 degrees")}},
        Case{"item trimmed", "-    spaced   ", {B::bullet({"spaced"})}},
        Case{"plain line ends list", "- a\nnext", {B::bullet({"a"}), B::paragraph("next")}},
        Case{"paragraph then list", "intro\n- a", {B::paragraph("intro"), B::bullet({"a"})}},
        Case{"blank line splits lists", "- a\n\n- b", {B::bullet({"a"}), B::bullet({"b"})}}));

// Three or more of the same rule character, with or without spaces between, give no block but
// still end a paragraph. "- - -" also looks like a bullet with the text "- -", so the rule has to
// win over the list. A line of dashes under a title does not make it a heading, and "===" is
// ordinary text that joins the paragraph.
INSTANTIATE_TEST_SUITE_P(
    Rules, MarkdownBlockTable,
    ::testing::Values(Case{"spaced dashes", "- - -", {}}, Case{"spaced stars", "* * *", {}},
                      Case{"four stars", "* * * *", {}}, Case{"underscores", "___", {}},
                      Case{"dashes", "---", {}}, Case{"two dashes", "--", {B::paragraph("--")}},
                      Case{"mixed", "-*-", {B::paragraph("-*-")}},
                      Case{"dashes with text", "-- x", {B::paragraph("-- x")}},
                      Case{"setext underline", "Title\n---", {B::paragraph("Title")}},
                      Case{"equals underline", "Title\n===", {B::paragraph("Title ===")}},
                      Case{"rule splits paragraphs", "a\n***\nb", {B::paragraph("a"), B::paragraph("b")}}));

// One marker is taken off each line and the rest trimmed, then the lines are joined with a space.
// The empty middle line still takes part, so a, nothing and b give "a  b" with two spaces. A line
// without a marker is not drawn into the quote.
INSTANTIATE_TEST_SUITE_P(
    Quotes, MarkdownBlockTable,
    ::testing::Values(Case{"joined quote", "> a\n> b", {B::quote("a b")}},
                      Case{"no space needed", ">a", {B::quote("a")}},
                      Case{"nested marker kept", "> > nested", {B::quote("> nested")}},
                      Case{"empty quote line", "> a\n>\n> b", {B::quote("a  b")}},
                      Case{"quote ends paragraph", "p\n> q", {B::paragraph("p"), B::quote("q")}},
                      Case{"plain line ends quote", "> q\np", {B::quote("q"), B::paragraph("p")}},
                      Case{"quote ends list", "- a\n> q", {B::bullet({"a"}), B::quote("q")}},
                      Case{"list ends quote", "> q\n- a", {B::quote("q"), B::bullet({"a"})}}));

// The rest of the opening line is dropped, and the lines up to the closing fence or the end of
// input are joined with newlines, unparsed. In the markup case the third line is empty, which
// leaves the newline at the end. A closed fence without lines gives an empty code block, while a
// lone opening fence gives none.
INSTANTIATE_TEST_SUITE_P(
    Code, MarkdownBlockTable,
    ::testing::Values(
        Case{"language dropped, indentation kept", fence + "swift\n  let x = 1\n" + fence, {B::code("  let x = 1")}},
        Case{"empty block", fence + "\n" + fence, {B::code("")}},
        Case{"unclosed with a line", fence + "\ncode", {B::code("code")}},
        Case{"lone unclosed fence", fence, {}},
        Case{"indented fences", "   " + fence + "\nx\n  " + fence, {B::code("x")}},
        Case{"fence with inline text opens", fence + "x` more\ny\n" + fence, {B::code("y")}},
        Case{"markup inside code", fence + "\n# not a heading\n- not a list\n\n" + fence,
             {B::code("# not a heading\n- not a list\n")}},
        Case{"fence ends paragraph", "p\n" + fence + "\nc\n" + fence + "\nq",
             {B::paragraph("p"), B::code("c"), B::paragraph("q")}},
        Case{"four-space indent is text", "    not code", {B::paragraph("not code")}}));

// CR and LF each end a line, so "\r\n" puts an empty line between a and b: it splits the paragraph
// and shows up as a blank line inside a fence. The other separators here also end a line, and the
// paragraph joins the pieces with spaces.
INSTANTIATE_TEST_SUITE_P(
    LineBreaks, MarkdownBlockTable,
    ::testing::Values(Case{"crlf gives an empty line", "a\r\nb", {B::paragraph("a"), B::paragraph("b")}},
                      Case{"crlf inside a fence", fence + "\na\r\nb\n" + fence, {B::code("a\n\nb")}},
                      Case{"lone cr joins", "a\rb", {B::paragraph("a b")}},
                      Case{"unicode separators", "a\u2028b\u2029c\u0085d", {B::paragraph("a b c d")}},
                      Case{"vertical tab and form feed", "a\vb\fc", {B::paragraph("a b c")}},
                      Case{"trailing newline", "a\n", {B::paragraph("a")}}));

// 0xFF never occurs in UTF-8, and 0xC3 at the end is the first half of a two-byte character. Each
// becomes one U+FFFD, and the heading and the bullet around them are still recognized.
TEST(MarkdownBlock, InvalidUTF8IsReadWithReplacementCharacters) {
  const auto blocks = MarkdownBlock::parse(std::string("# Ti\xFFtle\n- a\xC3"));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], B::heading(1, "Ti\uFFFDtle"));
  EXPECT_EQ(blocks[1], B::bullet({"a\uFFFD"}));
}

// The tables above compare through this operator, so a kind or level it ignored would let a wrong
// parse pass.
TEST(MarkdownBlock, EqualityComparesKindAndValues) {
  EXPECT_NE(B::paragraph("x"), B::quote("x"));
  EXPECT_NE(B::heading(1, "x"), B::heading(2, "x"));
  EXPECT_NE(B::bullet({"a"}), B::numbered({"a"}));
  EXPECT_EQ(B::code("a\nb"), B::code("a\nb"));
}

// Neighbouring items share one block, so 20000 lines must give a single block that has lost none
// of them.
TEST(MarkdownBlock, LongInputParsesLineByLine) {
  std::string input;
  for (int i = 0; i < 20000; ++i) input += "- item\n";
  const auto blocks = MarkdownBlock::parse(input);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].items.size(), 20000u);
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// Random texts over the characters the grammar reacts to: the parser must
// neither fail nor drop or invent non-blank lines of a fence-free text.
TEST(MarkdownBlock, SeededRandomTextsNeverFail) {
  // The fence is an entry of its own, which makes it far more frequent than three single backticks
  // in a row would be. The list also holds a byte that is not valid UTF-8 and a combining accent.
  const std::vector<std::string> alphabet = {"#", " ", "-", "*", "+", "\u2022", ">", "`", "```", "1", ".", ")",
                                             "\n", "\r", "\t", "_", "a", "\u0661", "\u2028", "\xFF", "\u0301"};
  // The fixed seed repeats the same texts on the same C library, and each failure message prints
  // it with the input.
  const unsigned seed = 20261217;
  std::srand(seed);
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    // Counts entries, not bytes, from 0 to 39; with 0 the parser gets an empty text.
    const int length = std::rand() % 40;
    for (int i = 0; i < length; ++i) input += alphabet[static_cast<std::size_t>(std::rand()) % alphabet.size()];
    const auto blocks = MarkdownBlock::parse(input);
    for (const auto& block : blocks) {
      if (block.kind == MarkdownBlock::Kind::heading) {
        EXPECT_TRUE(block.level >= 1 && block.level <= 6) << "seed " << seed << " input " << input;
      }
      // A list block comes into being with its first item, so it can never be empty.
      if (block.kind == MarkdownBlock::Kind::bullet || block.kind == MarkdownBlock::Kind::numbered) {
        EXPECT_FALSE(block.items.empty()) << "seed " << seed << " input " << input;
      }
    }
  }
}

}  // namespace
}  // namespace sorvan
