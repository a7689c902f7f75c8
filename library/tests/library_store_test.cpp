#include "library/library_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QSignalSpy>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

using Status = LibraryDocument::Status;
using Property = LibraryDocument::Property;
using testing::TempDir;

ImportedDocument sampleDocument() {
  ImportedDocument d;
  d.title = "Caf\u00E9";
  d.author = "A. Writer";
  d.sourceFormat = DocumentFormat::epub;
  d.chapters = {Chapter{"One", 1, {"First paragraph.", "Second."}}, Chapter{std::nullopt, std::nullopt, {"Loose."}}};
  return d;
}

SummaryDocument sampleSummary(std::int64_t promptVersion) {
  SummaryDocument s;
  s.promptVersion = promptVersion;
  s.synopsis = "A synopsis.";
  return s;
}

ChatTurn turn(ChatTurn::Role role, std::string text) {
  ChatTurn t;
  t.id = UUID::random();
  t.role = role;
  t.text = std::move(text);
  return t;
}

// A library at `file` holding one saved record; its id.
UUID storeOneRecord(const std::filesystem::path& file, const std::vector<ChatTurn>& chat = {}) {
  LibraryStore store(file);
  auto doc = std::make_shared<LibraryDocument>("/b/a.pdf", DocumentFormat::pdf);
  doc->setChatHistory(chat);
  store.insert(doc);
  EXPECT_TRUE(store.save());
  return doc->id();
}

// Two stores on one library file holding one record, each with its own copy
// of it (`a` in `one`, `b` in `two`), as two processes have.
struct TwoStores {
  explicit TwoStores(const std::vector<ChatTurn>& chat = {}) : id(storeOneRecord(file, chat)) {}
  TempDir dir;
  std::filesystem::path file = dir.path() / "lib.sqlite";
  UUID id;
  LibraryStore one{file}, two{file};
  std::shared_ptr<LibraryDocument> a = one.document(id), b = two.document(id);
};

TEST(LibraryDocumentTest, NewRecordDefaults) {
  LibraryDocument doc("/Books/The.Odyssey.epub", DocumentFormat::epub);
  EXPECT_EQ(doc.title(), "The.Odyssey");
  EXPECT_EQ(doc.formatRaw(), "epub");
  EXPECT_EQ(doc.sourcePath(), "/Books/The.Odyssey.epub");
  EXPECT_EQ(doc.statusRaw(), "reading");
  EXPECT_EQ(doc.chapterCount(), 0);
  EXPECT_EQ(doc.characterCount(), 0);
  EXPECT_FALSE(doc.requiresOCR());
  EXPECT_FALSE(doc.wasInterrupted());
  EXPECT_FALSE(doc.summaryJSON() || doc.chatJSON() || doc.importedTextJSON() || doc.securityBookmark());
  EXPECT_FALSE(doc.author() || doc.errorMessage());
  EXPECT_TRUE(doc.isProcessing());
  EXPECT_EQ(LibraryDocument("/x/README", DocumentFormat::pdf).title(), "README");
}

TEST(LibraryDocumentTest, StatusAndFormatFallbacks) {
  struct Case {
    std::string raw;
    Status status;
    bool processing;
  };
  const Case cases[] = {{"reading", Status::reading, true}, {"summarizing", Status::summarizing, true},
                        {"complete", Status::complete, false},  {"failed", Status::failed, false},
                        {"COMPLETE", Status::failed, false},    {"", Status::failed, false}};
  LibraryDocument doc("/a.pdf", DocumentFormat::pdf);
  for (const auto& c : cases) {
    doc.setStatusRaw(c.raw);
    EXPECT_EQ(doc.status(), c.status) << c.raw;
    EXPECT_EQ(doc.isProcessing(), c.processing) << c.raw;
  }
  doc.setFormatRaw("EPUB");
  EXPECT_EQ(doc.format(), DocumentFormat::pdf);
  doc.setFormatRaw("mobi");
  EXPECT_EQ(doc.format(), DocumentFormat::mobi);
}

