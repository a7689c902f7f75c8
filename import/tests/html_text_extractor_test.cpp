/*
 * Checks how the markup of a content document becomes heading and paragraph blocks. Bytes are
 * decoded to UTF-8, named HTML entities are rewritten so that an XML parser accepts them, and the
 * parsed elements are walked. Where the markup is not well-formed XML, regular expressions produce
 * the blocks instead, and the walk's partial result is kept if it holds more text. The tests cover
 * the whole route through blocks() as well as the single steps.
 */
#include "import/html_text_extractor.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/import_error.h"

namespace sorvan {
namespace {

using Blocks = std::vector<HTMLBlock>;
HTMLBlock h(int level, std::string text) { return HTMLBlock::heading(level, std::move(text)); }
HTMLBlock p(std::string text) { return HTMLBlock::paragraph(std::move(text)); }

// The title in the head is there to be ignored: "Doc title" appears in none of the expected
// blocks.
std::string body(const std::string& inner) {
  return "<html><head><title>Doc title</title></head><body>" + inner + "</body></html>";
}

struct BlocksCase {
  const char* name;
  std::string input;
  Blocks expected;
};

// The two routes treat some markup differently. On the XML walk "<br/>" joins its neighbours with
// a blank, giving "One two", while the unclosed "<br>" forces the fallback, where it splits the
// paragraph. A skipped element needs a depth count: with a mere flag, the inner "</svg>" would end
// the skipping and let "hidden" through. In "<h2>a<h3>b</h3>c</h2>" the open heading changes to
// level 3 and keeps "a", and "c" is left over as a paragraph.
TEST(HTMLTextExtractorTest, BlocksFromDocuments) {
  const BlocksCase cases[] = {
      {"common entities", body("<p>a&nbsp;b&mdash;c&eacute;</p>"), {p("a b\u2014c\u00E9")}},
      {"other HTML5 entities are mapped",
       body("<p>Mar&iacute;a &hearts; &Eacute;cole &euro;</p>"),
       {p("Mar\u00EDa \u2665 \u00C9cole \u20AC")}},
      {"unknown entity removed", body("<p>a&notanentity;b</p>"), {p("ab")}},
      {"XML entities decoded by the parser",
       body("<p>&amp; &lt; &gt; &quot; &apos; &#233; &#x41;</p>"),
       {p("& < > \" ' \u00E9 A")}},
      {"markup characters of HTML5 entities stay text",
       body("<p>&LT;b&GT; &AMP;</p>"),
       {p("<b> &")}},
      {"soft hyphen removed", body("<p>hy&shy;phen</p>"), {p("hyphen")}},
      {"line break joins with a blank", body("<p>One<br/>two</p>"), {p("One two")}},
      {"inline elements run together", body("<p>a<span>b</span></p>"), {p("ab")}},
      {"heading with inline element", body("<h2>Title <em>here</em></h2>"), {h(2, "Title here")}},
      {"upper-case heading tags", body("<H1>Up</H1><P>x</P>"), {h(1, "Up"), p("x")}},
      {"h7 is no heading", body("<p>x<h7>y</h7>z</p>"), {p("xyz")}},
      {"empty heading gives nothing", body("<h1> </h1><p>x</p>"), {p("x")}},
      {"an inner heading takes over and keeps the text before it",
       body("<h2>a<h3>b</h3>c</h2>"),
       {h(3, "ab"), p("c")}},
      {"skipped elements",
       body("<script>s</script><style>t</style><svg><text>u</text></svg><p>v</p>"),
       {p("v")}},
      {"nested skipped elements are counted",
       body("<svg><svg>a</svg>hidden<h1>no</h1></svg><p>shown</p>"),
       {p("shown")}},
      {"prefixed svg is not skipped",
       "<html xmlns:svg=\"s\"><body><svg:svg>drawn</svg:svg></body></html>",
       {p("drawn")}},
      {"cells and list items",
       body("<table><tr><td>a</td><td>b</td></tr></table><ul><li>c</li></ul>"),
       {p("a"), p("b"), p("c")}},
      {"pre collapsed", body("<pre>a\n    b\tc</pre>"), {p("a b c")}},
      {"loose body text", body("<div>a</div>loose<div>b</div>"), {p("a"), p("loose"), p("b")}},
      {"CDATA dropped", body("<p>a<![CDATA[b]]>c</p>"), {p("ac")}},
      {"empty document", "", {}},
      {"white space only", "  \n\t ", {}},
      {"not XML falls back to expressions", "<p>One<br>two</p>", {p("One"), p("two")}},
      {"uncovered entity falls back", "<p>a &x; b</p>", {p("a &x; b")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTMLTextExtractor::blocks(c.input), c.expected) << c.name;
  }
}

// The walk stops at "&x;" after the body ended; a comment it skipped hides a
// "</head>" from the fallback, whose head pattern then swallows the header, so
// the partial XML blocks hold more text and win.
TEST(HTMLTextExtractorTest, PartialXMLBlocksWinOverAShorterFallback) {
  // The single-letter "&x;" passes entity repair unchanged, which is why the parser fails on it,
  // after the header's block has been gathered.
  std::string doc =
      "<html><body><header>A long header paragraph</header></body>"
      "<!-- </head> --></html>&x;";
  EXPECT_EQ(HTMLTextExtractor::blocks(doc), (Blocks{p("A long header paragraph")}));
}

// With a budget, the blocks of one document are checked against the
// paragraph limit as they are gathered, on the XML walk and on the
// regular-expression fallback (an unclosed element makes the markup no XML),
// and a requested stop ends either. The budget itself is left unchanged.
TEST(HTMLTextExtractorTest, ABudgetBoundsTheBlocksAndStopsTheExtraction) {
  // Both inputs give four blocks. The heading counts towards the paragraph limit, so a limit of 4
  // passes and 3 refuses.
  const std::string wellFormed = body("<h1>T</h1><p>a</p><p>b</p><p>c</p>");
  const std::string malformed = "<h1>T</h1><p>a</p><p>b<p>c";
  DocumentLimits threeParagraphs;
  threeParagraphs.maxParagraphs = 3;
  DocumentLimits fourParagraphs;
  fourParagraphs.maxParagraphs = 4;
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    const std::string* markup;
    DocumentLimits limits;
    bool stop;
    const char* refusal;  // null: the blocks come back
  };
  const Case cases[] = {
      {"XML within the limit", &wellFormed, fourParagraphs, false, nullptr},
      {"XML past the limit", &wellFormed, threeParagraphs, false, "the book has more paragraphs than the limit of 3"},
      {"fallback within the limit", &malformed, fourParagraphs, false, nullptr},
      {"fallback past the limit", &malformed, threeParagraphs, false,
       "the book has more paragraphs than the limit of 3"},
      {"XML stopped", &wellFormed, fourParagraphs, true, "stop"},
      {"fallback stopped", &malformed, fourParagraphs, true, "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default stop_token has no stop state and never reports a stop. Each row gets a budget of
    // its own, so a refusal in one row cannot affect the next.
    DocumentBudget budget(c.limits, c.stop ? stopped.get_token() : std::stop_token());
    if (!c.refusal) {
      EXPECT_EQ(HTMLTextExtractor::blocks(*c.markup, &budget).size(), 4u);
    } else if (c.stop) {
      EXPECT_THROW((void)HTMLTextExtractor::blocks(*c.markup, &budget), Cancelled);
    } else {
      try {
        (void)HTMLTextExtractor::blocks(*c.markup, &budget);
        ADD_FAILURE() << "no refusal";
      } catch (const ImportError& e) {
        EXPECT_EQ(e, ImportError::malformedDocument(c.refusal));
      }
    }
    // This holds after a refusal or a stop too: adding the blocks to the running total is left to
    // the caller.
    EXPECT_EQ(budget.paragraphs(), 0);
  }
}

TEST(HTMLTextExtractorTest, DecodingOrder) {
  struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A byte-order mark decides first, then valid UTF-8, then Windows-1252. "caf\xC3\xA9" is valid
  // UTF-8 and has to be read as such, since Windows-1252 would also accept it and give two wrong
  // characters. A final \xE9 starts a UTF-8 sequence that never completes, so the text is read as
  // a single-byte encoding. The UTF-16 strings carry an explicit length because their zero bytes
  // would end a C string.
  const DecodeCase cases[] = {
      {"UTF-8", "caf\xC3\xA9", "caf\u00E9"},
      {"Latin-1, odd length", "caf\xE9", "caf\u00E9"},
      {"Latin-1, even length", "cafe\xE9", "cafe\u00E9"},
      {"Windows-1252 quotes", "\x93q\x94", "\u201Cq\u201D"},
      {"undefined Windows-1252 byte as Latin-1", "a\x81", "a\u0081"},
      {"UTF-16 big-endian with mark", std::string("\xFE\xFF\x00h\x00\xE9", 6), "h\u00E9"},
      {"UTF-16 little-endian with mark", std::string("\xFF\xFEh\x00\xE9\x00", 6), "h\u00E9"},
      {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBFx", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTMLTextExtractor::decodedText(c.bytes), c.expected) << c.name;
  }
}

// A Latin-1 document in both parities, and UTF-8 text under a stale
// ISO-8859-1 declaration: the parser reads UTF-8 and no mojibake appears.
TEST(HTMLTextExtractorTest, LegacyEncodedDocuments) {
  EXPECT_EQ(HTMLTextExtractor::blocks("<p>caf\xE9</p>"), (Blocks{p("caf\u00E9")}));
  EXPECT_EQ(HTMLTextExtractor::blocks("<p>cafe\xE9</p>"), (Blocks{p("cafe\u00E9")}));
  EXPECT_EQ(HTMLTextExtractor::blocks(
                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p>caf\xC3\xA9</p>"),
            (Blocks{p("caf\u00E9")}));
}

// Entities that XML predefines and numeric references stay for the parser to decode. Those that
// stand for markup characters become numeric references, so "&LT;" turns into "&#60;" and cannot
// open a tag. Replacement makes one pass: "&amp;nbsp;" is not repaired into "&amp;" plus a blank.
// A name of 31 characters is still recognised as an entity, and one of 32 is left as text.
TEST(HTMLTextExtractorTest, RepairEntities) {
  const std::pair<std::string, std::string> cases[] = {
      {"&ampere;", "&ampere;"},  // "amp" then "e" matches the lookahead
      {"&lta;", "&lta;"},
      {"&x;", "&x;"},  // a single letter is not matched
      {"&gtr;", ""},   // no such entity
      {"&hearts;", "\u2665"},
      {"Mar&iacute;a", "Mar\u00EDa"},
      {"&Eacute;cole", "\u00C9cole"},
      {"&amp; &lt; &gt; &quot; &apos;", "&amp; &lt; &gt; &quot; &apos;"},
      {"&#233; &#xE9;", "&#233; &#xE9;"},
      {"&amp;nbsp;", "&amp;nbsp;"},
      {"a&nbsp;b", "a\u00A0b"},
      {"hy&shy;phen", "hyphen"},
      {"&LT;&AMP;&QUOT;", "&#60;&#38;&#34;"},
      {"&nvgt;", "&#62;\u20D2"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&abcdefghijklmnopqrstuvwxyz12345;", ""},  // 31 characters: removed
      {"&abcdefghijklmnopqrstuvwxyz123456;", "&abcdefghijklmnopqrstuvwxyz123456;"},
      {"a & b &; &1;", "a & b &; &1;"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(HTMLTextExtractor::repairEntities(input), expected) << input;
  }
}

TEST(HTMLTextExtractorTest, CleanedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a \t\n b  ", "a b"},
      {"a\u00A0\u00A0b", "a b"},
      {"\u2028x\u3000", "x"},
      {"a\u200Bb", "a\u200Bb"},  // zero width space is no white space
      {"", ""},
      {" \r\n ", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(HTMLTextExtractor::cleanedText(input), expected) << input;
  }
}

TEST(HTMLTextExtractorTest, TextLengthCountsGraphemes) {
  // The letter and its combining accent make one grapheme, so the blocks give 1 + 2 with nothing
  // added between them.
  EXPECT_EQ(HTMLTextExtractor::textLength({h(1, "e\u0301"), p("ab")}), 3u);
  EXPECT_EQ(HTMLTextExtractor::textLength({}), 0u);
}

// A heading runs to the end tag of its own level: in "<h1>a</h2>b</h1>" the stray "</h2>" becomes
// a blank and the result is "a b". Inline tags become blanks as well, so "a<span>b</span>c" gives
// "a b c", where the XML walk would run the letters together. Entities are not decoded on this
// route.
TEST(HTMLTextExtractorTest, RegexBlocks) {
  const BlocksCase cases[] = {
      {"heading with attributes and inner tags",
       "<h2 class=\"c\">A <b>B</b></h2>rest",
       {h(2, "A B"), p("rest")}},
      {"case-insensitive, blanks before the end bracket", "<H3>X</h3 >", {h(3, "X")}},
      {"heading ends at its own level", "<h1>a</h2>b</h1>", {h(1, "a b")}},
      {"script, style and head removed",
       "<head><title>T</title></head><SCRIPT>x</script><style>y</STYLE>body",
       {p("body")}},
      {"entities stay as written", "<p>a &amp; b &#233;</p>", {p("a &amp; b &#233;")}},
      {"block tags split paragraphs",
       "<div>one</div><DIV>two</div><p>a<br>b",
       {p("one"), p("two"), p("a"), p("b")}},
      {"other tags become blanks", "a<span>b</span>c", {p("a b c")}},
      {"characters beyond the basic plane",
       "<p>\U0001F600</p><h1>\u00E9\U0001F600</h1>x",
       {p("\U0001F600"), h(1, "\u00E9\U0001F600"), p("x")}},
      {"empty heading dropped", "<h1> <br> </h1>x", {p("x")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTMLTextExtractor::regexBlocks(c.input), c.expected) << c.name;
  }
}

TEST(HTMLTextExtractorTest, ParagraphBlocks) {
  // Runs of line breaks between pieces produce no empty paragraphs.
  EXPECT_EQ(HTMLTextExtractor::paragraphBlocks("<li>a</li><tr>b</tr>\n\n\nc"),
            (Blocks{p("a"), p("b"), p("c")}));
  EXPECT_EQ(HTMLTextExtractor::paragraphBlocks(""), Blocks{});
}

// An external entity and nine levels of tenfold entity expansion inside a
// content document: no file content appears and the result stays small.
TEST(HTMLTextExtractorTest, XMLAttacksInContentDocuments) {
  auto xxe = HTMLTextExtractor::blocks(
      "<!DOCTYPE html [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<html><body><p>A&e;B</p></body></html>");
  for (const auto& block : xxe) EXPECT_EQ(block.text.find("root:"), std::string::npos);

  std::string laughs = "<!DOCTYPE html [<!ENTITY a0 \"lol\">";
  // Full expansion of a9 would give 10^9 copies of "lol". The bound of 10,000 checked below leaves
  // room for a short partial result but not for that.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><html><body><p>x &a9; y</p></body></html>";
  EXPECT_LT(HTMLTextExtractor::textLength(HTMLTextExtractor::blocks(laughs)), 10000u);
}

// Thousands of unclosed start tags make the lazy patterns scan to the end from
// each of them (quadratic time); the step budget ends the search quickly.
TEST(HTMLTextExtractorTest, HostileMarkupCannotRunAway) {
  // The first string is 200,000 characters long. Scanning to the end from each of its 20,000 start
  // tags would take about 2 * 10^9 steps.
  std::string scripts;
  for (int i = 0; i < 20000; ++i) scripts += "<script>x ";
  std::string headings;
  for (int i = 0; i < 20000; ++i) headings += "<h1>x ";
  std::string brackets(200000, '<');
  for (const auto* markup : {&scripts, &headings, &brackets}) {
    auto blocks = HTMLTextExtractor::regexBlocks(*markup);
    // None of the inputs closes a tag, so at most one run of loose text can remain. The call to
    // blocks() after it has no expected value; it has to return in reasonable time.
    EXPECT_LE(blocks.size(), 1u);
    (void)HTMLTextExtractor::blocks(*markup);
  }
}

}  // namespace
}  // namespace sorvan
