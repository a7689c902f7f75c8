// The user's model and summary settings, and the downloaded models on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/errors.h"
#include "core/settings_store.h"
#include "generation/hf_downloader.h"
#include "generation/model_catalog.h"
#include "library/summary_style.h"
#include "runtime/hub/hub_client.h"

namespace sorvan {

// A model folder could not be removed.
class ModelStoreError : public UserFacingError {
 public:
  using UserFacingError::UserFacingError;
};

// A plain value, copied freely; copies share the same folder, settings and
// handler of model-file changes. Every read goes to the settings store and
// every write goes there at once. Safe to use from any thread.
class ModelStore {
 public:
  static constexpr const char* kSelectedTierKey = "selectedModelTierID";
  static constexpr const char* kDepthKey = "summaryStyleDepth";
  static constexpr const char* kGenreKey = "summaryStyleGenre";
  static constexpr const char* kExtendedReasoningKey = "useExtendedReasoning";

  // With no folder, "Sorvan/Models" in the application-support folder.
  explicit ModelStore(std::optional<std::filesystem::path> modelsDirectory = std::nullopt,
                      std::shared_ptr<SettingsStore> defaults = SettingsStore::standard());

  static std::filesystem::path defaultModelsDirectory();
  const std::filesystem::path& modelsDirectory() const { return modelsDirectory_; }
  const std::shared_ptr<SettingsStore>& defaults() const { return defaults_; }

  // --- Settings ---------------------------------------------------------------
  // The stored tier; the memory recommendation when none or an unknown id is stored.
  ModelTier selectedTier() const;
  void setSelectedTier(const ModelTier& tier);
  // Any text is stored under the tier key, even one that names no tier.
  bool hasSelectedTier() const;
  // Each part falls back on its own: standard depth, automatic genre.
  SummaryStyle summaryStyle() const;
  // Stores the depth, then the genre.
  void setSummaryStyle(const SummaryStyle& style);
  // True unless a Boolean false is stored.
  bool useExtendedReasoning() const;
  void setUseExtendedReasoning(bool value);

  // --- Models on disk ---------------------------------------------------------------
  // The folder of the tier's repository: "models--owner--name" when present,
  // else the first entry (in name order) whose lower-cased name contains the
  // lower-cased owner and name. None for an identifier that is not exactly
  // two pieces.
  std::optional<std::filesystem::path> localDirectory(const ModelTier& tier) const;
  // Whether any item below `folder` has exactly this path extension.
  static bool containsFile(std::string_view extension, const std::filesystem::path& folder);
  // Weights present and nothing still being written; the built-in tier always.
  bool isDownloaded(const ModelTier& tier) const;
  // Bytes of the regular files below `folder`; links and folders add nothing.
  static std::int64_t directorySize(const std::filesystem::path& folder);
  std::int64_t diskSize(const ModelTier& tier) const;
  // Removes the tier's folder; throws ModelStoreError when removal fails.
  void deleteModel(const ModelTier& tier) const;

  // --- Watching the models on disk ---------------------------------------------------
  // Called after this program may have changed the models on disk: after
  // deleteModel() and after each download of the local runner ends (done,
  // failed or cancelled). It runs on the thread that made the change, so it
  // must only hand the news on. Copies of a store share one handler; setting
  // it replaces the one before.
  void setModelFilesHandler(std::function<void()> handler) const;
  // Calls the handler (for changes made by a download).
  void noteModelFilesChanged() const;

  // --- Clients -------------------------------------------------------------------
  // A hub client over the process's one session, caching in modelsDirectory.
  std::shared_ptr<hub::HubClient> makeModelClient() const;
  HFDownloader makeDownloader() const;

 private:
  struct FilesWatch;

  std::filesystem::path modelsDirectory_;
  std::shared_ptr<SettingsStore> defaults_;
  std::shared_ptr<FilesWatch> filesWatch_;
};

}  // namespace sorvan
