/*
 * Checks the package stage of an EPUB import, first piece by piece on literal strings and then as
 * a whole on small built archives. The container names the package file, that file gives manifest
 * and spine, and the NCX and navigation documents add titles whose links are resolved to archive
 * paths. The parsers take text and return plain results. readPackage joins the steps on an open
 * ZipArchive and throws ImportError with the sentence that the failure tests compare.
 */
#include "import/epub_package.h"

#include <gtest/gtest.h>

#include "core/import_error.h"
#include "import/tests/epub_builder.h"

namespace sorvan::epub {
namespace {

using testing::EpubBuilder;
using testing::TempDir;

// Rows hold href, base folder and expected archive path. "../Images/a.png" from OEBPS/Text loses
// Text and gives OEBPS/Images/a.png. In "../../x.html" from A the second ".." finds nothing left
// to remove and is dropped, so the link stays inside the archive root. A leading slash discards
// the base.
TEST(EpubPackageTest, Resolve) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"../Images/a.png", "OEBPS/Text", "OEBPS/Images/a.png"},
      {"/OPS/ch1.xhtml", "OEBPS", "OPS/ch1.xhtml"},
      {"ch%201.xhtml", "", "ch 1.xhtml"},
      {"../../x.html", "A", "x.html"},
      {"./a//b/./c.xhtml", "OEBPS", "OEBPS/a/b/c.xhtml"},
      {"a.xhtml", "A//B", "A//B/a.xhtml"},   // empty segments of the base stay
      {"bad%zz.xhtml", "", "bad%zz.xhtml"},  // decoding fails: used as written
      {"a%00.png", "", "a%00.png"},          // a decoded NUL is a decoding failure
      {"", "OEBPS", "OEBPS"},
  };
  for (const auto& [href, base, expected] : cases) {
    EXPECT_EQ(resolve(href, base), expected) << href << " against " << base;
  }
  // folderOf supplies the base for resolve. A file at the root gives the empty string, which
  // resolve joins without a slash.
  EXPECT_EQ(folderOf("OEBPS/content.opf"), "OEBPS");
  EXPECT_EQ(folderOf("content.opf"), "");
}

// The first rootfile with a non-empty path and either the package media type or none wins, so a
// PDF rendition listed earlier is passed over. A path found before the markup breaks still counts,
// as g.opf shows.
TEST(EpubPackageTest, ContainerParser) {
  using testing::containerXML;
  using testing::rootfile;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {containerXML(rootfile("a.opf")), "a.opf"},
      {containerXML(rootfile("book.pdf", "application/pdf") + rootfile("b.opf")), "b.opf"},
      {containerXML("<rootfile full-path=\"c.opf\"/>"), "c.opf"},  // no media type: accepted
      {containerXML("<rootfile media-type=\"application/oebps-package+xml\"/>" + rootfile("d.opf")),
       "d.opf"},
      {containerXML("<rootfile full-path=\"\"/>" + rootfile("e.opf")), "e.opf"},
      {containerXML("<x:rootfile full-path=\"f.opf\"/>"), std::nullopt},  // names compared exactly
      {containerXML(""), std::nullopt},
      {"<container><rootfiles><rootfile full-path=\"g.opf\"/><broken", "g.opf"},
      {"not xml", std::nullopt},
  };
  for (const auto& [data, expected] : cases) {
    EXPECT_EQ(ContainerParser::opfPath(data), expected) << data;
  }
}

