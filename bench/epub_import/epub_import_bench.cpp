// Import time and peak memory of the real EPUBs in the test-data corpora.
//
// Peak memory is measured in a forked child per book: the growth of its
// maximum resident set over the resident set it started with.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "import/boilerplate_filter.h"
#include "import/epub_reader.h"

namespace {

const char* const kBooks[] = {
    "01_epub2-ncx_war-of-the-worlds.epub",
    "03_epub3-nav+ncx_debian-policy.epub",
    "05_epub2-ncx_debian-history-en.epub",
};

std::filesystem::path bookPath(int index) {
  return std::filesystem::path(SORVAN_TEST_DATA_DIR) / "corpora" / kBooks[index];
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Peak memory growth of one import, in MiB; -1 when it cannot be measured.
double peakImportMiB(const std::filesystem::path& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    long before = residentKiB();
    sorvan::BoilerplateFilter::apply(sorvan::EpubReader().extractDocument(path));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    long grown = usage.ru_maxrss - before;
    ssize_t written = write(fds[1], &grown, sizeof grown);
    _exit(written == sizeof grown ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (child < 0 || read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1024;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return static_cast<double>(grown) / 1024.0;
}

void BM_ImportEpub(benchmark::State& state) {
  auto path = bookPath(static_cast<int>(state.range(0)));
  state.SetLabel(kBooks[state.range(0)]);
  std::size_t characters = 0;
  for (auto _ : state) {
    auto document = sorvan::BoilerplateFilter::apply(sorvan::EpubReader().extractDocument(path));
    characters = static_cast<std::size_t>(document.characterCount());
    benchmark::DoNotOptimize(document);
  }
  state.counters["characters"] = static_cast<double>(characters);
  state.counters["peak_MiB"] = peakImportMiB(path);
}
BENCHMARK(BM_ImportEpub)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
