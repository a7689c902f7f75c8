// A seeded mutation pass over a small built book and the real sample: damaged
// bytes may only ever give a ImportError. The seed is printed with any
// failure; the same seed rebuilds the same inputs.
#include <gtest/gtest.h>

#include <random>

#include "core/import_error.h"
#include "import/mobi_reader.h"
#include "import/tests/mobi_fixture.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

using testing::MobiBook;

constexpr std::uint32_t kSeed = 20261217;

Bytes smallBook() {
  MobiBook book;
  book.encoding = 1252;
  book.extraDataFlags = 3;
  book.fullName = "Name";
  book.exth = {{100, "Author"}, {503, "Title"}};
  const Bytes trailer{0x00, 0x81};
  book.addText("<h1>One</h1><p>Body \xE9 text.</p><mbp:pagebreak/>", trailer);
  book.addText("<p>Two</p><p>More body text here.</p><mbp:pagebreak/><p>Three</p>", trailer);
  return book.build();
}

// Overwrites a few bytes, mostly in the headers where the fields live.
Bytes mutate(const Bytes& original, std::mt19937& rng) {
  Bytes bytes = original;
  const std::size_t hot = std::min<std::size_t>(bytes.size(), 600);
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t range = rng() % 4 == 0 ? bytes.size() : hot;
    const std::size_t at = rng() % range;
    bytes[at] = rng() % 3 == 0 ? static_cast<std::uint8_t>(0xFF) : static_cast<std::uint8_t>(rng());
  }
  if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
  return bytes;
}

void runMutations(const Bytes& original, int count) {
  std::mt19937 rng(kSeed);
  for (int i = 0; i < count; ++i) {
    const Bytes bytes = mutate(original, rng);
    try {
      (void)mobi::documentFromBytes(bytes);
    } catch (const ImportError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "seed " << kSeed << " mutation " << i << ": " << e.what();
    }
  }
}

TEST(MOBIMutationTest, SmallBook) { runMutations(smallBook(), 400); }

TEST(MOBIMutationTest, RealSample) {
  const std::string file = sorvan::testing::readFile(sorvan::testing::testDataDir() / "corpora" /
                                                     "09_mobi6-palmdoc-cp1252_libmobi-sample.mobi");
  runMutations(Bytes(file.begin(), file.end()), 25);
}

}  // namespace
}  // namespace sorvan