TEST(EpubPackageTest, OPFParser) {
  std::string data = testing::opfXML(
      "<dc:title> </dc:title><dc:title>The <i>Real</i>\n Title</dc:title>"
      "<dc:creator>First Author</dc:creator><dc:creator>Second</dc:creator>",
      testing::item("c1", "ch1.xhtml") +
          testing::item("nav", "nav.xhtml", "application/xhtml+xml",
                        " properties=\"nav  scripted\"") +
          "<item id=\"nohref\" media-type=\"text/css\"/>" + "<item id=\"notype\" href=\"x.bin\"/>" +
          testing::item("c1", "replaced.xhtml"),
      testing::itemref("c1") + testing::itemref("nav", " linear=\"NO\"") + "<itemref/>" +
          testing::itemref("notype", " linear=\"yes\""),
      " toc=\"ncx\"");
  OPFParser::Result result = OPFParser::parse(data);
  EXPECT_EQ(result.title, "The Real Title");
  EXPECT_EQ(result.author, "First Author");
  // Five items go in: nohref is dropped for want of an href, and the second c1 overwrites the
  // first, which leaves three.
  ASSERT_EQ(result.manifest.size(), 3u);
  EXPECT_EQ(result.manifest.at("c1").href, "replaced.xhtml");
  EXPECT_EQ(result.manifest.at("nav").properties, (std::set<std::string>{"nav", "scripted"}));
  EXPECT_EQ(result.manifest.at("notype").mediaType, "");
  // A repeated id keeps its first position although its href is the later one.
  EXPECT_EQ(result.manifestOrder, (std::vector<std::string>{"c1", "nav", "notype"}));
  // linear="NO" takes nav out of the reading order even in capitals, and an itemref without idref
  // adds nothing.
  EXPECT_EQ(result.spineIdrefs, (std::vector<std::string>{"c1", "notype"}));
  EXPECT_EQ(result.spineTocId, "ncx");

  OPFParser::Result empty = OPFParser::parse("<package><spine/></package>");
  EXPECT_FALSE(empty.title);
  EXPECT_FALSE(empty.spineTocId);
  EXPECT_TRUE(empty.spineIdrefs.empty());
}

// Entries come in document order, a parent before its nested points, with src unresolved and its
// fragment kept. The first label of a point wins, so "Later" is ignored. A blank label or a
// missing src drops that point alone. The three entries gathered before the parser stops are still
// returned.
TEST(EpubPackageTest, NCXParser) {
  std::string data =
      "<ncx><navMap>"
      "<navPoint><navLabel><text>  One </text></navLabel><navLabel><text>Later</text></navLabel>"
      "<content src=\"ch1.xhtml#s1\"/>"
      "<navPoint><navLabel><text>Nested</text></navLabel><content src=\"ch2.xhtml\"/></navPoint>"
      "</navPoint>"
      "<navPoint><navLabel><text> </text></navLabel><content src=\"empty.xhtml\"/></navPoint>"
      "<navPoint><navLabel><text>No src</text></navLabel><content/></navPoint>"
      "<navPoint><navLabel><text>a&amp;b</text></navLabel><content src=\"ch3.xhtml\"/></navPoint>"
      "<navPoint><navLabel><text>x&nbsp;y</text></navLabel><content src=\"ch4.xhtml\"/></navPoint>"
      "<navPoint><navLabel><text>After</text></navLabel><content src=\"ch5.xhtml\"/></navPoint>"
      "</navMap></ncx>";
  // "&nbsp;" is not repaired in an NCX: the parser stops there.
  EXPECT_EQ(NCXParser::entries(data),
            (std::vector<TocEntry>{
                {"ch1.xhtml#s1", "One"}, {"ch2.xhtml", "Nested"}, {"ch3.xhtml", "a&b"}}));
}

