// Cancel while a book is being read: the read ends at the reader's next stop
// check, and nothing the read found reaches the record.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/tests/app_test_support.h"
#include "import/tests/hostile_books.h"

namespace sorvan {
namespace {

using testing::AppStateFixture;
using testing::waitFor;

class ReadingCancelTest : public AppStateFixture {
 protected:
  // Checks that the record holds nothing but the cancel: no title of the
  // book, no counts and no text.
  void expectOnlyCancelled(const std::shared_ptr<LibraryDocument>& document, const std::string& fileTitle) {
    EXPECT_EQ(document->statusRaw(), "failed");
    EXPECT_EQ(document->errorMessage(), "Cancelled.");
    EXPECT_EQ(document->title(), fileTitle);
    EXPECT_FALSE(document->author());
    EXPECT_EQ(document->chapterCount(), 0);
    EXPECT_EQ(document->characterCount(), 0);
    EXPECT_FALSE(document->importedTextJSON());
  }
};

struct SlowBook {
  std::string name;
  std::function<std::string()> bytes;
};

// Each file takes the reader seconds (a paragraph flood up to the paragraph
// limit, a PDF whose every page draws 67,200 characters); Cancel comes while
// it reads, and the task ends within a second.
TEST_F(ReadingCancelTest, CancelWhileReadingEndsTheTaskWithinASecond) {
  const SlowBook books[] = {
      {"flood.epub", [] { return testing::paragraphFloodEpub(1, 4'000'000).bytes(); }},
      {"flood.mobi",
       [] {
         const Bytes bytes = testing::paragraphFloodMobi(32'000'000);
         return std::string(bytes.begin(), bytes.end());
       }},
      {"slow.pdf", [] { return testing::slowPdf(1000); }},
  };
  makeState();
  for (const SlowBook& book : books) {
    SCOPED_TRACE(book.name);
    state->importFiles({work.write("books/" + book.name, book.bytes())}, library.get());
    auto document = documentNamed(book.name);
    ASSERT_TRUE(document);
    ASSERT_TRUE(waitFor([&] { return log->count("read " + book.name) == 1; }));
    QTest::qWait(300);
    ASSERT_EQ(document->statusRaw(), "reading") << "the read ended before the cancel";

    const auto cancelledAt = std::chrono::steady_clock::now();
    state->cancelProcessing(document, library.get());
    ASSERT_TRUE(waitFor([&] { return state->tasks().empty(); }));
    const auto elapsed = std::chrono::steady_clock::now() - cancelledAt;
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    expectOnlyCancelled(document, std::filesystem::path(book.name).stem().string());
  }
}

// A reader that notices no stop and returns its book after the cancel: the
// book is dropped, and the record shows the cancel alone.
TEST_F(ReadingCancelTest, ABookReadInSpiteOfACancelIsNotRecorded) {
  auto services = this->services();
  services.readDocument = [](const std::filesystem::path&, bool, const OCRProgress&, std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return testing::smallBook("The Keeper", "A. Author");
  };
  makeState(std::move(services));
  state->importFiles({work.write("books/keeper.epub", "not read")}, library.get());
  auto document = documentNamed("keeper.epub");
  ASSERT_TRUE(document);
  QTest::qWait(50);
  state->cancelProcessing(document, library.get());
  ASSERT_TRUE(waitFor([&] { return state->tasks().empty(); }));
  expectOnlyCancelled(document, "keeper");
  reopenLibrary();
  expectOnlyCancelled(documentNamed("keeper.epub"), "keeper");
}

}  // namespace
}  // namespace sorvan
