#include "import/document_importer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "core/import_error.h"
#include "import/boilerplate_filter.h"
#include "import/epub_reader.h"
#include "import/import_limits.h"
#include "import/mobi_reader.h"
#include "import/ocr_text_extractor.h"
#include "import/pdf_reader.h"
#include "import/poppler_pdf_document.h"
#include "import/tests/epub_builder.h"
#include "import/tests/font_cache_leaks.h"
#include "import/tests/mobi_fixture.h"
#include "import/tests/test_pdf_writer.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kLong =
    "This paragraph is long enough to survive the boilerplate filter, which drops chapters of fewer than six "
    "hundred characters when something else remains. ";

std::string longText() {
  std::string s;
  for (int i = 0; i < 6; ++i) s += kLong;
  return s;
}

ImportError errorOf(const fs::path& file) {
  try {
    importDocument(file, false, nullptr);
  } catch (const ImportError& e) {
    return e;
  }
  ADD_FAILURE() << "no import error for " << file;
  return ImportError::fileUnreadable("none");
}

std::string epubWithShortAndLongChapter() {
  using namespace testing;
  return book("<dc:title>Dispatch</dc:title>",
              item("c1", "c1.xhtml", "application/xhtml+xml") + item("c2", "c2.xhtml", "application/xhtml+xml"),
              itemref("c1") + itemref("c2"))
      .add("OEBPS/c1.xhtml", xhtml("<h1>Short</h1><p>Too short to keep.</p>"))
      .add("OEBPS/c2.xhtml", xhtml("<h1>Long</h1><p>" + longText() + "</p>"))
      .bytes();
}

TEST(DocumentImporterTest, UnsupportedExtensionsFailWithoutOpeningTheFile) {
  struct Case {
    std::string name, payload;
  };
  const Case cases[] = {{"notes.txt", "txt"}, {"Notes.TXT", "TXT"}, {"README", ""}, {"book.azw3", "azw3"},
                        {".epub", ""}};
  for (const auto& c : cases) {
    // The files do not exist: an error other than unsupportedFormat would mean it was opened.
    EXPECT_EQ(errorOf(fs::path("/nonexistent/folder") / c.name), ImportError::unsupportedFormat(c.payload))
        << c.name;
  }
}

TEST(DocumentImporterTest, ExtensionsChooseTheReaderWithoutRegardToCase) {
  TempDir dir;
  for (const char* name : {"Book.EPUB", "book.epub"}) {
    ImportedDocument doc = importDocument(dir.write(name, epubWithShortAndLongChapter()), false,
                                                             nullptr);
    EXPECT_EQ(doc.sourceFormat, DocumentFormat::epub) << name;
  }
  // A reader's error reaches the caller as the same value.
  auto noContainer = dir.write("broken.epub", testing::EpubBuilder().add("mimetype", "application/epub+zip").bytes());
  EXPECT_EQ(errorOf(noContainer), ImportError::malformedDocument("missing or invalid META-INF/container.xml"));
}

TEST(DocumentImporterTest, LimitsAreWrittenAsPeopleReadThem) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {1, "1 byte"}, {1000, "1,000 bytes"}, {1024, "1 KB"}, {256u << 10, "256 KB"}, {256u << 20, "256 MB"},
      {64'000'000, "64,000,000 bytes"}, {(1u << 20) + 1024, "1,049,600 bytes"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(byteSizeText(bytes), text);
  EXPECT_EQ(groupedNumber(0), "0");
  EXPECT_EQ(groupedNumber(999), "999");
  EXPECT_EQ(groupedNumber(10'000), "10,000");
  EXPECT_EQ(groupedNumber(-1'234'567), "-1,234,567");
}

// Only regular files are read: anything else is refused before it is opened,
// so a named pipe cannot block the import and a device cannot feed it for ever.
TEST(DocumentImporterTest, OnlyRegularFilesAreRead) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder.epub");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.mobi").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.pdf").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero.mobi");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir.path() / "socket.epub").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"folder.epub", "it is a folder, not a file"},   {"pipe.mobi", "it is a named pipe, not a file"},
      {"pipe.pdf", "it is a named pipe, not a file"},  {"zero.mobi", "it is a device, not a file"},
      {"socket.epub", "it is a socket, not a file"},
  };
  for (const auto& [name, detail] : cases) {
    EXPECT_EQ(errorOf(dir.path() / name), ImportError::fileUnreadable(detail)) << name;
  }
  ::close(listener);
  // The MOBI reader checks the file it has opened too, without waiting for a writer.
  try {
    MobiReader().extractDocument(dir.path() / "pipe.mobi");
    ADD_FAILURE() << "read a named pipe";
  } catch (const ImportError& e) {
    EXPECT_EQ(e, ImportError::fileUnreadable("it is a named pipe, not a file"));
  }
}