TEST(LibraryDocumentTest, BlobAccessors) {
  LibraryDocument doc("/a.epub", DocumentFormat::epub);
  doc.setChatHistory({});
  EXPECT_FALSE(doc.chatJSON());
  EXPECT_TRUE(doc.chatHistory().empty());
  doc.setChatHistory({turn(ChatTurn::Role::user, "Why?"), turn(ChatTurn::Role::assistant, "Because.")});
  ASSERT_EQ(doc.chatHistory().size(), 2u);
  doc.setChatJSON(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","role":"narrator","text":"x","sources":[]}])");
  EXPECT_TRUE(doc.chatHistory().empty());

  EXPECT_FALSE(doc.hasOutdatedSummary());
  for (auto [version, outdated] : {std::pair{1, false}, {0, true}, {2, true}}) {
    doc.setSummary(sampleSummary(version));
    EXPECT_EQ(doc.hasOutdatedSummary(), outdated) << version;
  }
  EXPECT_EQ(doc.summary(), sampleSummary(2));
  doc.setSummaryJSON("{not json");
  EXPECT_FALSE(doc.summary());
  EXPECT_FALSE(doc.hasOutdatedSummary());
  doc.setSummary(std::nullopt);
  EXPECT_FALSE(doc.summaryJSON());

  doc.setExtractedDocument(sampleDocument());
  EXPECT_EQ(doc.extractedDocument(), sampleDocument());
  // A value that cannot be encoded clears the column.
  ImportedDocument bad = sampleDocument();
  bad.title = std::string("\xFF");
  doc.setExtractedDocument(bad);
  EXPECT_FALSE(doc.importedTextJSON());
}

TEST(LibraryDocumentTest, MarkInterruptedChangesExactlyThreeProperties) {
  LibraryDocument doc("/a.epub", DocumentFormat::epub);
  doc.setStatus(Status::summarizing);
  doc.setSummary(sampleSummary(1));
  doc.setExtractedDocument(sampleDocument());
  doc.setChapterCount(2);
  doc.setRequiresOCR(true);
  QSignalSpy spy(&doc, &LibraryDocument::changed);
  doc.markInterrupted();
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(0).at(0).value<Property>(), Property::statusRaw);
  EXPECT_EQ(spy.at(1).at(0).value<Property>(), Property::wasInterrupted);
  EXPECT_EQ(spy.at(2).at(0).value<Property>(), Property::errorMessage);
  EXPECT_EQ(doc.status(), Status::failed);
  EXPECT_EQ(*doc.errorMessage(),
            "Sorvan quit while this was being summarized. Finished sections were saved, so resuming picks up where it "
            "left off.");
  EXPECT_TRUE(doc.summary());
  EXPECT_TRUE(doc.extractedDocument());
  EXPECT_EQ(doc.chapterCount(), 2);
  EXPECT_TRUE(doc.requiresOCR());
  // Writing an equal value notifies nobody.
  doc.setChapterCount(2);
  EXPECT_EQ(spy.count(), 3);
}

TEST(LibraryDocumentTest, ScopedFileAccessUsesTheFallback) {
  int calls = 0;
  for (const std::optional<std::string>& bookmark : {std::optional<std::string>{}, std::optional<std::string>("junk")}) {
    auto result = ScopedFileAccess::withAccess(bookmark, "/books/a.pdf", [&](const std::filesystem::path& p) {
      ++calls;
      return p.string();
    });
    EXPECT_EQ(result, "/books/a.pdf");
  }
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(ScopedFileAccess::bookmark("/books/a.pdf"));
}

