/*
 * Checks how cache keys are derived from their inputs, and how chunk answers stored under those
 * keys behave on disk and in the in-memory double used by tests. The two keys built at the top
 * serve most of the file cache tests, each of which works in its own temporary folder, so entries
 * do not carry over between tests. Entries pass through write() and read(), while several tests
 * plant or inspect files directly to see past the cache. Problems such as a missing folder, broken
 * text or a failed write are expected to surface as an absent entry, not as an error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "core/text.h"
#include "summarize/chunk_cache_key.h"
#include "summarize/file_chunk_result_cache.h"
#include "tests/support/in_memory_chunk_cache.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kKeyA = ChunkCacheKey::key("a", "gemma4-e4b", 1);
const std::string kKeyB = ChunkCacheKey::key("b", "gemma4-e4b", 1);

// The literal digests pin the key format itself: a change to the joined fields, their order or the
// separator gives other keys, and answers cached earlier would no longer be found.
TEST(ChunkCacheKey, MatchesKnownDigests) {
  struct Case {
    const char* a;
    const char* b;
    std::int64_t version;
    std::optional<std::string> extra;
    const char* expected;
  } cases[] = {
      {"abc", "gemma4-e4b", 1, std::nullopt, "debd0462b41f0ea320ca8b2dd130bf11fd251b5a146e5771ec114b9179106075"},
      {"abc", "gemma4-e4b", 1, "textbook", "ee64cb6328dcedaf6e1a9bd615d4530a0f36edbf0467f0bfc0488d00a55a2720"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChunkCacheKey::key(c.a, c.b, c.version, c.extra), c.expected);
  }
  EXPECT_EQ(ChunkCacheKey::key("abc", "gemma4-e4b", 12), text::sha256Hex("abc|gemma4-e4b|v12"));
  // An extra that is present but empty still adds its separator, so this key hashes "||v1|", while
  // the absent extra above ends at the version.
  EXPECT_EQ(ChunkCacheKey::key("", "", 1, ""), text::sha256Hex("||v1|"));
}

TEST(ChunkCacheKey, RecognisesWellFormedKeys) {
  EXPECT_TRUE(ChunkCacheKey::isWellFormed(kKeyA));
  // Apart from the empty, 63-character and 65-character cases, these keep the full length of 64,
  // so a length check alone would let them through. The NUL needs its explicit length of 1, since
  // a plain "\0" literal would make an empty string: 32 + 1 + 31 characters give 64.
  const std::string bad[] = {
      "",
      kKeyA.substr(1),
      kKeyA + "0",
      text::uppercased(kKeyA),
      "../" + kKeyA.substr(3),
      kKeyA.substr(0, 63) + "/",
      std::string(64, 'g'),
      kKeyA.substr(0, 32) + std::string("\0", 1) + kKeyA.substr(33),
  };
  for (const std::string& key : bad) EXPECT_FALSE(ChunkCacheKey::isWellFormed(key)) << key;
}

TEST(FileChunkResultCache, MissingFolderReadsAbsentAndWriteCreatesIt) {
  TempDir temp;
  fs::path folder = temp.path() / "deep" / "ChunkCache";
  FileChunkResultCache cache(folder);
  EXPECT_EQ(cache.read(kKeyA), std::nullopt);
  // Reading must not create the folder as a side effect; the first write does that.
  EXPECT_FALSE(fs::exists(folder));
  cache.write("## SUMMARY\nText", kKeyA);
  EXPECT_EQ(cache.read(kKeyA), "## SUMMARY\nText");
  EXPECT_EQ(testing::readFile(folder / (kKeyA + ".md")), "## SUMMARY\nText");
  EXPECT_EQ(cache.read(kKeyB), std::nullopt);
}

TEST(FileChunkResultCache, SecondWriteWinsAndKeepsWhiteSpaceExactly) {
  TempDir temp;
  FileChunkResultCache cache(temp.path());
  cache.write("first", kKeyA);
  const std::string second = "\n  ## SUMMARY\r\n\tgrün \u2014 done  \n\n";
  cache.write(second, kKeyA);
  EXPECT_EQ(cache.read(kKeyA), second);
  // An empty answer is a stored entry and reads back as "", distinct from the nullopt of a miss.
  cache.write("", kKeyB);
  EXPECT_EQ(cache.read(kKeyB), "");
  // Only the two entries remain: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
}

TEST(FileChunkResultCache, InvalidUTF8ReadsAbsent) {
  TempDir temp;
  // Planted directly, bypassing write(). 0xC3 opens a two-byte sequence, but 0x28 is no
  // continuation byte, so the whole entry counts as absent; 0xC3 0xA9 below is a valid pair.
  temp.write(kKeyA + ".md", "ok \xC3\x28 broken");
  temp.write(kKeyB + ".md", "fine \xC3\xA9");
  FileChunkResultCache cache(temp.path());
  EXPECT_EQ(cache.read(kKeyA), std::nullopt);
  EXPECT_EQ(cache.read(kKeyB), "fine \u00e9");
}

TEST(FileChunkResultCache, ClearRemovesEntriesAndTheFolder) {
  TempDir temp;
  fs::path folder = temp.path() / "ChunkCache";
  FileChunkResultCache cache(folder);
  cache.write("answer", kKeyA);
  cache.clear();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(cache.read(kKeyA), std::nullopt);
  cache.clear();  // a missing folder is no error
  cache.write("again", kKeyA);
  EXPECT_EQ(cache.read(kKeyA), "again");
}

TEST(FileChunkResultCache, SurvivesANewInstance) {
  TempDir temp;
  FileChunkResultCache(temp.path()).write("kept", kKeyA);
  EXPECT_EQ(FileChunkResultCache(temp.path()).read(kKeyA), "kept");
}

TEST(FileChunkResultCache, IgnoresKeysThatAreNotDigests) {
  // Keys that would name a file outside the folder, or an odd file inside it,
  // must neither be read nor written.
  TempDir temp;
  fs::path folder = temp.path() / "ChunkCache";
  temp.write("outside.md", "secret");
  // Gives the key "short" a real file to hit, so its read is absent because the key is refused and
  // not because nothing is there.
  temp.write("ChunkCache/short.md", "odd");
  FileChunkResultCache cache(folder);
  for (const std::string& key : std::vector<std::string>{"../outside", "short", "", "/tmp/x", std::string(64, 'A')}) {
    EXPECT_EQ(cache.read(key), std::nullopt) << key;
    cache.write("planted", key);
  }
  EXPECT_EQ(testing::readFile(temp.path() / "outside.md"), "secret");
  // Only short.md may remain; a planted file for "short" would overwrite it unnoticed by this
  // count, but one for "" or the 64 capitals would raise it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(FileChunkResultCache, ReadersNeverSeeAPartlyWrittenEntry) {
  // Two cache objects over one folder stand for two processes: one keeps
  // replacing a large entry while the other reads it. Every read must be a
  // miss or one of the two whole texts.
  TempDir temp;
  const std::string first(1 << 18, 'a'), second(1 << 18, 'b');
  FileChunkResultCache writer(temp.path()), reader(temp.path());
  std::atomic<bool> done{false};
  std::thread writing([&] {
    // Odd rounds write `second`, so the last round, i = 19, leaves it in place for the final
    // check.
    for (int i = 0; i < 20; ++i) writer.write(i % 2 ? second : first, kKeyA);
    done = true;
  });
  int reads = 0, torn = 0;
  // The second condition forces at least one read even when the writer finishes before this loop
  // starts.
  while (!done || reads == 0) {
    std::optional<std::string> got = reader.read(kKeyA);
    ++reads;
    if (got && *got != first && *got != second) ++torn;
  }
  writing.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(reader.read(kKeyA), second);
}

TEST(FileChunkResultCache, EntryThatIsAFolderIsAMiss) {
  TempDir temp;
  fs::create_directory(temp.path() / (kKeyA + ".md"));
  FileChunkResultCache cache(temp.path());
  EXPECT_EQ(cache.read(kKeyA), std::nullopt);
  cache.write("answer", kKeyA);
  // The folder occupying the entry's name cannot be replaced by a file, so the write is dropped
  // without throwing and the key stays a miss.
  EXPECT_EQ(cache.read(kKeyA), std::nullopt);
  // The failed replacement leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(FileChunkResultCache, OpeningRemovesStaleTemporaryFiles) {
  // A process killed between creating and renaming its temporary file leaves
  // it behind. Opening the cache removes those older than a minute; a younger
  // one may belong to another process still writing, and other files stay.
  TempDir temp;
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
  const fs::path stale = temp.write("." + kKeyA + ".md.a1B2c3", "half an answer");
  const fs::path staleOther = temp.write("." + kKeyB + ".md.zzzzzz", "");
  const fs::path fresh = temp.write("." + kKeyB + ".md.Q9w8e7", "being written");
  const fs::path entry = temp.write(kKeyA + ".md", "kept");
  const fs::path foreign = temp.write(".notes.md.abcdef", "not ours");
  // Backdates all but `fresh`. The entry and the foreign file are just as old as the stale ones,
  // which shows that age alone does not condemn a file: the name must also be a dot, a key, ".md."
  // and a suffix.
  for (const fs::path& file : {stale, staleOther, entry, foreign}) fs::last_write_time(file, old);
  // The clean-up happens in the constructor, so the files have to be planted and backdated before
  // this line.
  FileChunkResultCache cache(temp.path());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(staleOther));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(cache.read(kKeyA), "kept");
}

TEST(FileChunkResultCache, UnwritableFolderIsIgnored) {
  TempDir temp;
  temp.write("file", "not a folder");
  // The parent is a regular file, so the folder cannot be created; construction, write and read
  // must still not throw.
  FileChunkResultCache cache(temp.path() / "file" / "ChunkCache");
  cache.write("lost", kKeyA);
  EXPECT_EQ(cache.read(kKeyA), std::nullopt);
}

TEST(FileChunkResultCache, DefaultFolderFollowsXDGDataHome) {
  testing::TempDataFolders folders;
  EXPECT_EQ(FileChunkResultCache::defaultDirectory(), folders.dataHome() / "Sorvan" / "ChunkCache");
  EXPECT_EQ(FileChunkResultCache().directory(), folders.dataHome() / "Sorvan" / "ChunkCache");
  {
    testing::ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
    testing::ScopedEnv home("HOME", "/home/reader");
    EXPECT_EQ(FileChunkResultCache::defaultDirectory(), fs::path("/home/reader/.local/share/Sorvan/ChunkCache"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require, and the path
    // falls back to .local/share under HOME.
    testing::ScopedEnv relative("XDG_DATA_HOME", "relative/data");
    testing::ScopedEnv home("HOME", "/home/reader");
    EXPECT_EQ(FileChunkResultCache::defaultDirectory(), fs::path("/home/reader/.local/share/Sorvan/ChunkCache"));
  }
}

TEST(InMemoryChunkCache, RecordsReadsAndWrites) {
  testing::InMemoryChunkCache cache;
  cache.seed("k1", "seeded");
  ChunkResultCache& asInterface = cache;
  EXPECT_EQ(asInterface.read("k1"), "seeded");
  EXPECT_EQ(asInterface.read("k2"), std::nullopt);
  asInterface.write("fresh", "k2");
  EXPECT_EQ(asInterface.read("k2"), "fresh");
  // Misses are recorded too: k1 hits, k2 misses, then k2 hits after the write, giving three reads
  // but two hits. Seeding k1 does not count as a write.
  EXPECT_EQ(cache.readKeys(), (std::vector<std::string>{"k1", "k2", "k2"}));
  EXPECT_EQ(cache.writtenKeys(), std::vector<std::string>{"k2"});
  EXPECT_EQ(cache.hitCount(), 2);
  EXPECT_EQ(cache.entries().size(), 2u);
}

}  // namespace
}  // namespace sorvan