// Links count inside a nav whose epub:type or plain type is toc. The page-list nav nested in the
// toc does not end it: its own link counts and so does the one after it. Entities are repaired
// here, unlike in an NCX, so the label with the dash survives. Links without href or with blank
// text are left out.
TEST(EpubPackageTest, NavDocumentParser) {
  std::string data =
      "<html xmlns:epub=\"http://www.idpf.org/2007/ops\"><body>"
      "<nav epub:type=\"landmarks\"><ol><li><a href=\"cover.xhtml\">Cover</a></li></ol></nav>"
      "<nav epub:type=\"toc\"><ol><li><a href=\"ch1.xhtml\">One&nbsp;&mdash; <b>bold</b></a>"
      "<ol><li><a href=\"ch1.xhtml#s\">Deep</a></li></ol></li>"
      "<li><a>No href</a></li><li><a href=\"e.xhtml\"> </a></li>"
      "<nav epub:type=\"page-list\"><a href=\"p.xhtml\">Nested nav counts</a></nav>"
      "<li><a href=\"ch2.xhtml\">After nested</a></li></ol></nav>"
      "<nav type=\"toc\"><a href=\"t.xhtml\">Typed</a></nav>"
      "<nav><a href=\"n.xhtml\">Untyped</a></nav>"
      "</body></html>";
  EXPECT_EQ(NavDocumentParser::entries(data),
            (std::vector<TocEntry>{{"ch1.xhtml", "One \u2014 bold"},
                                   {"ch1.xhtml#s", "Deep"},
                                   {"p.xhtml", "Nested nav counts"},
                                   {"ch2.xhtml", "After nested"},
                                   {"t.xhtml", "Typed"}}));
}

// --- The package stage on built archives ------------------------------------------

struct Fixture {
  TempDir dir;
  std::filesystem::path write(const EpubBuilder& builder) { return builder.writeTo(dir); }
  std::filesystem::path writeBytes(const std::string& bytes) {
    return dir.write("book.epub", bytes);
  }
};

// Opening the archive and reading the package both sit in the try, so an ImportError from either
// comes back as its payload. Other exception types pass through and fail the test. The "no
// failure" result lets a table row expect success.
std::string failureOf(const std::filesystem::path& path) {
  try {
    ZipArchive archive(path);
    readPackage(archive);
  } catch (const ImportError& error) {
    return error.payload();
  }
  return "no failure";
}

// A container without a rootfile gets the same sentence as a missing container, while a missing
// package file is named by its path. A spine whose sole reference is non-linear counts as empty,
// but a reference to an id absent from the manifest passes at this stage.
TEST(EpubPackageTest, PackageFailures) {
  using namespace testing;
  Fixture f;
  const std::pair<EpubBuilder, std::string> cases[] = {
      {EpubBuilder().add("mimetype", "application/epub+zip"),
       "missing or invalid META-INF/container.xml"},
      {EpubBuilder().add("META-INF/container.xml", containerXML("")),
       "missing or invalid META-INF/container.xml"},
      {EpubBuilder().add("META-INF/container.xml", containerXML(rootfile("OPS/p.opf"))),
       "missing OPF package file at OPS/p.opf"},
      {book("", item("c", "c.xhtml"), itemref("c", " linear=\"NO\"")), "OPF spine is empty"},
      {book("", "", ""), "OPF spine is empty"},
      {book("", "", itemref("missing")), "no failure"},  // only the spine is tested here
  };
  for (const auto& [builder, expected] : cases) {
    EXPECT_EQ(failureOf(f.write(builder)), expected);
  }
}

TEST(EpubPackageTest, TableOfContentsTitles) {
  using namespace testing;
  Fixture f;
  auto builder =
      book("<dc:title>T</dc:title>",
           item("ncx", "toc.ncx", "application/x-dtbncx+xml") +
               item("nav", "nav/nav.xhtml", "application/xhtml+xml", " properties=\"nav\"") +
               item("c1", "Text/ch1.xhtml") + item("c2", "Text/ch%202.xhtml"),
           itemref("c1") + itemref("c2"), " toc=\"ncx\"");
  builder.add("OEBPS/toc.ncx", ncxXML({{"Text/ch1.xhtml#sec2", "NCX One"}}))
      .add("OEBPS/nav/nav.xhtml",
           "<html><body><nav epub:type=\"toc\"><a href=\"../Text/ch1.xhtml\">Nav One</a>"
           "<a href=\"../Text/ch%202.xhtml#x\">Nav Two</a></nav></body></html>");
  ZipArchive archive(f.write(builder));
  Package package = readPackage(archive);
  EXPECT_EQ(package.folder, "OEBPS");
  // From OEBPS/nav, "../Text/ch1.xhtml" resolves to the same key as the NCX's
  // "Text/ch1.xhtml#sec2" from OEBPS once the fragment is cut. The NCX title wins there, and the
  // navigation document fills the gap for chapter 2.
  EXPECT_EQ(package.tocTitles,
            (std::unordered_map<std::string, std::string>{{"OEBPS/Text/ch1.xhtml", "NCX One"},
                                                          {"OEBPS/Text/ch 2.xhtml", "Nav Two"}}));
}

