// Seeded mutation passes over small valid inputs: every damaged variant must
// give a result or one of the readers' own errors, never a crash. The seed is
// printed with any failure so the input can be rebuilt.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/import_error.h"
#include "import/epub_reader.h"
#include "import/html_text_extractor.h"
#include "import/tests/epub_builder.h"

namespace sorvan {
namespace {

using namespace testing;

// Applies one to eight random edits, each to the result of the one before. Of the ten kinds drawn,
// 0 to 5 overwrite a byte, 6 and 7 delete one, 8 inserts one and 9 cuts the tail off. The
// generator comes by reference, so the caller's later draws depend on how many were made here.
std::string mutated(std::string bytes, std::mt19937& random) {
  std::uniform_int_distribution<int> count(1, 8), value(0, 255), kind(0, 9);
  for (int i = count(random); i > 0 && !bytes.empty(); --i) {
    // Built anew on each pass because the edits change the size. The loop's empty check must come
    // first: on an empty string `size() - 1` would wrap round to a huge bound.
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
    int k = kind(random);
    if (k < 6) {
      bytes[at] = static_cast<char>(value(random));
    } else if (k < 8) {
      bytes.erase(at, 1);
    } else if (k < 9) {
      bytes.insert(at, 1, static_cast<char>(value(random)));
    } else {
      // `at` is below the size, so this always shortens; at 0 it empties the string and ends the
      // loop.
      bytes.resize(at);
    }
  }
  return bytes;
}

// Entries of a small book; `damage` may change any entry's text before zipping.
std::string sampleBook(const std::function<std::string(std::string)>& damage = {}) {
  // An empty `damage` passes the text through unchanged, which gives the valid book.
  auto d = [&](std::string text) { return damage ? damage(std::move(text)) : text; };
  EpubBuilder builder;
  builder.add("mimetype", "application/epub+zip")
      .add("META-INF/container.xml", d(containerXML(rootfile("OEBPS/content.opf"))))
      .add("OEBPS/content.opf",
           d(opfXML("<dc:title>T&amp;T</dc:title><dc:creator>Writer</dc:creator>",
                    item("ncx", "toc.ncx", "application/x-dtbncx+xml") +
                        item("nav", "nav.xhtml", "application/xhtml+xml", " properties=\"nav\"") +
                        item("c1", "one.xhtml") + item("c2", "two.xhtml"),
                    itemref("c1") + itemref("c2"), " toc=\"ncx\"")))
      .add("OEBPS/toc.ncx", d(ncxXML({{"one.xhtml", "One"}, {"two.xhtml#x", "Two"}})))
      .add("OEBPS/nav.xhtml",
           d(xhtml("<nav epub:type=\"toc\"><ol><li><a href=\"one.xhtml\">One</a></li></ol></nav>")))
      .add("OEBPS/one.xhtml", d(xhtml("<h1>One</h1><p>Text &eacute; &hearts;</p><p>More</p>")),
           true)
      .add("OEBPS/two.xhtml", d(xhtml("<h2>A</h2><p>a<br/>b</p><h2>B</h2><table><tr><td>c</td></tr>"
                                      "</table>")));
  return builder.bytes();
}

// An import that succeeds passes as well. The handler for other standard exceptions stands last,
// so that it gets only what the two expected types did not take.
void expectReaderOutcome(const std::filesystem::path& path, unsigned seed) {
  try {
    EpubReader().extractDocument(path);
  } catch (const ImportError&) {
  } catch (const ZipError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "seed " << seed << ": unexpected " << e.what();
  }
}

TEST(ImportMutationTest, DamagedEpubArchives) {
  const std::string original = sampleBook();
  TempDir dir;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    // A fresh generator for each seed lets a single failing seed be replayed without running those
    // before it.
    std::mt19937 random(seed);
    expectReaderOutcome(dir.write("m.epub", mutated(original, random)), seed);
  }
}

// The damage is done before zipping, so it reaches the code behind the archive layer.
TEST(ImportMutationTest, DamagedEntriesInAnIntactArchive) {
  TempDir dir;
  for (unsigned seed = 1; seed <= 100; ++seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, 5);
    // The range matches the six entries that `sampleBook` passes to `damage`; `mimetype` is not
    // among them. `index` counts the calls, so target 0 is the container and 5 is `two.xhtml`. A
    // new damaged entry needs a wider range here.
    int target = pick(random), index = 0;
    auto bytes = sampleBook([&](std::string text) {
      return index++ == target ? mutated(std::move(text), random) : text;
    });
    expectReaderOutcome(dir.write("m.epub", bytes), seed);
  }
}

// Calls the extractor directly and accepts no exception; a block without text is a failure too.
TEST(ImportMutationTest, DamagedMarkup) {
  const std::string original = xhtml(
      "<h1 class=\"t\">Title &mdash; one</h1><p>Para <em>with</em> &amp; text</p>"
      "<script>var x = '<p>';</script><ul><li>item</li></ul><h2>Sub</h2><pre>a  b</pre>");
  for (unsigned seed = 1; seed <= 500; ++seed) {
    std::mt19937 random(seed);
    for (const auto& block : HTMLTextExtractor::blocks(mutated(original, random))) {
      EXPECT_FALSE(block.text.empty()) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace sorvan