TEST(LibraryStoreTest, RecordsSurviveReopenWithEveryProperty) {
  TempDir dir;
  auto file = dir.path() / "Sorvan" / "Library.sqlite";
  UUID id;
  {
    LibraryStore store(file);
    auto doc = std::make_shared<LibraryDocument>("/Books/Caf\u00E9 book.epub", DocumentFormat::epub);
    id = doc->id();
    store.insert(doc);
    doc->setAuthor("Someone");
    doc->setStatus(Status::complete);
    doc->setErrorMessage("An error.");
    doc->setRequiresOCR(true);
    doc->setWasInterrupted(true);
    doc->setChapterCount(7);
    doc->setCharacterCount(12345);
    doc->setCreatedAt(Date{123456.789});
    doc->setSummary(sampleSummary(1));
    doc->setExtractedDocument(sampleDocument());
    doc->setChatHistory({turn(ChatTurn::Role::user, "Q")});
    ASSERT_TRUE(store.save());
  }
  LibraryStore store(file);
  auto docs = store.documents();
  ASSERT_EQ(docs.size(), 1u);
  auto doc = docs[0];
  EXPECT_EQ(doc->id(), id);
  EXPECT_EQ(doc->title(), "Caf\u00E9 book");
  EXPECT_EQ(doc->author(), "Someone");
  EXPECT_EQ(doc->status(), Status::complete);
  EXPECT_EQ(doc->errorMessage(), "An error.");
  EXPECT_TRUE(doc->requiresOCR());
  EXPECT_TRUE(doc->wasInterrupted());
  EXPECT_EQ(doc->chapterCount(), 7);
  EXPECT_EQ(doc->characterCount(), 12345);
  EXPECT_EQ(doc->createdAt(), Date{123456.789});
  EXPECT_EQ(doc->summary(), sampleSummary(1));
  EXPECT_EQ(doc->extractedDocument(), sampleDocument());
  ASSERT_EQ(doc->chatHistory().size(), 1u);
  EXPECT_EQ(doc->chatHistory()[0].text, "Q");
  EXPECT_FALSE(doc->securityBookmark());
  // One object per record.
  EXPECT_EQ(store.document(id), doc);
}

TEST(LibraryStoreTest, ListsNewestFirstAndCorruptBlobsReadAsAbsent) {
  TempDir dir;
  auto file = dir.path() / "lib.sqlite";
  {
    LibraryStore store(file);
    for (int i = 0; i < 3; ++i) {
      auto doc = std::make_shared<LibraryDocument>("/b/" + std::to_string(i) + ".pdf", DocumentFormat::pdf);
      doc->setCreatedAt(Date{double(i)});
      doc->setSummaryJSON("garbage");
      doc->setChatJSON("[1,2]");
      doc->setImportedTextJSON("{\"chapters\": 3}");
      store.insert(doc);
    }
    ASSERT_TRUE(store.save());
  }
  LibraryStore store(file);
  auto docs = store.documents();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]->title(), "2");
  EXPECT_EQ(docs[2]->title(), "0");
  for (const auto& doc : docs) {
    EXPECT_FALSE(doc->summary());
    EXPECT_TRUE(doc->chatHistory().empty());
    EXPECT_FALSE(doc->extractedDocument());
    EXPECT_EQ(doc->summaryJSON(), "garbage");  // bytes stay until the next write
  }
}

TEST(LibraryStoreTest, DeletedRecordsStayDeleted) {
  TempDir dir;
  auto file = dir.path() / "lib.sqlite";
  LibraryStore store(file);
  auto saved = std::make_shared<LibraryDocument>("/b/saved.pdf", DocumentFormat::pdf);
  auto unsaved = std::make_shared<LibraryDocument>("/b/unsaved.pdf", DocumentFormat::pdf);
  store.insert(saved);
  ASSERT_TRUE(store.save());
  store.insert(unsaved);
  QSignalSpy spy(&store, &LibraryStore::documentsChanged);
  store.remove(saved);
  store.remove(unsaved);
  EXPECT_EQ(spy.count(), 2);
  EXPECT_TRUE(saved->isDeleted());
  ASSERT_TRUE(store.save());
  // Late writes from a task that still holds the records.
  saved->setStatus(Status::complete);
  saved->setExtractedDocument(sampleDocument());
  unsaved->setTitle("late");
  store.insert(saved);
  ASSERT_TRUE(store.save());
  EXPECT_TRUE(store.documents().empty());
  EXPECT_TRUE(LibraryStore(file).documents().empty());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM documentText;", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST(LibraryStoreTest, FailedSaveChangesNothingOnDiskAndKeepsValues) {
  TempDir dir;
  auto file = dir.path() / "lib.sqlite";
  LibraryStore store(file);
  auto doc = std::make_shared<LibraryDocument>("/b/a.pdf", DocumentFormat::pdf);
  store.insert(doc);
  ASSERT_TRUE(store.save());

  // Another connection holds the write lock, so this save cannot commit.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  doc->setTitle("changed");
  auto second = std::make_shared<LibraryDocument>("/b/b.pdf", DocumentFormat::pdf);
  store.insert(second);
  EXPECT_FALSE(store.save());
  EXPECT_EQ(doc->title(), "changed");
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(LibraryStore(file).documents().size(), 1u);
  EXPECT_EQ(LibraryStore(file).documents()[0]->title(), "a");
  ASSERT_TRUE(store.save());
  LibraryStore reopened(file);
  EXPECT_EQ(reopened.documents().size(), 2u);
  EXPECT_EQ(reopened.document(doc->id())->title(), "changed");
}

