// Shared pieces of the library view tests: the application object, records
// in a temporary library store, and an application state over scripted
// services. Include once per test program (it carries the leak checker's
// suppressions).
#pragma once

#include <QApplication>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "core/errors.h"
#include "core/settings_store.h"
#include "library/library_document.h"
#include "library/library_store.h"
#include "summarize/summarization_progress.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_dir.h"
#include "views/library/tests/font_cache_leaks.h"
#include "views/library/tests/qt_app.h"

namespace sorvan::testing {

// The one application object of a test program.
inline QApplication& application() { return qtApp(); }

// A record for a file that need not exist.
inline std::shared_ptr<LibraryDocument> makeDocument(const std::string& title, DocumentFormat format,
                                                     LibraryDocument::Status status) {
  auto document = std::make_shared<LibraryDocument>(
      std::filesystem::path("/nonexistent") / (title + "." + std::string(documentFormatRawValue(format))), format);
  document->setStatus(status);
  return document;
}

// A summary with the given prompt version.
inline SummaryDocument makeSummary(std::int64_t promptVersion = 1,
                                   const std::string& synopsis = "A short synopsis.") {
  SummaryDocument summary;
  summary.synopsis = synopsis;
  summary.promptVersion = promptVersion;
  summary.modelTierID = "gemma4-e2b";
  return summary;
}

inline SummarizationProgress mapping(std::int64_t completed, std::int64_t total,
                                     std::optional<double> tokensPerSecond = std::nullopt) {
  return {SummarizationProgress::Phase::mapping(completed, total), tokensPerSecond};
}

// A library store in a temporary folder and an application state over
// scripted services: the scripted text generator, temporary settings, models
// and cache folders, and a book reader that fails unless a test gives one.
class TestLibrary {
 public:
  explicit TestLibrary(DocumentReadFunction reader = {}) {
    settings = std::make_shared<SettingsStore>(dir.path() / "settings.json");
    AppState::Services services;
    services.settings = settings;
    services.modelsDirectory = dir.path() / "Models";
    services.chunkCacheDirectory = dir.path() / "ChunkCache";
    services.summarizer = generator;
    services.readDocument = reader ? std::move(reader) : failingReader();
    appState = std::make_unique<AppState>(std::move(services));
    store = std::make_unique<LibraryStore>(dir.path() / "Library.sqlite");
  }

  ~TestLibrary() {
    // Let processing started by a test end before the store goes away.
    waitForIdle();
    appState.reset();
    store.reset();
  }

  static DocumentReadFunction failingReader() {
    return [](const std::filesystem::path&, bool, const OCRProgress&, std::stop_token) -> ImportedDocument {
      throw UserFacingError("The test book could not be read.");
    };
  }

  // Inserts a record imported `ageSeconds` ago and saves.
  std::shared_ptr<LibraryDocument> add(const std::string& title, DocumentFormat format,
                                       LibraryDocument::Status status, double ageSeconds = 0) {
    auto document = makeDocument(title, format, status);
    document->setCreatedAt(Date{Date::now().secondsSinceReferenceDate - ageSeconds});
    store->insert(document);
    store->save();
    return document;
  }

  // Runs the event loop until no processing task is left (at most 5 s).
  void waitForIdle() {
    if (appState) static_cast<void>(QTest::qWaitFor([this] { return appState->tasks().empty(); }, 5000));
  }

  TempDir dir;
  std::shared_ptr<ScriptedTextGenerator> generator = std::make_shared<ScriptedTextGenerator>();
  std::shared_ptr<SettingsStore> settings;
  std::unique_ptr<AppState> appState;
  std::unique_ptr<LibraryStore> store;
};

}  // namespace sorvan::testing
