// Shared set-up of the chat view tests: one QApplication for the whole test
// binary (the test registration runs it on the offscreen platform) and a way
// to let queued main-thread work run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>
#include <QWidget>

#include "app/app_state.h"
#include "core/settings_store.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_dir.h"

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace sorvan::testing {

// Owns the one QApplication of a test binary and destroys it when the tests
// have run, before static destruction (Qt's own globals are gone by then).
class QtTestEnvironment : public ::testing::Environment {
 public:
  static QApplication& application() {
    if (app_ == nullptr) {
      static int argc = 1;
      static char name[] = "sorvan_views_chat_test";
      static char* argv[] = {name, nullptr};
      app_ = new QApplication(argc, argv);
    }
    return *app_;
  }
  void TearDown() override {
    // Background work started by views ends before the application goes.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete app_;
    app_ = nullptr;
  }

 private:
  static inline QApplication* app_ = nullptr;
};

inline ::testing::Environment* const kQtTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);

inline QApplication& testApplication() { return QtTestEnvironment::application(); }

// Runs the event loop until `done` holds or the timeout passes; the last check's result.
inline bool processEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

// The texts of every visible label below `root`, in creation order.
inline QStringList visibleLabelTexts(const QWidget* root) {
  QStringList texts;
  for (const QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root)) texts << label->text();
  }
  return texts;
}

// An application state over temporary folders and settings, answering with
// the scripted text generator.
struct TestAppState {
  TempDir folder;
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(folder.path() / "settings.json");
  std::shared_ptr<ScriptedTextGenerator> generator = std::make_shared<ScriptedTextGenerator>();
  std::unique_ptr<AppState> state;

  TestAppState() {
    testApplication();
    AppState::Services services;
    services.settings = settings;
    services.modelsDirectory = folder.path() / "models";
    services.chunkCacheDirectory = folder.path() / "cache";
    services.summarizer = generator;
    state = std::make_unique<AppState>(std::move(services));
  }

  // The folder the model store looks for `tier` in ("models--owner--name").
  std::filesystem::path modelFolder(const ModelTier& tier) const {
    std::string name = tier.hfRepoID;
    const auto slash = name.find('/');
    if (slash != std::string::npos) name.replace(slash, 1, "--");
    return folder.path() / "models" / ("models--" + name);
  }
  // Puts a complete model (weights only) on disk.
  void installModel(const ModelTier& tier, const std::string& weights = "0123456789") const {
    folder.write((modelFolder(tier) / "snapshots" / "main" / "model.safetensors")
                     .lexically_relative(folder.path())
                     .string(),
                 weights);
  }
};

}  // namespace sorvan::testing