TEST(LibraryStoreTest, RejectsUnopenableFiles) {
  TempDir dir;
  auto garbage = dir.write("garbage.sqlite", std::string(4096, 'x'));
  EXPECT_THROW(LibraryStore{garbage}, LibraryStoreError);
  auto newer = dir.path() / "newer.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version=99;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_THROW(LibraryStore{newer}, LibraryStoreError);
}

TEST(LibraryStoreTest, InvalidUtf8TextIsNeverStored) {
  TempDir dir;
  auto file = dir.path() / "lib.sqlite";
  {
    LibraryStore store(file);
    auto doc = std::make_shared<LibraryDocument>("/b/a.pdf", DocumentFormat::pdf);
    doc->setTitle("bad \xFF title");
    store.insert(doc);
    ASSERT_TRUE(store.save());
  }
  EXPECT_EQ(LibraryStore(file).documents()[0]->title(), "bad \uFFFD title");
}

// Two stores on one file, each with its copy of the same record, as two
// processes have: one appends turn FIRST and saves, then the other appends
// SECOND and saves. Both turns end up stored, in that order, and the second
// store's record shows both.
TEST(LibraryStoreTest, TwoStoresAppendingTurnsToOneRecordKeepBoth) {
  const ChatTurn earlier = turn(ChatTurn::Role::user, "EARLIER");
  TwoStores stores({earlier});
  auto& [dir, file, id, one, two, a, b] = stores;
  const ChatTurn first = turn(ChatTurn::Role::user, "FIRST"), second = turn(ChatTurn::Role::user, "SECOND");
  a->setChatHistory({earlier, first});
  ASSERT_TRUE(one.save());
  QSignalSpy changes(b.get(), &LibraryDocument::changed);
  b->setChatHistory({earlier, second});
  ASSERT_TRUE(two.save());
  const std::vector<ChatTurn> both{earlier, first, second};
  EXPECT_EQ(b->chatHistory(), both);
  EXPECT_EQ(LibraryStore(file).document(id)->chatHistory(), both);
  // And on: the first store's next turn lands after them.
  const ChatTurn third = turn(ChatTurn::Role::assistant, "THIRD");
  a->setChatHistory({earlier, first, third});
  ASSERT_TRUE(one.save());
  EXPECT_EQ(LibraryStore(file).document(id)->chatHistory(), (std::vector<ChatTurn>{earlier, first, second, third}));
  EXPECT_GE(changes.count(), 2);  // set here, then merged
}

// Each store changes other properties of one record: both saves succeed, the
// file holds both changes, and the later saver's record took the earlier
// one's value (announcing it).
TEST(LibraryStoreTest, ChangesOfDifferentPropertiesByTwoStoresBothStay) {
  TwoStores stores;
  auto& [dir, file, id, one, two, a, b] = stores;
  a->setStatus(Status::complete);
  a->setSummary(sampleSummary(1));
  ASSERT_TRUE(one.save());
  QSignalSpy changes(b.get(), &LibraryDocument::changed);
  b->setTitle("Renamed");
  ASSERT_TRUE(two.save());
  EXPECT_EQ(b->status(), Status::complete);
  EXPECT_EQ(b->summary(), sampleSummary(1));
  bool announced = false;
  for (const auto& call : changes) announced |= call.at(0).value<Property>() == Property::statusRaw;
  EXPECT_TRUE(announced);
  auto stored = LibraryStore(file).document(id);
  EXPECT_EQ(stored->title(), "Renamed");
  EXPECT_EQ(stored->status(), Status::complete);
  EXPECT_EQ(stored->summary(), sampleSummary(1));
}

