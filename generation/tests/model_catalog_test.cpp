/*
 * Checks the model catalog against literal tables: the tier rows, lookup by id, and the rules that
 * turn a byte count of memory into a recommendation, a rounded size and a fit check. The catalog
 * is reached through static calls, so the tests need no setup and can run in any order. Expected
 * values are written out instead of being read from the catalog, so a change to a catalog row must
 * be made here too.
 */
#include "generation/model_catalog.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ModelCatalogTest, Rows) {
  // Holds the expected fields of a downloadable tier; the remaining one, isSystemProvided, is
  // passed as false in the comparison.
  struct Row {
    const char* id;
    const char* displayName;
    const char* repo;
    double gb;
    std::int64_t memory;
    std::int64_t context;
    const char* summary;
  };
  // The escapes spell a UTF-8 em dash. The space after \x94 has to stay: a hex escape takes in
  // every hex digit that follows, so "\x94Fast" would swallow the F.
  const Row rows[] = {
      {"gemma4-e2b", "Gemma 4 E2B \xE2\x80\x94 Fast", "mlx-community/gemma-4-e2b-it-4bit", 3.6, 8, 16384,
       "Quickest summaries and the smallest download. Good fit for 8 GB computers."},
      {"gemma4-e4b", "Gemma 4 E4B \xE2\x80\x94 Balanced", "mlx-community/gemma-4-e4b-it-4bit", 5.2, 16, 16384,
       "Best quality-to-speed balance for most computers. Recommended default."},
      {"gemma4-12b", "Gemma 4 12B \xE2\x80\x94 High Quality", "mlx-community/gemma-4-12B-it-4bit", 6.8, 24,
       32768, "Noticeably deeper summaries. Wants 24 GB+ of memory."},
      {"gemma4-26b-a4b", "Gemma 4 26B (MoE) \xE2\x80\x94 Power User", "mlx-community/gemma-4-26b-a4b-it-4bit",
       15.4, 32, 32768, "Mixture-of-experts: near-flagship quality with moderate speed. 32 GB+ recommended."},
      {"gemma4-31b", "Gemma 4 31B \xE2\x80\x94 Maximum Quality", "mlx-community/gemma-4-31b-it-4bit", 18.4, 48,
       32768, "The strongest open Gemma. Slow, and needs a high-memory computer (48 GB+)."},
  };
  auto all = ModelCatalog::allTiers();
  // A fatal check, because the loop below indexes rows by the position in all and would run past
  // the table if the catalog grew.
  ASSERT_EQ(all.size(), 5u);  // no built-in model on this platform
  EXPECT_EQ(all, ModelCatalog::downloadableTiers());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(all[i], (ModelTier{row.id, row.displayName, row.repo, row.gb, row.memory, row.context,
                                 row.summary, false}));
  }
  // The system tier can still be asked for directly although the list above leaves it out.
  EXPECT_EQ(ModelCatalog::systemTier(),
            (ModelTier{"apple-intelligence", "Apple Intelligence", "", 0, 8, 4096,
                       "Built into macOS \xE2\x80\x94 nothing to download. Best for shorter documents.", true}));
}

// Ids match exactly, including case, and an unknown id gives an empty result. The system tier is
// found by id even though allTiers() omits it.
TEST(ModelCatalogTest, TierByID) {
  struct Case {
    const char* id;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"apple-intelligence", "apple-intelligence"},
      {"gemma4-31b", "gemma4-31b"},
      {"GEMMA4-E2B", std::nullopt},
      {"", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto tier = ModelCatalog::tier(c.id);
    EXPECT_EQ(tier ? std::optional<std::string>(tier->id) : std::nullopt, c.found);
  }
  EXPECT_TRUE(ModelCatalog::tier("apple-intelligence")->isSystemProvided);
}

// The recommendation goes by raw bytes, while the fit check agrees with the rounded size. One byte
// under 12 GiB reports 12 GB but still recommends e2b; 15.5 GiB rounds to 16, so e4b, which asks
// for 16, fits.
TEST(ModelCatalogTest, MemoryRules) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    const char* recommended;
    std::int64_t memoryGB;
    bool exceeds[4];  // e2b, e4b, 12b, 26b
  };
  const Case cases[] = {
      {"0", 0, "gemma4-e2b", 0, {true, true, true, true}},
      {"8 GiB", 8 * kGiB, "gemma4-e2b", 8, {false, true, true, true}},
      {"11.5 GiB", 23 * kGiB / 2, "gemma4-e2b", 12, {false, true, true, true}},
      {"just under 12 GiB", 12 * kGiB - 1, "gemma4-e2b", 12, {false, true, true, true}},
      {"12 GiB", 12 * kGiB, "gemma4-e4b", 12, {false, true, true, true}},
      {"15.5 GiB", 31 * kGiB / 2, "gemma4-e4b", 16, {false, false, true, true}},
      {"24 GiB", 24 * kGiB, "gemma4-e4b", 24, {false, false, false, true}},
      {"28 GiB", 28 * kGiB, "gemma4-12b", 28, {false, false, false, true}},
      {"64 GiB", 64 * kGiB, "gemma4-12b", 64, {false, false, false, false}},
  };
  const char* checked[] = {"gemma4-e2b", "gemma4-e4b", "gemma4-12b", "gemma4-26b-a4b"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelCatalog::recommendedTier(c.bytes).id, c.recommended);
    EXPECT_EQ(ModelCatalog::memoryGB(c.bytes), c.memoryGB);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ModelCatalog::tier(checked[i])->exceedsMemory(c.bytes), c.exceeds[i]) << checked[i];
    }
    // Holds even for 0 bytes, although the system tier's row asks for 8 GB.
    EXPECT_FALSE(ModelCatalog::systemTier().exceedsMemory(c.bytes));
  }
}

TEST(ModelCatalogTest, EqualityCoversEveryField) {
  ModelTier a = *ModelCatalog::tier("gemma4-e4b");
  ModelTier b = a;
  EXPECT_EQ(a, b);
  // Differs from 5.2 by only 0.0000001, so a comparison with a tolerance would fail here.
  b.approxDownloadGB = 5.2000001;
  EXPECT_NE(a, b);
  // Resetting b before each change leaves a single field to account for the inequality.
  b = a;
  b.summary += ".";
  EXPECT_NE(a, b);
  b = a;
  b.isSystemProvided = true;
  EXPECT_NE(a, b);
}

TEST(ModelCatalogTest, PhysicalMemoryComesFromTheSystem) {
  EXPECT_GT(ModelCatalog::physicalMemory(), 256ull << 20);
}

}  // namespace
}  // namespace sorvan
