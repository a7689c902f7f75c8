// How long the GUI thread is blocked when a book finishes reading: a
// processing task reads a generated book of 1 M, 10 M and 60 M characters
// (paragraphs of 1,000 characters, 1,000 to a chapter) on its worker, and the
// bench times every event the GUI thread handles until the record shows the
// book (status summarizing). Printed per size: the longest event (the hand-off
// of the read book) as wall-clock / GUI-thread CPU milliseconds, once with
// the record alone and once with the record in a library store, whose save
// then runs in the same event.
//
//   reading_handoff_bench [MILLIONS_OF_CHARACTERS]...   (default 1 10 60)
// Offscreen: QT_QPA_PLATFORM defaults to "offscreen".
#include <QApplication>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/processing_task.h"
#include "library/library_store.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_dir.h"

using namespace sorvan;

namespace {

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Times each event it delivers while `measuring` is set; `afterEvent` runs
// after each one, outside the timing.
class TimingApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (!measuring || depth_ > 0) return QApplication::notify(receiver, event);
    ++depth_;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMs();
    const bool result = QApplication::notify(receiver, event);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpu = threadCpuMs() - cpuStart;
    --depth_;
    if (wall > longestWall) {
      longestWall = wall;
      longestCpu = cpu;
    }
    return result;
  }

  bool measuring = false;
  double longestWall = 0;
  double longestCpu = 0;

 private:
  int depth_ = 0;
};

ImportedDocument generatedBook(std::int64_t characters) {
  const std::string paragraph(999, 'a');  // with the chapter title's share, about 1,000
  ImportedDocument book;
  book.title = "Generated";
  book.sourceFormat = DocumentFormat::epub;
  std::int64_t made = 0;
  while (made < characters) {
    Chapter chapter{"Chapter " + std::to_string(book.chapters.size() + 1), 1, {}};
    for (int i = 0; i < 1000 && made < characters; ++i) {
      chapter.paragraphs.push_back(paragraph + " ");
      made += 1000;
    }
    book.chapters.push_back(std::move(chapter));
  }
  return book;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

Timing measureHandOff(TimingApplication& app, AppState& state, const ImportedDocument& book, bool withStore,
                      const testing::TempDir& dir) {
  std::unique_ptr<LibraryStore> store;
  if (withStore) {
    std::filesystem::remove(dir.path() / "Library.sqlite");
    store = std::make_unique<LibraryStore>(dir.path() / "Library.sqlite");
    store->setAutosaveEnabled(false);
  }
  auto document = std::make_shared<LibraryDocument>(dir.path() / "book.epub", DocumentFormat::epub);
  if (store) {
    store->insert(document);
    store->save();
  }
  ProcessingTask::Services services{state.store(), state.summarizer(), state.chunkCache(),
                                    [&book](const std::filesystem::path&, bool, const OCRProgress&, std::stop_token) {
                                      return book;  // copied on the worker
                                    }};
  auto task = std::make_shared<ProcessingTask>(&state, services, document, store.get(), false, nullptr);
  app.longestWall = app.longestCpu = 0;
  app.measuring = true;
  task->start();
  while (document->status() != LibraryDocument::Status::summarizing && !task->isFinished()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  app.measuring = false;
  const Timing timing{app.longestWall, app.longestCpu};
  task->cancel();
  while (!task->isFinished()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  QCoreApplication::processEvents();
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TimingApplication app(argc, argv);
  std::vector<std::int64_t> millions;
  for (int i = 1; i < argc; ++i) millions.push_back(std::stoll(argv[i]));
  if (millions.empty()) millions = {1, 10, 60};

  testing::TempDir dir;
  AppState::Services services;
  services.settings = std::make_shared<SettingsStore>(dir.path() / "settings.json");
  services.modelsDirectory = dir.path() / "Models";
  services.chunkCacheDirectory = dir.path() / "ChunkCache";
  auto generator = std::make_shared<testing::ScriptedTextGenerator>();
  services.summarizer = generator;
  AppState state(services);

  std::printf("| characters | record alone | record in a library store |\n|---|---|---|\n");
  for (std::int64_t m : millions) {
    const ImportedDocument book = generatedBook(m * 1'000'000);
    const Timing alone = measureHandOff(app, state, book, false, dir);
    const Timing stored = measureHandOff(app, state, book, true, dir);
    std::printf("| %lld M | %.1f / %.1f ms | %.1f / %.1f ms |\n", static_cast<long long>(m), alone.wall, alone.cpu,
                stored.wall, stored.cpu);
    std::fflush(stdout);
  }
  return 0;
}
