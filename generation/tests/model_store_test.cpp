/*
 * Runs the model store against temporary folders: saved choices and their fallbacks, finding a
 * repository's folder, judging whether a download is complete, deletion, and change notices. Most
 * tests build a StoreFixture, write files or raw settings behind the store's back, and then ask
 * the store what it sees. Choices live in the shared settings object and models live on disk, so a
 * second store over the same two sees the same state. The change handler is different: it is
 * shared by copies of a store, not by stores built separately.
 */
#include "generation/model_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Starts from a real catalog tier and swaps only the repository, so the folder lookup is the one
// thing that varies between cases.
ModelTier tierWithRepo(std::string repo) {
  ModelTier tier = ModelCatalog::downloadableTiers().front();
  tier.hfRepoID = std::move(repo);
  return tier;
}

// Member order matters: settings and store take their paths from dir, so dir must be built first,
// and it is then destroyed last.
struct StoreFixture {
  TempDir dir;
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(dir.path() / "settings.json");
  ModelStore store{dir.path() / "Models", settings};
};

TEST(ModelStoreTest, SettingsAndTheirFallbacks) {
  StoreFixture f;
  const ModelTier recommended = ModelCatalog::recommendedTier(ModelCatalog::physicalMemory());
  EXPECT_EQ(f.store.selectedTier(), recommended);
  EXPECT_EQ(f.store.summaryStyle(), SummaryStyle::defaultStyle());
  EXPECT_TRUE(f.store.useExtendedReasoning());
  EXPECT_FALSE(f.store.hasSelectedTier());

  // A saved id that names no tier falls back to the recommended one, yet hasSelectedTier() stays
  // true: it tells that something was saved, not that it resolves.
  f.settings->set(ModelStore::kSelectedTierKey, std::string("no-such-tier"));
  EXPECT_EQ(f.store.selectedTier(), recommended);
  EXPECT_TRUE(f.store.hasSelectedTier());
  const ModelTier& last = ModelCatalog::downloadableTiers().back();
  f.store.setSelectedTier(last);
  // A fresh store over the same settings finds the choice, which shows that it is kept there and
  // not in the store object.
  EXPECT_EQ(ModelStore(f.dir.path() / "Models", f.settings).selectedTier(), last);

  // Depth and genre fall back separately: the unknown "deep" becomes standard while the valid
  // "textbook" is kept.
  f.settings->set(ModelStore::kDepthKey, std::string("deep"));
  f.settings->set(ModelStore::kGenreKey, std::string("textbook"));
  EXPECT_EQ(f.store.summaryStyle(), (SummaryStyle{SummaryStyle::Depth::standard, SummaryStyle::Genre::textbook}));
  f.store.setSummaryStyle({SummaryStyle::Depth::inDepth, SummaryStyle::Genre::fiction});
  EXPECT_EQ(f.settings->stringValue(ModelStore::kDepthKey), "inDepth");
  EXPECT_EQ(f.settings->stringValue(ModelStore::kGenreKey), "fiction");

  f.store.setUseExtendedReasoning(false);
  EXPECT_FALSE(f.store.useExtendedReasoning());
  // Text is not accepted as a boolean, so the string "false" counts as unset and the default of
  // true returns.
  f.settings->set(ModelStore::kExtendedReasoningKey, std::string("false"));
  EXPECT_TRUE(f.store.useExtendedReasoning());
}

// A folder name equal to models--owner--name apart from case wins over a longer name that merely
// begins with it. Without such a match the longer name is accepted, as with "-copy". Empty parts
// between slashes are dropped, so "/owner//name/" works like "owner/name", but anything other than
// two parts finds nothing.
TEST(ModelStoreTest, FindsRepositoryFolders) {
  StoreFixture f;
  const fs::path models = f.dir.path() / "Models";
  f.dir.write("Models/models--mlx-community--gemma-4-e2b-it-4bit-extra/x", "");
  f.dir.write("Models/MODELS--MLX-COMMUNITY--GEMMA-4-E2B-IT-4BIT/x", "");
  f.dir.write("Models/models--owner--name-copy/x", "");
  struct Case {
    std::string repo;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"mlx-community/gemma-4-e2b-it-4bit", "MODELS--MLX-COMMUNITY--GEMMA-4-E2B-IT-4BIT"},
      {"owner/name", "models--owner--name-copy"},
      {"a", std::nullopt},
      {"a/b/c", std::nullopt},
      {"", std::nullopt},
      {"/owner//name/", "models--owner--name-copy"},
      {"someone/else", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = f.store.localDirectory(tierWithRepo(c.repo));
    EXPECT_EQ(found ? std::optional<std::string>(found->filename().string()) : std::nullopt, c.folder) << c.repo;
  }
  EXPECT_FALSE(ModelStore(f.dir.path() / "missing", f.settings).localDirectory(tierWithRepo("owner/name")));
}

