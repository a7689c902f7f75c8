// The real MOBI and Palm files of the test-data corpora: one imports, the others
// are refused with their reasons, and none may crash the reader.
#include <gtest/gtest.h>

#include "core/import_error.h"
#include "import/mobi_header.h"
#include "import/mobi_reader.h"
#include "import/mobi_text.h"
#include "import/palm_database.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

std::filesystem::path corpus(const std::string& name) {
  return sorvan::testing::testDataDir() / "corpora" / name;
}

constexpr const char* kSample = "09_mobi6-palmdoc-cp1252_libmobi-sample.mobi";

// The joined, decompressed text records equal the raw markup another tool
// extracts from the same book, byte for byte.
TEST(MOBICorpusTest, SampleTextMatchesTheReferenceMarkup) {
  const std::string file = sorvan::testing::readFile(corpus(kSample));
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  const PalmDatabase db{bytes};
  const MOBIHeader header{ByteView(db.records[0])};
  EXPECT_EQ(header.textEncoding, MOBITextEncoding::windows1252);
  EXPECT_EQ(header.extraDataFlags, 2);
  const Bytes text = mobi::joinTextRecords(db, header);
  const std::string reference = sorvan::testing::readFile(
      corpus("reference/09_mobi6-palmdoc-cp1252_libmobi-sample.mobitool.rawml"));
  EXPECT_EQ(std::string(text.begin(), text.end()), reference);
}

TEST(MOBICorpusTest, SampleImports) {
  const ImportedDocument doc = MobiReader().extractDocument(corpus(kSample));
  EXPECT_EQ(doc.title, "Libmobi test sample");  // The full name: no EXTH title.
  EXPECT_EQ(doc.author, "Bartek Fabiszewski");
  EXPECT_EQ(doc.sourceFormat, DocumentFormat::mobi);
  ASSERT_FALSE(doc.chapters.empty());
  EXPECT_EQ(doc.chapters[0].title, "This is a sample for testing libmobi project.");
  EXPECT_NE(doc.fullText().find("Libmobi's author is Bartek Fabiszewski"), std::string::npos);
}

TEST(MOBICorpusTest, RefusedFiles) {
  struct Case {
    const char* file;
    ImportError error;
  };
  const Case cases[] = {
      {"11_palmdoc-textread-lz77_don-quixote.prc",
       ImportError::malformedDocument("not a MOBI file (PDB type TEXt/REAd)")},
      {"13_hybrid-mobi6+kf8-huffcdic_libmobi-sample.mobi",
       ImportError::unsupportedKindleFormat()},
      // An old PalmDOC e-book with encryption: its type is checked first.
      {"14_palmdoc-drm-v1_libmobi-sample.mobi",
       ImportError::malformedDocument("not a MOBI file (PDB type TEXt/REAd)")},
      {"20_kf8-azw3_war-of-the-worlds-calibre.azw3", ImportError::unsupportedKindleFormat()},
  };
  for (const Case& c : cases) {
    try {
      MobiReader().extractDocument(corpus(c.file));
      ADD_FAILURE() << c.file << " imported";
    } catch (const ImportError& e) {
      EXPECT_EQ(e, c.error) << c.file << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace sorvan
