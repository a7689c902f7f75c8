/*
 * Exercises the settings store and the path helpers against real files in temporary folders.
 * Persistence is checked by opening a second store on the same file, so what it returns has been
 * through the disk and not just the first object's memory. Later steps build on the state left by
 * earlier ones, so the order of calls within a test matters.
 */
#include "core/settings_store.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

using testing::TempDir;

TEST(SettingsStoreTest, KeepsTypesApartAndPersists) {
  TempDir dir;
  // The test does not create the "Sorvan" folder, so the store has to make the parent directory
  // before its first write can last.
  auto file = dir.path() / "Sorvan" / "settings.json";
  {
    SettingsStore store(file);
    EXPECT_EQ(store.boolValue("useExtendedReasoning"), std::nullopt);
    store.set("useExtendedReasoning", false);
    store.set("selectedModelTierID", std::string("gemma4-e4b"));
    store.set("count", std::int64_t{3});
    EXPECT_EQ(store.boolValue("useExtendedReasoning"), false);
    // A value of another type reads as absent for that type.
    EXPECT_EQ(store.stringValue("useExtendedReasoning"), std::nullopt);
    EXPECT_EQ(store.boolValue("selectedModelTierID"), std::nullopt);
    EXPECT_EQ(store.intValue("count"), 3);
  }
  SettingsStore reopened(file);
  EXPECT_EQ(reopened.boolValue("useExtendedReasoning"), false);
  EXPECT_EQ(reopened.stringValue("selectedModelTierID"), "gemma4-e4b");
  EXPECT_EQ(reopened.intValue("count"), 3);
  reopened.remove("count");
  // The temporary store reads the file while `reopened` is still alive, so the removal must reach
  // the disk without waiting for a destructor.
  EXPECT_FALSE(SettingsStore(file).contains("count"));

  // Several keys set and removed in one write; an unchanged set writes nothing.
  reopened.setAll({{"count", std::int64_t{4}}, {"selectedModelTierID", std::nullopt}, {"useExtendedReasoning", true}});
  SettingsStore again(file);
  EXPECT_EQ(again.intValue("count"), 4);
  EXPECT_FALSE(again.contains("selectedModelTierID"));
  EXPECT_EQ(again.boolValue("useExtendedReasoning"), true);
  // With the file gone, any write would bring it back. The batch below matches what `again`
  // already holds, count 4 and no tier, so the file must stay absent.
  std::filesystem::remove(file);
  again.setAll({{"count", std::int64_t{4}}, {"selectedModelTierID", std::nullopt}});
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SettingsStoreTest, DamagedOrForeignFilesReadAsEmpty) {
  TempDir dir;
  // In odd.json a fraction and a null read as absent, yet "d" in the same object survives: one
  // unsupported value does not discard the rest.
  const std::pair<const char*, const char*> files[] = {
      {"garbage.json", "{not json"}, {"array.json", "[1,2]"}, {"empty.json", ""},
      {"odd.json", R"({"a": 1.5, "b": null, "c": [1], "d": true})"}};
  for (const auto& [name, bytes] : files) {
    SettingsStore store(dir.write(name, bytes));
    EXPECT_FALSE(store.contains("a")) << name;
    EXPECT_FALSE(store.contains("b")) << name;
  }
  EXPECT_EQ(SettingsStore(dir.path() / "odd.json").boolValue("d"), true);
}

TEST(SettingsStoreTest, NonUtf8TextIsNotWrittenButKeptInMemory) {
  TempDir dir;
  auto file = dir.path() / "s.json";
  SettingsStore store(file);
  store.set("ok", std::string("yes"));
  // The byte 0xFF cannot occur in UTF-8. The later set must still reach the file, so one
  // unwritable value may not block the others.
  store.set("bad", std::string("\xFF"));
  EXPECT_EQ(store.stringValue("bad"), "\xFF");
  store.set("later", true);
  SettingsStore reopened(file);
  EXPECT_FALSE(reopened.contains("bad"));
  EXPECT_EQ(reopened.boolValue("later"), true);
}

TEST(PathsTest, FollowXdgVariables) {
  testing::TempDataFolders folders;
  EXPECT_EQ(paths::applicationSupportDirectory(), folders.dataHome());
  EXPECT_EQ(paths::configDirectory(), folders.configHome() / "Sorvan");
  EXPECT_EQ(paths::libraryDatabasePath(), folders.dataHome() / "Sorvan" / "Library.sqlite");
  // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under HOME.
  testing::ScopedEnv relative("XDG_DATA_HOME", std::string("relative/path"));
  testing::ScopedEnv home("HOME", std::string("/home/someone"));
  EXPECT_EQ(paths::applicationSupportDirectory(), std::filesystem::path("/home/someone/.local/share"));
}

}  // namespace
}  // namespace sorvan