// The first store saves a new title; then the second changes the title (in
// one or more steps) and the chapter count and saves. A title changed both
// ways differently fails that save and the stored title stands; a change
// undone, or the same change, is no conflict. The chapter count is written
// either way, and the second store's record shows the stored title.
struct TitleCase {
  const char* name;
  const char* theirs;
  std::vector<std::string> mine;
  bool saved;
  const char* stored;
};

class TitleChangedByTwoStoresTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleChangedByTwoStoresTest, LaterSave) {
  const TitleCase& c = GetParam();
  TwoStores stores;
  auto& [dir, file, id, one, two, a, b] = stores;
  a->setTitle(c.theirs);
  ASSERT_TRUE(one.save());
  for (const std::string& title : c.mine) b->setTitle(title);
  b->setChapterCount(3);
  EXPECT_EQ(two.save(), c.saved);
  EXPECT_EQ(b->title(), c.stored);
  LibraryStore reopened(file);
  EXPECT_EQ(reopened.document(id)->title(), c.stored);
  EXPECT_EQ(reopened.document(id)->chapterCount(), 3);
  // Nothing is left to conflict: the next change saves.
  b->setTitle("Agreed");
  EXPECT_TRUE(two.save());
  EXPECT_EQ(LibraryStore(file).document(id)->title(), "Agreed");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TitleChangedByTwoStoresTest,
    ::testing::Values(TitleCase{"ChangedDifferently", "From one", {"From two"}, false, "From one"},
                      // "/b/a.pdf" is titled "a".
                      TitleCase{"ChangeUndone", "Theirs", {"Mine", "a"}, true, "Theirs"},
                      TitleCase{"SameChange", "Same", {"Same"}, true, "Same"}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

// Both stores replace the extracted text: the later save reports false and
// the stored text stands, in the file and in the later saver's record.
TEST(LibraryStoreTest, AnExtractedTextChangedByTwoStoresFailsTheLaterSave) {
  TwoStores stores;
  auto& [dir, file, id, one, two, a, b] = stores;
  ImportedDocument other = sampleDocument();
  other.title = "Other";
  a->setExtractedDocument(sampleDocument());
  ASSERT_TRUE(one.save());
  b->setExtractedDocument(other);
  EXPECT_FALSE(two.save());
  EXPECT_EQ(b->extractedDocument(), sampleDocument());
  EXPECT_EQ(LibraryStore(file).document(id)->extractedDocument(), sampleDocument());
}

// A text written off the main thread through a connection of its own is
// taken into the record as stored: no save writes it again or meets it as a
// change made elsewhere. Another store that changes the text without having
// read it fails its save, and a text it stores later fails the next save of
// a change made here, as between any two stores.
TEST(LibraryStoreTest, ATextWrittenOffTheMainThreadIsAdoptedAndLaterChangesAreStillMet) {
  TwoStores stores;
  auto& [dir, file, id, one, two, a, b] = stores;
  ImportedDocument other = sampleDocument();
  other.title = "Other";
  const std::optional<LibraryStore::TextWrite> write = one.textWrite(*a);
  ASSERT_TRUE(write);
  std::string bytes = *json::encode(sampleDocument());
  std::optional<LibraryStore::WrittenText> written;
  std::thread([&] { written = LibraryStore::writeText(*write, bytes, std::stop_token()); }).join();
  ASSERT_TRUE(written);
  // A second write against the same stored text is refused.
  EXPECT_FALSE(LibraryStore::writeText(*write, *json::encode(other), std::stop_token()));

  QSignalSpy changes(a.get(), &LibraryDocument::changed);
  ASSERT_TRUE(one.adoptWrittenText(*a, std::move(bytes), *written));
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(a->extractedDocument(), sampleDocument());
  a->setStatus(Status::summarizing);
  EXPECT_TRUE(one.save());
  {
    LibraryStore reopened(file);
    EXPECT_EQ(reopened.document(id)->extractedDocument(), sampleDocument());
    EXPECT_EQ(reopened.document(id)->status(), Status::summarizing);
  }

  b->setExtractedDocument(other);
  EXPECT_FALSE(two.save());
  EXPECT_EQ(b->extractedDocument(), sampleDocument());
  EXPECT_EQ(b->status(), Status::summarizing);

  b->setExtractedDocument(other);
  ASSERT_TRUE(two.save());
  ImportedDocument mine = sampleDocument();
  mine.title = "Mine";
  a->setExtractedDocument(mine);
  EXPECT_FALSE(one.save());
  EXPECT_EQ(a->extractedDocument(), other);
  EXPECT_EQ(LibraryStore(file).document(id)->extractedDocument(), other);
  // A write against the text this store knew of before is refused too.
  EXPECT_FALSE(LibraryStore::writeText(*write, *json::encode(sampleDocument()), std::stop_token()));
}

// A record deleted by another store: a later change here saves without
// error, and neither the row nor its extracted text comes back.
TEST(LibraryStoreTest, ARecordDeletedElsewhereIsNotBroughtBack) {
  TwoStores stores;
  auto& [dir, file, id, one, two, a, b] = stores;
  one.remove(a);
  ASSERT_TRUE(one.save());
  b->setTitle("late");
  b->setExtractedDocument(sampleDocument());
  EXPECT_TRUE(two.save());
  EXPECT_TRUE(LibraryStore(file).documents().empty());
}

// A library written before records carried change counters opens, keeps its
// records and saves them.
TEST(LibraryStoreTest, ALibraryOfTheFirstSchemaIsUpgraded) {
  TempDir dir;
  auto file = dir.path() / "lib.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE documents (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, author TEXT,"
        " formatRaw TEXT NOT NULL, sourcePath TEXT NOT NULL, statusRaw TEXT NOT NULL, errorMessage TEXT,"
        " requiresOCR INTEGER NOT NULL DEFAULT 0, wasInterrupted INTEGER NOT NULL DEFAULT 0,"
        " chapterCount INTEGER NOT NULL, characterCount INTEGER NOT NULL, createdAt REAL NOT NULL,"
        " summaryJSON BLOB, chatJSON BLOB, securityBookmark BLOB);"
        "CREATE TABLE documentText (id TEXT PRIMARY KEY NOT NULL REFERENCES documents(id) ON DELETE CASCADE,"
        " importedTextJSON BLOB NOT NULL);"
        "INSERT INTO documents VALUES ('E621E1F8-C36C-495A-93FC-0C247A3E6E5F', 'Old', NULL, 'epub', '/b/old.epub',"
        " 'complete', NULL, 0, 0, 3, 100, 5.0, NULL, NULL, NULL);"
        "PRAGMA user_version=1;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const UUID id = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  {
    LibraryStore store(file);
    ASSERT_TRUE(store.document(id));
    EXPECT_EQ(store.document(id)->title(), "Old");
    store.document(id)->setTitle("Kept");
    ASSERT_TRUE(store.save());
  }
  EXPECT_EQ(LibraryStore(file).document(id)->title(), "Kept");
}

// Two processes starting at the same moment on a library that does not exist
// yet: both create the folder and the file, switch it to write-ahead logging
// and migrate it. Each must open it (the later one finding the schema the
// earlier one made) and store a record. Processes, because the race is
// between processes; a pipe releases both children at once.
TEST(LibraryStoreTest, TwoProcessesOpeningAMissingLibraryAtOnceBothSucceed) {
  TempDir dir;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    const auto file = dir.path() / ("round" + std::to_string(round)) / "Sorvan" / "Library.sqlite";
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(gate[1]);
        char go = 0;
        if (read(gate[0], &go, 1) != 1) _exit(3);
        try {
          LibraryStore store(file);
          store.insert(std::make_shared<LibraryDocument>("/b/a.pdf", DocumentFormat::pdf));
          _exit(store.save() ? 0 : 2);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s\n", error.what());
          _exit(1);
        }
      }
    }
    close(gate[0]);
    ASSERT_EQ(write(gate[1], "gg", 2), 2);
    close(gate[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
    }
    ASSERT_EQ(LibraryStore(file).documents().size(), 2u) << "round " << round;
  }
}

}  // namespace
}  // namespace sorvan
