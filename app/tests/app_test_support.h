// Shared pieces of the application-state tests: the Qt application object, an
// event log that worker threads and the main thread both write, a recording
// book reader, a generator whose preparation waits until released, and a
// fixture with temporary folders, a library store and an application state
// over the scripted text generator.
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/processing_task.h"
#include "generation/model_catalog.h"
#include "generation/model_store.h"
#include "import/document_importer.h"
#include "library/library_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_dir.h"

namespace sorvan::testing {

// The process's one QCoreApplication, made on first use and kept to the end.
inline void ensureCoreApplication() {
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Lets queued invocations run until `predicate` holds; false after 10 s.
template <class Predicate>
bool waitFor(Predicate predicate, int timeoutMs = 10000) {
  return QTest::qWaitFor(predicate, timeoutMs);
}

// Lines written in order by any thread.
class EventLog {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A small book of one chapter, enough for one map call.
inline ImportedDocument smallBook(std::optional<std::string> title, std::optional<std::string> author = {}) {
  ImportedDocument book;
  book.title = std::move(title);
  book.author = std::move(author);
  book.chapters.push_back(Chapter{"Chapter One", 1,
                                  {"The lighthouse keeper counted the ships every night.",
                                   "One winter a ship did not come back, and the keeper went looking."}});
  return book;
}

// A text generator whose preparation waits until the test finishes it (or
// it is cancelled), and passes on the reports the test makes meanwhile.
class GatedPreparationGenerator : public ScriptedTextGenerator {
 public:
  // Blocks until a preparation is waiting; false after 10 s.
  bool waitUntilPreparing() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return preparing_; });
  }
  // Passes a report to the waiting preparation's callback (from the test's thread).
  void report(Progress progress) {
    ProgressCallback callback;
    {
      std::lock_guard lock(mutex_);
      callback = progress_;
    }
    if (callback) callback(progress);
  }
  // Ends the waiting preparation, with `error` when given.
  void finish(std::exception_ptr error = nullptr) {
    std::lock_guard lock(mutex_);
    error_ = error;
    finished_ = true;
    changed_.notify_all();
  }
  int preparations() const {
    std::lock_guard lock(mutex_);
    return preparations_;
  }

 private:
  void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++preparations_;
    progress_ = progress;
    preparing_ = true;
    finished_ = false;
    changed_.notify_all();
    std::condition_variable_any& cv = changed_;
    cv.wait(lock, stop, [&] { return finished_; });
    preparing_ = false;
    progress_ = nullptr;
    if (!finished_) throw Cancelled();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  ProgressCallback progress_;
  bool preparing_ = false;
  bool finished_ = false;
  std::exception_ptr error_;
  int preparations_ = 0;
};

// Temporary data, config, models and chunk-cache folders, a library store
// without autosave (so every save is the state's own), the scripted
// generator and a recording reader.
class AppStateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureCoreApplication();
    settings = std::make_shared<SettingsStore>(folders.configHome() / "Sorvan" / "settings.json");
    // The user has chosen a model (the first-run sheet's recommendation); it
    // is not on disk, so processing prepares it.
    settings->set(ModelStore::kSelectedTierKey, ModelCatalog::recommendedTier(ModelCatalog::physicalMemory()).id);
    generator->setDefaultReply(ScriptedReply::answer(
        "## SUMMARY\nThe keeper searches for a lost ship.\n\n## KEY POINTS\n- a ship is lost\n\n"
        "## SYNOPSIS\nA keeper and a lost ship.\n"));
    reopenLibrary();
  }

  void TearDown() override {
    // Let every task end before the state goes, so no worker outlives the test.
    if (state) {
      EXPECT_TRUE(waitFor([&] { return state->tasks().empty(); }));
    }
    state.reset();
    QCoreApplication::processEvents();
  }

  // The services every test state uses; tests adjust them before makeState().
  AppState::Services services() {
    AppState::Services s;
    s.settings = settings;
    s.modelsDirectory = work.path() / "Models";
    s.chunkCacheDirectory = work.path() / "ChunkCache";
    s.summarizer = generator;
    s.clock = clock;
    s.readDocument = [log = log, canned = canned](const std::filesystem::path& file, bool allowOCR,
                                                  const OCRProgress& ocrProgress, std::stop_token stop) {
      log->add("read " + file.filename().string() + (allowOCR ? " with OCR" : ""));
      if (auto it = canned->find(file.filename().string()); it != canned->end()) return it->second;
      return importDocument(file, allowOCR, ocrProgress, stop);
    };
    return s;
  }

  void makeState() { makeState(services()); }
  void makeState(AppState::Services s) { state = std::make_unique<AppState>(std::move(s)); }

  void reopenLibrary() {
    library.reset();
    library = std::make_unique<LibraryStore>(work.path() / "Library.sqlite");
    library->setAutosaveEnabled(false);
  }

  // A file the recording reader answers with `book` without opening it.
  std::filesystem::path cannedFile(const std::string& name, ImportedDocument book) {
    (*canned)[name] = std::move(book);
    return work.write("books/" + name, "not read");
  }

  std::shared_ptr<LibraryDocument> documentNamed(const std::string& fileName) const {
    for (const auto& d : library->documents()) {
      if (std::filesystem::path(d->sourcePath()).filename() == fileName) return d;
    }
    return nullptr;
  }

  bool allSettled() const {
    for (const auto& d : library->documents()) {
      if (d->isProcessing()) return false;
    }
    return state->tasks().empty();
  }

  TempDataFolders folders;
  TempDir work;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedTextGenerator> generator = std::make_shared<ScriptedTextGenerator>();
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<std::map<std::string, ImportedDocument>> canned =
      std::make_shared<std::map<std::string, ImportedDocument>>();
  std::unique_ptr<LibraryStore> library;
  std::unique_ptr<AppState> state;
};

}  // namespace sorvan::testing
