// Import time of each real MOBI file (the refused ones measure the time to the
// refusal), and PalmDOC decompression throughput.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/import_error.h"
#include "import/mobi_reader.h"
#include "import/palm_database.h"

namespace {

const std::filesystem::path kCorpora = std::filesystem::path(SORVAN_TEST_DATA_DIR) / "corpora";

// The reader is built once outside the timed loop, so its construction is not measured.
void BM_ImportMOBI(benchmark::State& state, const char* file) {
  const auto path = kCorpora / file;
  // Returns before the loop, so a missing file is reported as skipped and not timed as a refusal.
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("corpus file missing");
    return;
  }
  sorvan::MobiReader reader;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(reader.extractDocument(path));
    } catch (const sorvan::ImportError& e) {
      // Catching inside the loop makes a refusal an ordinary iteration. Exceptions of other types
      // are not caught here.
      benchmark::DoNotOptimize(e.what());
    }
  }
  // The rate is based on the file's size on disk, even when the import stops early at a refusal.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

BENCHMARK_CAPTURE(BM_ImportMOBI, mobi6_palmdoc_cp1252,
                  "09_mobi6-palmdoc-cp1252_libmobi-sample.mobi")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportMOBI, palmdoc_textread, "11_palmdoc-textread-lz77_don-quixote.prc")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportMOBI, huffcdic, "13_hybrid-mobi6+kf8-huffcdic_libmobi-sample.mobi")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportMOBI, drm, "14_palmdoc-drm-v1_libmobi-sample.mobi")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImportMOBI, kf8_azw3, "20_kf8-azw3_war-of-the-worlds-calibre.azw3")
    ->Unit(benchmark::kMillisecond);

// Decompression of the text records of the Palm e-book (306 PalmDOC records).
void BM_DecompressPalmDOC(benchmark::State& state) {
  const auto path = kCorpora / "11_palmdoc-textread-lz77_don-quixote.prc";
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  // A file that cannot be opened also reads as an empty string.
  if (file.empty()) {
    state.SkipWithError("corpus file missing");
    return;
  }
  // The view points into `file`, so the string has to outlive it unchanged. Parsing happens here,
  // outside the timing.
  const sorvan::PalmDatabase db{
      sorvan::ByteView(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())};
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Starts at 1 because record 0 of a PalmDOC file is its header, not compressed text.
    for (std::size_t i = 1; i < db.records.size(); ++i) {
      const auto out = sorvan::decompressPalmDOC(db.records[i]);
      // Counts decompressed output, so this throughput is not comparable with the import rates
      // above, which count input bytes.
      bytes += static_cast<std::int64_t>(out.size());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DecompressPalmDOC)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
