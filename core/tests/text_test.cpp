/*
 * Pins down the text helpers with small tables and literal cases, chosen mostly at the edges:
 * malformed bytes, combining marks, surrogate pairs, numeric limits and empty input. Each test
 * calls the helpers directly and shares no state with the others. Table rows pair an input with
 * its expected results, so a new edge case usually needs just one more row.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan::text {
namespace {

TEST(TextTest, WhitespaceSets) {
  struct Case {
    char32_t c;
    bool orNewline, spaceOrTab, pattern;
  };
  // In these rows `orNewline` and `pattern` agree, while `spaceOrTab` differs from them at the
  // line-breaking characters. U+200B and U+FEFF are format characters and U+001C is a control
  // outside the accepted range, so they count as no kind of white space.
  const Case cases[] = {
      {U' ', true, true, true},      {U'\t', true, true, true},     {U'\n', true, false, true},
      {U'\r', true, false, true},    {0x0B, true, false, true},     {0x0C, true, false, true},
      {0x85, true, false, true},     {0xA0, true, true, true},      {0x2028, true, false, true},
      {0x2029, true, false, true},   {0x3000, true, true, true},    {0x200B, false, false, false},
      {0xFEFF, false, false, false}, {0x1C, false, false, false},   {U'a', false, false, false},
      {0x202F, true, true, true},    {0x1680, true, true, true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the three checks below read the same for each code
    // point.
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(isWhitespaceOrNewline(c.c), c.orNewline);
    EXPECT_EQ(isSpaceOrTab(c.c), c.spaceOrTab);
    EXPECT_EQ(isPatternWhitespace(c.c), c.pattern);
  }
}

TEST(TextTest, Trimming) {
  EXPECT_EQ(trimmed(" \t\n a b \u00A0\r\n"), "a b");
  // The trailing U+3000 and space go, then the line feed stops the scan although it is white space
  // too.
  EXPECT_EQ(trimmedSpacesAndTabs("\t a\n \u3000"), "a\n");
  EXPECT_EQ(trimmedSpacesAndTabs("\n a \n"), "\n a \n");
  EXPECT_EQ(trimmedOrNil("  x "), std::optional<std::string>("x"));
  EXPECT_EQ(trimmedOrNil(" \n\u2029 "), std::nullopt);
  EXPECT_EQ(trimmedOrNil(""), std::nullopt);
  EXPECT_EQ(trimmed("\u00E9"), "\u00E9");
}

TEST(TextTest, Graphemes) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  // The family emoji is five code points held together by two joiners, and the flag is a pair of
  // regional indicators; each is one cluster.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\r\n", 1},
      {"e\u0301", 1},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"\U0001F1E9\U0001F1EA", 1},
      {"h\u00E9llo", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
  }
  EXPECT_EQ(graphemePrefix("e\u0301tude", 1), "e\u0301");
  EXPECT_EQ(graphemePrefix("ab", 5), "ab");
  EXPECT_EQ(graphemePrefix("ab", 0), "");
  EXPECT_TRUE(hasAtLeastGraphemes("abc", 3));
  // This text has six bytes, so the byte-length shortcut cannot answer and the two clusters must
  // really be counted.
  EXPECT_FALSE(hasAtLeastGraphemes("e\u0301e\u0301", 3));
}

TEST(TextTest, CaseMappingAndNormalisation) {
  EXPECT_EQ(lowercased("\u00C9COLE Stra\u00DFe"), "\u00E9cole stra\u00DFe");
  EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(uppercased("\u017Ftart"), "START");
  EXPECT_EQ(lowercased("\u0130"), "i\u0307");
  EXPECT_TRUE(canonicallyEqual("\u00E9", "e\u0301"));
  EXPECT_FALSE(canonicallyEqual("e", "\u00E9"));
  EXPECT_EQ(nfc("e\u0301"), "\u00E9");
}

TEST(TextTest, StrictDecoders) {
  EXPECT_EQ(decodeUTF8("caf\xC3\xA9"), std::optional<std::string>("caf\u00E9"));
  EXPECT_EQ(decodeUTF8("\xEF\xBB\xBFx"), std::optional<std::string>("\uFEFFx"));
  // In order: an overlong slash, an encoded surrogate, a value above U+10FFFF, a sequence cut
  // short, and a byte that UTF-8 does not use.
  const char* badUTF8[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"};
  for (const char* bad : badUTF8) EXPECT_EQ(decodeUTF8(bad), std::nullopt) << bad;

  EXPECT_EQ(decodeLatin1("\xE9\xFF"), "\u00E9\u00FF");
  EXPECT_EQ(decodeWindows1252("\x93quoted\x94 \x80"), std::optional<std::string>("\u201Cquoted\u201D \u20AC"));
  // The valid "a" in front shows that one unassigned byte fails the whole input, with no partial
  // result.
  for (char b : {'\x81', '\x8D', '\x8F', '\x90', '\x9D'}) {
    EXPECT_EQ(decodeWindows1252(std::string("a") + b), std::nullopt);
  }

  using namespace std::string_literals;
  // The `s` suffix keeps the embedded zero bytes; a plain literal would end at the first one when
  // converted to a string view.
  EXPECT_EQ(decodeUTF16("\xFE\xFF\x00h\x00i"s), std::optional<std::string>("hi"));
  EXPECT_EQ(decodeUTF16("\xFF\xFEh\x00i\x00"s), std::optional<std::string>("hi"));
  EXPECT_EQ(decodeUTF16("\x00h\x00i"s), std::optional<std::string>("hi"));
  EXPECT_EQ(decodeUTF16("\xD8\x3D\xDE\x00"s), std::optional<std::string>("\U0001F600"));
  // A high surrogate followed by an ordinary letter is unpaired, so decoding fails instead of
  // substituting a character.
  EXPECT_EQ(decodeUTF16("\xD8\x3D\x00h"s), std::nullopt);
  EXPECT_EQ(decodeUTF16("\x00h\x00"s), std::nullopt);
}

TEST(TextTest, Utf16Offsets) {
  // One unit each for the two letters and two for the emoji, although they take 1, 2 and 4 bytes.
  EXPECT_EQ(utf16Length("a\u00E9\U0001F600"), 4u);
  EXPECT_EQ(fromUTF16(toUTF16("x\U0001F600y")), "x\U0001F600y");
}

TEST(TextTest, PercentDecoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The failing rows cover a cut-off escape, bad hex digits, an escape that yields invalid UTF-8,
  // and an encoded NUL.
  const Case cases[] = {
      {"Text/ch%201.xhtml", "Text/ch 1.xhtml"},
      {"caf%C3%A9", "caf\u00E9"},
      {"plain", "plain"},
      {"100%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},
      {"a%00b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecoded(c.in), c.out) << c.in;
}

TEST(TextTest, PathPieces) {
  struct Case {
    std::string path, extension, last, stem;
  };
  // Only the last dot separates an extension, and a dot in first position does not count. The
  // final row shows the trailing slash being dropped before the name is taken.
  const Case cases[] = {
      {"/books/Book.EPUB", "EPUB", "Book.EPUB", "Book"},
      {"README", "", "README", "README"},
      {"/x/The.Odyssey.epub", "epub", "The.Odyssey.epub", "The.Odyssey"},
      {"a.tar.gz", "gz", "a.tar.gz", "a.tar"},
      {".epub", "", ".epub", ".epub"},
      {"/home/u/.hidden", "", ".hidden", ".hidden"},
      {"book.", "", "book.", "book"},
      {"/dir/book.pdf/", "pdf", "book.pdf", "book"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathExtension(c.path), c.extension);
    EXPECT_EQ(lastPathComponent(c.path), c.last);
    EXPECT_EQ(lastComponentDeletingExtension(c.path), c.stem);
  }
}

TEST(TextTest, Lines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines("a\nb\r\nc\rd\u2028e\u2029f\u0085g"), (V{"a", "b", "c", "d", "e", "f", "g"}));
  // A terminator ends a line and does not start another, so "a\n" is one line and a lone "\n" is
  // one empty line.
  EXPECT_EQ(lines("a\n"), V{"a"});
  EXPECT_EQ(lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(lines(""), V{});
  EXPECT_EQ(lines("\n"), V{""});
}

TEST(TextTest, ParseInt) {
  struct Case {
    std::string in;
    std::optional<int64_t> out;
  };
  // `{}` means absent. U+2212, the typographic minus, is refused since only the ASCII signs count,
  // and the last three numbers sit on or just past the 64-bit limits.
  const Case cases[] = {
      {"42", 42},     {"-7", -7},          {"+3", 3},
      {"", {}},       {"-", {}},           {" 1", {}},
      {"1 ", {}},     {"\u22127", {}},     {"1.0", {}},
      {"12a", {}},    {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},         {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.out) << c.in;
}

TEST(TextTest, Sha256) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TextTest, Regex) {
  Regex spaces(R"(\s+)");
  EXPECT_EQ(spaces.replaceAll("a \u00A0\n\tb", " "), "a b");
  EXPECT_EQ(spaces.split(" a  b "), (std::vector<std::string>{"", "a", "b", ""}));

  // The backreference must also ignore case, or the opening H2 below would not pair with the
  // closing h2.
  Regex heading(R"(<(h[1-6])[^>]*>([\s\S]*?)</\1>)", /*caseInsensitive=*/true);
  auto m = heading.firstMatch("x\U0001F600<H2 id=a>T\u00EDtle</h2>");
  ASSERT_TRUE(m);
  // The x is one unit and one byte, the emoji two units and four bytes: 1 + 2 = 3 and 1 + 4 = 5.
  EXPECT_EQ(m->start16, 3u);
  EXPECT_EQ(m->start, 5u);
  EXPECT_EQ(*m->groups[2], "T\u00EDtle");
  EXPECT_FALSE(heading.search("<h1>unclosed"));

  Regex optional("a(b)?");
  auto all = optional.matches("a ab");
  ASSERT_EQ(all.size(), 2u);
  // A group that took no part in the match is absent, which differs from one that matched an empty
  // string.
  EXPECT_FALSE(all[0].groups[1].has_value());
  EXPECT_EQ(*all[1].groups[1], "b");
  EXPECT_EQ(Regex("(\\w+)@").replaceAll("me@ you@", "<$1>"), "<me> <you>");

  // A lazy scan over a long input must not exhaust the stack.
  std::string longText = "<p>" + std::string(200000, 'x');
  EXPECT_FALSE(Regex(R"(<p>[\s\S]*?</p>)").search(longText));
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

}  // namespace
}  // namespace sorvan::text
