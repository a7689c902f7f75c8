/*
 * Joins two sources of truth, the settings store and the models folder, and caches neither, so
 * each answer reflects the moment of the call. Disk queries first map a tier to its folder by name
 * and then walk that folder, using the non-throwing filesystem calls so that a missing folder
 * reads as no model. Deleting a model ends by calling the shared change handler, which downloads
 * can trigger too through noteModelFilesChanged().
 */
#include "generation/model_store.h"

#include <algorithm>
#include <mutex>

#include "core/paths.h"
#include "core/text.h"

namespace sorvan {

namespace fs = std::filesystem;

// The handler of model-file changes, shared by the copies of one store.
struct ModelStore::FilesWatch {
  // Guards only the handler slot and is not held while the handler runs.
  std::mutex mutex;
  std::function<void()> handler;
};

// Each construction makes its own handler slot, so only copies of this object share a handler; a
// second store built on the same folder does not.
ModelStore::ModelStore(std::optional<fs::path> modelsDirectory, std::shared_ptr<SettingsStore> defaults)
    : modelsDirectory_(modelsDirectory ? *modelsDirectory : defaultModelsDirectory()),
      defaults_(std::move(defaults)),
      filesWatch_(std::make_shared<FilesWatch>()) {}

fs::path ModelStore::defaultModelsDirectory() { return paths::applicationSupportDirectory() / "Sorvan" / "Models"; }

ModelTier ModelStore::selectedTier() const {
  if (auto id = defaults_->stringValue(kSelectedTierKey)) {
    // An unknown stored id falls through to the recommendation but stays stored, so
    // hasSelectedTier() still returns true for it.
    if (const ModelTier* tier = ModelCatalog::tier(*id)) return *tier;
  }
  return ModelCatalog::recommendedTier(ModelCatalog::physicalMemory());
}

void ModelStore::setSelectedTier(const ModelTier& tier) { defaults_->set(kSelectedTierKey, tier.id); }

bool ModelStore::hasSelectedTier() const { return defaults_->stringValue(kSelectedTierKey).has_value(); }

SummaryStyle ModelStore::summaryStyle() const {
  SummaryStyle style;
  if (auto depth = defaults_->stringValue(kDepthKey)) {
    style.depth = summaryDepthFromRawValue(*depth).value_or(SummaryStyle::Depth::standard);
  }
  if (auto genre = defaults_->stringValue(kGenreKey)) {
    style.genre = summaryGenreFromRawValue(*genre).value_or(SummaryStyle::Genre::automatic);
  }
  return style;
}

void ModelStore::setSummaryStyle(const SummaryStyle& style) {
  defaults_->set(kDepthKey, std::string(rawValue(style.depth)));
  defaults_->set(kGenreKey, std::string(rawValue(style.genre)));
}

bool ModelStore::useExtendedReasoning() const { return defaults_->boolValue(kExtendedReasoningKey).value_or(true); }

void ModelStore::setUseExtendedReasoning(bool value) { defaults_->set(kExtendedReasoningKey, value); }

std::optional<fs::path> ModelStore::localDirectory(const ModelTier& tier) const {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  const std::string& id = tier.hfRepoID;
  // Splits at each slash and drops empty pieces, so "a//b" and "a/b/" both give a and b, while "a"
  // or "a/b/c" fails the count below. The <= lets a trailing slash end the loop through an empty
  // last piece.
  while (start <= id.size()) {
    auto slash = id.find('/', start);
    std::string piece = id.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  const std::string owner = text::lowercased(pieces[0]), name = text::lowercased(pieces[1]);
  // Both sides are lower-cased, so "mlx-community/gemma-4-12B-it-4bit" matches a folder spelled
  // with "12b" as well as "12B".
  const std::string exact = text::lowercased("models--" + pieces[0] + "--" + pieces[1]);

  std::vector<fs::path> entries;
  std::error_code ec;
  // A models folder that does not exist sets ec and leaves the list empty, which ends as no folder
  // found.
  for (fs::directory_iterator it(modelsDirectory_, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // The listing order of the file system is arbitrary: sort it, and prefer the
  // hub's own folder name over a neighbour that merely contains the words.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    if (text::lowercased(entry.filename().string()) == exact) return entry;
  }
  // Second pass for folders named another way: "mlx-community_gemma-4-e2b-it-4bit" matches because
  // it contains both words, and the first in sorted order wins.
  for (const auto& entry : entries) {
    std::string last = text::lowercased(entry.filename().string());
    if (last.find(owner) != std::string::npos && last.find(name) != std::string::npos) return entry;
  }
  return std::nullopt;
}

bool ModelStore::containsFile(std::string_view extension, const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    // The extension is passed without its dot. The item's type is not checked, so a link to a
    // weights file counts as well as the file itself.
    if (text::pathExtension(it->path().string()) == extension) return true;
  }
  return false;
}

bool ModelStore::isDownloaded(const ModelTier& tier) const {
  if (tier.isSystemProvided) return true;
  auto folder = localDirectory(tier);
  if (!folder) return false;
  // A single "incomplete" item anywhere in the folder outweighs finished weights, so a model whose
  // files have only partly arrived is not reported as downloaded.
  return containsFile("safetensors", *folder) && !containsFile("incomplete", *folder);
}

std::int64_t ModelStore::directorySize(const fs::path& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code statError;
    // symlink_status: a link adds nothing, so a blob linked from a snapshot counts once.
    auto status = it->symlink_status(statError);
    // A file that vanishes between listing and this check is skipped, not treated as a failure of
    // the whole count.
    if (statError || !fs::is_regular_file(status)) continue;
    auto size = it->file_size(statError);
    if (!statError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

std::int64_t ModelStore::diskSize(const ModelTier& tier) const {
  if (tier.isSystemProvided) return 0;
  auto folder = localDirectory(tier);
  return folder ? directorySize(*folder) : 0;
}

void ModelStore::deleteModel(const ModelTier& tier) const {
  if (tier.isSystemProvided) return;
  auto folder = localDirectory(tier);
  std::error_code ec;
  // The error is kept in ec instead of thrown here, so the handler is told before the exception
  // leaves.
  if (folder) fs::remove_all(*folder, ec);
  // Told even when nothing or only part went: whoever shows the models reads the disk again.
  noteModelFilesChanged();
  if (ec) throw ModelStoreError("The model folder could not be deleted: " + ec.message() + ".");
}

void ModelStore::setModelFilesHandler(std::function<void()> handler) const {
  std::lock_guard lock(filesWatch_->mutex);
  filesWatch_->handler = std::move(handler);
}

void ModelStore::noteModelFilesChanged() const {
  std::function<void()> handler;
  {
    std::lock_guard lock(filesWatch_->mutex);
    // Calling a copy after unlocking lets the handler itself call setModelFilesHandler() without
    // deadlock. A handler replaced at that moment may still run once more.
    handler = filesWatch_->handler;
  }
  if (handler) handler();
}

// Each call makes a new client, but they all share one HTTP session and this store's folder as
// cache.
std::shared_ptr<hub::HubClient> ModelStore::makeModelClient() const {
  return std::make_shared<hub::HubClient>(hub::HttpSession::shared(), modelsDirectory_);
}

HFDownloader ModelStore::makeDownloader() const { return HFDownloader(makeModelClient(), hub::HttpSession::shared()); }

}  // namespace sorvan
