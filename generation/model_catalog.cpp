/*
 * Answers each model query from one fixed table whose row order is part of the logic: the system
 * row comes first, the downloadable rows follow, and the recommendation picks by position. Memory
 * comes in as bytes and is turned into GiB by one helper, then either rounded or compared as it
 * is. Single-row lookups point into static tables, so callers free nothing.
 */
#include "generation/model_catalog.h"

#include <unistd.h>

#include <cmath>

namespace sorvan {

namespace {

double gibibytes(std::uint64_t bytes) { return static_cast<double>(bytes) * 0x1p-30; }

// Built once on the first call, even when threads race for it. Reordering the rows changes what
// systemTier(), downloadableTiers() and recommendedTier() return.
const std::vector<ModelTier>& catalogueRows() {
  static const std::vector<ModelTier> rows = {
      {"apple-intelligence", "Apple Intelligence", "", 0, 8, 4096,
       "Built into macOS \u2014 nothing to download. Best for shorter documents.", true},
      {"gemma4-e2b", "Gemma 4 E2B \u2014 Fast", "mlx-community/gemma-4-e2b-it-4bit", 3.6, 8, 16384,
       "Quickest summaries and the smallest download. Good fit for 8 GB computers.", false},
      {"gemma4-e4b", "Gemma 4 E4B \u2014 Balanced", "mlx-community/gemma-4-e4b-it-4bit", 5.2, 16, 16384,
       "Best quality-to-speed balance for most computers. Recommended default.", false},
      {"gemma4-12b", "Gemma 4 12B \u2014 High Quality", "mlx-community/gemma-4-12B-it-4bit", 6.8, 24,
       32768, "Noticeably deeper summaries. Wants 24 GB+ of memory.", false},
      {"gemma4-26b-a4b", "Gemma 4 26B (MoE) \u2014 Power User", "mlx-community/gemma-4-26b-a4b-it-4bit",
       15.4, 32, 32768,
       "Mixture-of-experts: near-flagship quality with moderate speed. 32 GB+ recommended.", false},
      {"gemma4-31b", "Gemma 4 31B \u2014 Maximum Quality", "mlx-community/gemma-4-31b-it-4bit", 18.4, 48,
       32768, "The strongest open Gemma. Slow, and needs a high-memory computer (48 GB+).", false},
  };
  return rows;
}

}  // namespace

bool ModelTier::exceedsMemory(std::uint64_t physicalMemory) const {
  if (isSystemProvided) return false;
  // Rounding forgives a small shortfall: 15.6 GiB counts as 16, so a 16 GB tier is not flagged,
  // while 15.4 counts as 15 and is.
  return recommendedMemoryGB > ModelCatalog::memoryGB(physicalMemory);
}

namespace ModelCatalog {

const ModelTier& systemTier() { return catalogueRows().front(); }

const std::vector<ModelTier>& downloadableTiers() {
  // These are copies, so a row found through tier() equals its twin here but has another address;
  // compare by value or id.
  static const std::vector<ModelTier> rows(catalogueRows().begin() + 1, catalogueRows().end());
  return rows;
}

bool systemModelSupported() { return false; }

std::vector<ModelTier> allTiers() {
  return systemModelSupported() ? catalogueRows() : downloadableTiers();
}

const ModelTier* tier(std::string_view id) {
  for (const auto& row : catalogueRows()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

const ModelTier& recommendedTier(std::uint64_t physicalMemory) {
  double gib = gibibytes(physicalMemory);
  const auto& rows = downloadableTiers();
  // 11.8 GiB lands here although memoryGB() gives 12, and so does the 0 of an unreadable size.
  if (gib < 12) return rows[0];
  if (gib < 28) return rows[1];
  return rows[2];
}

std::int64_t memoryGB(std::uint64_t physicalMemory) {
  // std::llround rounds halves away from zero; the value is at most 2^34.
  return std::llround(gibibytes(physicalMemory));
}

std::uint64_t physicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1, which the casts below would turn into a huge unsigned number.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace ModelCatalog

}  // namespace sorvan