TEST(ModelStoreTest, CompletenessSizeAndDeletion) {
  StoreFixture f;
  const std::string repo = "mlx-community/gemma-4-e2b-it-4bit";
  const fs::path folder = f.dir.path() / "Models" / "models--mlx-community--gemma-4-e2b-it-4bit";
  f.dir.write("Models/models--mlx-community--gemma-4-e2b-it-4bit/blobs/abc", std::string(1000, 'w'));
  f.dir.write("Models/models--mlx-community--gemma-4-e2b-it-4bit/blobs/def", std::string(24, 'c'));
  fs::create_directories(folder / "snapshots" / "c1");
  // Snapshots link into blobs, as in the Hugging Face cache layout. Sizes must count each blob
  // once: 1000 + 24 = 1024, where following the links as well would give 2048.
  fs::create_symlink("../../blobs/abc", folder / "snapshots" / "c1" / "model.safetensors");
  fs::create_symlink("../../blobs/def", folder / "snapshots" / "c1" / "config.json");
  // A neighbour whose name contains the same words is never touched.
  f.dir.write("Models/models--mlx-community--gemma-4-e2b-it-4bit-old/model.safetensors", "old");

  const ModelTier tier = tierWithRepo(repo);
  EXPECT_TRUE(f.store.isDownloaded(tier));
  EXPECT_EQ(ModelStore::directorySize(folder), 1024);
  EXPECT_EQ(f.store.diskSize(tier), 1024);

  // One unfinished file is enough to make the model incomplete, even when it is empty, lies in a
  // nested folder and the snapshot itself looks whole.
  f.dir.write("Models/models--mlx-community--gemma-4-e2b-it-4bit/blobs/nested/ghi.incomplete", "");
  EXPECT_FALSE(f.store.isDownloaded(tier));
  EXPECT_FALSE(f.store.isDownloaded(tierWithRepo("owner/nothing")));
  EXPECT_TRUE(f.store.isDownloaded(ModelCatalog::systemTier()));
  EXPECT_EQ(f.store.diskSize(ModelCatalog::systemTier()), 0);

  f.store.deleteModel(tier);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(f.dir.path() / "Models" / "models--mlx-community--gemma-4-e2b-it-4bit-old"));
  // Deleting a model that is not there, or one whose repository name has no slash, is quietly
  // accepted.
  EXPECT_NO_THROW(f.store.deleteModel(tierWithRepo("owner/absent")));
  EXPECT_NO_THROW(f.store.deleteModel(tierWithRepo("no-slash")));

  // A configuration file alone does not make a download.
  f.dir.write("Models/models--o--n/config.json", "{}");
  EXPECT_FALSE(f.store.isDownloaded(tierWithRepo("o/n")));
  // The search descends into subfolders, since the only json file lies inside models--o--n. It is
  // case-sensitive, and a missing folder gives false instead of an error.
  EXPECT_TRUE(ModelStore::containsFile("json", f.dir.path() / "Models"));
  EXPECT_FALSE(ModelStore::containsFile("JSON", f.dir.path() / "Models"));
  EXPECT_FALSE(ModelStore::containsFile("json", f.dir.path() / "nowhere"));
}

// Whoever shows which models are on disk hears of every change the program
// makes there, through any copy of the store, on the thread that made it.
TEST(ModelStoreTest, CopiesShareOneHandlerThatHearsOfDeletionsAndNotedChanges) {
  StoreFixture f;
  const ModelTier tier = tierWithRepo("mlx-community/gemma-4-e2b-it-4bit");
  f.dir.write("Models/models--mlx-community--gemma-4-e2b-it-4bit/model.safetensors", "w");
  const ModelStore copy = f.store;  // made before the handler is set
  int heard = 0;
  f.store.setModelFilesHandler([&] { ++heard; });
  copy.deleteModel(tier);
  EXPECT_EQ(heard, 1);
  copy.deleteModel(tierWithRepo("owner/absent"));  // nothing to delete: still a look
  EXPECT_EQ(heard, 2);
  // The join comes before heard is read, so the plain int needs no lock even though the handler
  // ran on the other thread.
  std::thread([copy] { copy.noteModelFilesChanged(); }).join();
  EXPECT_EQ(heard, 3);
  int replaced = 0;
  // Setting a handler through one copy replaces it for all of them: the notice sent through
  // f.store reaches only the new one.
  copy.setModelFilesHandler([&] { ++replaced; });
  f.store.noteModelFilesChanged();
  EXPECT_EQ(heard, 3);
  EXPECT_EQ(replaced, 1);
  // A store of its own has a handler of its own.
  ModelStore(f.dir.path() / "Models", f.settings).noteModelFilesChanged();
  EXPECT_EQ(replaced, 1);
}

TEST(ModelStoreTest, DefaultFolderFollowsTheDataHome) {
  // Has to exist before the default folder is asked for, because the expected paths lie under its
  // temporary data home.
  testing::TempDataFolders folders;
  EXPECT_EQ(ModelStore::defaultModelsDirectory(), folders.dataHome() / "Sorvan" / "Models");
  EXPECT_EQ(ModelStore().makeModelClient()->cacheDirectory(), folders.dataHome() / "Sorvan" / "Models");
}

}  // namespace
}  // namespace sorvan