// Without a toc id the first NCX item in manifest order is taken. A known id overrides that, and
// an unknown id falls back to it.
TEST(EpubPackageTest, NCXFoundByMediaTypeWithoutSpineToc) {
  using namespace testing;
  OPFParser::Result package;
  package.manifest = {{"a", {"a.ncx", "application/x-dtbncx+xml", {}}},
                      {"b", {"b.ncx", "application/x-dtbncx+xml", {}}}};
  package.manifestOrder = {"a", "b"};
  EXPECT_EQ(ncxPath(package, "OPS"), "OPS/a.ncx");
  package.spineTocId = "b";
  EXPECT_EQ(ncxPath(package, "OPS"), "OPS/b.ncx");
  package.spineTocId = "unknown";
  EXPECT_EQ(ncxPath(package, "OPS"), "OPS/a.ncx");
  EXPECT_EQ(navDocumentPath(package, "OPS"), std::nullopt);
}

TEST(EpubPackageTest, ReadEntryTriesDecodedThenLiteralName) {
  Fixture f;
  auto path = f.write(
      EpubBuilder().add("a b.xhtml", "decoded").add("c%20d.xhtml", "literal").add("e", "short"));
  ZipArchive archive(path);
  EXPECT_EQ(readEntry(archive, "a%20b.xhtml"), "decoded");
  // "c%20d.xhtml" decodes to a name the archive lacks, so the name as written is tried next.
  EXPECT_EQ(readEntry(archive, "c%20d.xhtml"), "literal");
  EXPECT_EQ(readEntry(archive, "missing.xhtml"), std::nullopt);
  // A decoded NUL would cut the name short ("e") in a C-string lookup; it
  // counts as a decoding failure and the name is looked up as written.
  EXPECT_EQ(readEntry(archive, "e%00.png"), std::nullopt);
}

// An XXE package and a billion-laughs package: the parser stops at the entity
// reference, so no file is read and nothing expands; the spine still counts.
TEST(EpubPackageTest, HostilePackageXML) {
  std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE package [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<package><metadata><title>&e;</title></metadata><spine><itemref idref=\"a\"/></spine>"
      "</package>";
  OPFParser::Result result = OPFParser::parse(xxe);
  EXPECT_FALSE(result.title);
  EXPECT_TRUE(result.spineIdrefs.empty());

  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE package [<!ENTITY l0 \"lol\">";
  // Each level refers ten times to the one below, so full expansion of l9 would be 10^9 copies of
  // "lol", about 3 GB.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><package><metadata><title>&l9;</title></metadata></package>";
  result = OPFParser::parse(laughs);
  EXPECT_FALSE(result.title);

  std::string ncx =
      "<?xml version=\"1.0\"?><!DOCTYPE ncx [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<ncx><navMap><navPoint><navLabel><text>A&e;</text></navLabel><content src=\"a.xhtml\"/>"
      "</navPoint></navMap></ncx>";
  // The reference stands in the label, before the content element, so the parser stops with no
  // entry complete and the partial label "A" is not returned.
  EXPECT_TRUE(NCXParser::entries(ncx).empty());
}

}  // namespace
}  // namespace sorvan::epub
