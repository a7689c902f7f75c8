// The model catalogue: the fixed list of selectable language models and the
// rules that pick a default for the machine's memory. Constant data; every
// function is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan {

// One selectable model. Identified by `id`; equality covers all eight fields.
struct ModelTier {
  std::string id{};
  std::string displayName{};
  // Model-hub repository "owner/name"; empty for the built-in model.
  std::string hfRepoID{};
  double approxDownloadGB = 0;
  std::int64_t recommendedMemoryGB = 0;
  // Context window, in tokens, that prompts are planned against.
  std::int64_t usableContextTokens = 0;
  std::string summary{};
  bool isSystemProvided = false;

  // False for the built-in model; otherwise true when the recommended memory is
  // greater than the installed memory in whole (rounded) gigabytes.
  bool exceedsMemory(std::uint64_t physicalMemory) const;

  friend bool operator==(const ModelTier&, const ModelTier&) = default;
};

namespace ModelCatalog {

// The operating system's built-in model row. Linux has no such model, so it
// is never listed, but it can still be found by id.
const ModelTier& systemTier();
// The five downloadable Gemma 4 rows in catalogue order.
const std::vector<ModelTier>& downloadableTiers();
// Whether this platform offers a built-in language model (false on Linux).
bool systemModelSupported();
// The selectable rows: the built-in row first when supported, then the five
// downloadable rows.
std::vector<ModelTier> allTiers();
// The first of all six rows whose id equals `id` exactly (case-sensitive);
// null when none does. The row lives for the whole program.
const ModelTier* tier(std::string_view id);
// Under 12 GiB "gemma4-e2b", under 28 GiB "gemma4-e4b", else "gemma4-12b",
// comparing the unrounded GiB value.
const ModelTier& recommendedTier(std::uint64_t physicalMemory);
// Installed memory in GiB rounded to the nearest whole number, halves away from zero.
std::int64_t memoryGB(std::uint64_t physicalMemory);
// The installed physical memory in bytes as the operating system reports it;
// 0 when it cannot be read.
std::uint64_t physicalMemory();

}  // namespace ModelCatalog

}  // namespace sorvan

template <>
struct std::hash<sorvan::ModelTier> {
  std::size_t operator()(const sorvan::ModelTier& tier) const noexcept {
    return std::hash<std::string>()(tier.id);
  }
};
