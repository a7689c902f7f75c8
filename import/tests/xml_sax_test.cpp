#include "import/xml_sax.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan::xml {
namespace {

// Records every event as text: <name attr=value>, </name>, text, [end].
class Recorder : public SaxHandler {
 public:
  std::string events;
  void startElement(std::string_view name, const Attributes& attributes) override {
    events += "<" + std::string(name);
    for (const char* attr : {"epub:type", "id"}) {
      if (auto v = attributes.value(attr))
        events += " " + std::string(attr) + "=" + std::string(*v);
    }
    events += ">";
  }
  void endElement(std::string_view name) override { events += "</" + std::string(name) + ">"; }
  void characters(std::string_view text) override { events += text; }
  void endDocument() override { events += "[end]"; }
};

struct Case {
  const char* name;
  std::string input;
  bool ok;
  std::string events;
};

TEST(XmlSaxTest, EventsAndFailures) {
  const Case cases[] = {
      {"raw names and attributes", "<a><dc:title epub:type=\"toc\" id=\"x\">T</dc:title></a>", true,
       "<a><dc:title epub:type=toc id=x>T</dc:title></a>[end]"},
      {"predefined and numeric entities", "<a>&amp;&lt;&gt;&quot;&apos;&#233;&#x41;</a>", true,
       "<a>&<>\"'\u00E9A</a>[end]"},
      {"CDATA dropped", "<a>x<![CDATA[hidden]]>y</a>", true, "<a>xy</a>[end]"},
      {"stops at an undeclared entity", "<a>x &foo; y</a>", false, "<a>x "},
      {"stops at a mismatched tag", "<a>x<br>y</a>", false, "<a>x<br>y"},
      {"empty input", "", false, ""},
      {"stale Latin-1 declaration is ignored",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\u00E9</a>", true,
       "<a>caf\u00E9</a>[end]"},
      {"stale UTF-16 declaration is ignored",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>caf\u00E9</a>", true,
       "<a>caf\u00E9</a>[end]"},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF<a>x</a>", true, "<a>x</a>[end]"},
      {"no end of document when truncated", "<a><b>x</b>", false, "<a><b>x</b>"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    EXPECT_EQ(parse(c.input, recorder), c.ok) << c.name;
    EXPECT_EQ(recorder.events, c.events) << c.name;
  }
}

// An external entity naming a local file: the reference is an error, so the
// parse stops before any file content could be delivered.
TEST(XmlSaxTest, ExternalEntityIsNeverRead) {
  Recorder recorder;
  EXPECT_FALSE(
      parse("<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x>A&e;B</x>", recorder));
  EXPECT_EQ(recorder.events, "<x>A");
  Recorder parameter;
  EXPECT_FALSE(
      parse("<!DOCTYPE x [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><x>A</x>", parameter));
  EXPECT_EQ(parameter.events.find("root"), std::string::npos);
}

// Nine levels of tenfold entity expansion (a billion "lol"s): the parse ends
// at once without expanding anything.
TEST(XmlSaxTest, EntityExpansionEndsQuickly) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    std::string previous = i == 1 ? "lol" : "lol" + std::to_string(i - 1);
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&" + previous + ";";
    doc += "\">";
  }
  doc += "]><lolz>&lol9;</lolz>";
  Recorder recorder;
  EXPECT_FALSE(parse(doc, recorder));
  EXPECT_LT(recorder.events.size(), 1000u);
}

TEST(XmlSaxTest, HandlerExceptionStopsTheParseAndIsPassedOn) {
  struct Thrower : SaxHandler {
    int starts = 0;
    void startElement(std::string_view, const Attributes&) override {
      if (++starts == 2) throw std::runtime_error("stop");
    }
  } thrower;
  EXPECT_THROW(parse("<a><b/><c/></a>", thrower), std::runtime_error);
  EXPECT_EQ(thrower.starts, 2);
}

}  // namespace
}  // namespace sorvan::xml

namespace sorvan::xml {
namespace {

// Input is fed to the parser in pieces of 1 MiB; a character split across two
// pieces must still arrive whole.
TEST(XmlSaxTest, LargeInputFedInPieces) {
  struct Collector : SaxHandler {
    std::string text;
    bool ended = false;
    void characters(std::string_view t) override { text += t; }
    void endDocument() override { ended = true; }
  } collector;
  std::string body;
  for (int i = 0; i < 700000; ++i) body += "\u00E9";  // 1.4 MB, odd offsets included
  EXPECT_TRUE(parse("<p>x" + body + "</p>", collector));
  EXPECT_TRUE(collector.ended);
  EXPECT_EQ(collector.text, "x" + body);
}

}  // namespace
}  // namespace sorvan::xml