// Each format's reader output goes through the boilerplate filter: the short
// chapter that the reader returns is gone after dispatch.
TEST(DocumentImporterTest, TheFilterRunsForEveryFormat) {
  TempDir dir;
  auto epub = dir.write("a.epub", epubWithShortAndLongChapter());

  testing::MobiBook mobi;
  mobi.fullName = "Dispatch";
  mobi.addText("<h1>Short</h1><p>Too short to keep.</p><mbp:pagebreak/><h1>Long</h1><p>" + longText() +
               "</p><mbp:pagebreak/><h1>Also long</h1><p>" + longText() + "</p>");
  auto bytes = mobi.build();
  auto mobiFile = dir.write("a.mobi", std::string(bytes.begin(), bytes.end()));

  testing::PdfLayout layout;
  layout.pages.push_back(testing::textPage({{12, "Too short to keep."}}));
  std::vector<std::pair<double, std::string>> lines;
  for (int i = 0; i < 12; ++i) lines.emplace_back(10, kLong.substr(0, 90));
  layout.pages.push_back(testing::textPage(lines));
  layout.outline = {{"Short", testing::OutlineTarget::dest, 0, {}}, {"Long", testing::OutlineTarget::dest, 1, {}}};
  auto pdf = dir.write("a.pdf", testing::writePdf(layout));

  struct Case {
    fs::path file;
    std::function<ImportedDocument()> readRaw;
  };
  const Case cases[] = {
      {epub, [&] { return EpubReader().extractDocument(epub); }},
      {mobiFile, [&] { return MobiReader().extractDocument(mobiFile); }},
      {pdf, [&] { return PdfReader(false, nullptr).extractDocument(pdf); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    ImportedDocument raw = c.readRaw();
    ImportedDocument dispatched = importDocument(c.file, false, nullptr);
    EXPECT_LT(dispatched.chapters.size(), raw.chapters.size());
    EXPECT_EQ(dispatched, BoilerplateFilter::apply(raw));
  }
}

TEST(DocumentImporterTest, ScannedPdfIsReadByTextRecognitionWhenAllowed) {
  TempDir dir;
  // Render a text page to grey pixels and store it as an image-only PDF.
  testing::PdfLayout text;
  text.pages.push_back(testing::textPage({{36, "HELLO WORLD 2024"}, {24, "Recognition reads this page."}}));
  auto source = openPopplerDocument(dir.write("source.pdf", testing::writePdf(text)));
  ASSERT_TRUE(source);
  auto image = ocr::renderPage(*source, 0);
  ASSERT_TRUE(image);
  testing::PdfLayout scanned;
  scanned.pages.resize(1);
  scanned.pages[0].image = testing::PdfPageImage{image->width, image->height, image->pixels};
  auto file = dir.write("scan.pdf", testing::writePdf(scanned));

  EXPECT_EQ(errorOf(file), ImportError::scannedPDFNeedsOCR());
  std::atomic<int> reports{0};
  ImportedDocument doc;
  try {
    doc = importDocument(file, true, [&](std::int64_t done, std::int64_t total) {
      EXPECT_EQ(total, 1);
      EXPECT_LE(done, 1);
      ++reports;
    });
  } catch (const UserFacingError& e) {
    GTEST_SKIP() << "text recognition is not available here: " << e.what();
  }
  EXPECT_GE(reports.load(), 1);
  EXPECT_NE(doc.fullText().find("HELLO"), std::string::npos) << doc.fullText();
  EXPECT_EQ(doc, BoilerplateFilter::apply(PdfReader(true, nullptr).extractDocument(file)));
}

TEST(DocumentImporterTest, EveryCorpusFileGetsADocumentOrItsRefusal) {
  const fs::path corpora = testing::testDataDir() / "corpora";
  struct Case {
    const char* file;
    std::optional<DocumentFormat> format;  // absent: refused
  };
  const Case cases[] = {
      {"01_epub2-ncx_war-of-the-worlds.epub", DocumentFormat::epub},
      {"03_epub3-nav+ncx_debian-policy.epub", DocumentFormat::epub},
      {"05_epub2-ncx_debian-history-en.epub", DocumentFormat::epub},
      {"09_mobi6-palmdoc-cp1252_libmobi-sample.mobi", DocumentFormat::mobi},
      {"11_palmdoc-textread-lz77_don-quixote.prc", std::nullopt},
      {"13_hybrid-mobi6+kf8-huffcdic_libmobi-sample.mobi", std::nullopt},
      {"14_palmdoc-drm-v1_libmobi-sample.mobi", std::nullopt},
      {"20_kf8-azw3_war-of-the-worlds-calibre.azw3", std::nullopt},
      {"23_pdf-outline_debian-history-en.pdf", DocumentFormat::pdf},
      {"25_pdf-nooutline-sizeheadings_fhs-3.0.pdf", DocumentFormat::pdf},
      {"27_pdf-scanned-jpeg_debian-history-p7-12.pdf", std::nullopt},
      {"30_pdf-encrypted-userpw-aes256_debian-history.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = corpora / c.file;
    if (!fs::exists(path)) GTEST_SKIP() << "corpus not found at " << corpora;
    if (c.format) {
      ImportedDocument doc = importDocument(path, false, nullptr);
      EXPECT_EQ(doc.sourceFormat, *c.format);
      EXPECT_FALSE(doc.chapters.empty());
      EXPECT_GT(doc.characterCount(), 1000);
    } else {
      EXPECT_THROW(importDocument(path, false, nullptr), ImportError);
    }
  }
}

}  // namespace
}  // namespace sorvan
