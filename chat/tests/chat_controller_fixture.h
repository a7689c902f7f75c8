// Shared set-up of the chat controller tests: an event loop, a library store
// and settings in a temporary folder, and a scripted text generator.
#pragma once

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chat/chat_controller.h"
#include "chat/chat_engine.h"
#include "core/settings_store.h"
#include "generation/model_catalog.h"
#include "library/library_store.h"
#include "tests/support/scripted_text_generator.h"
#include "tests/support/temp_dir.h"

namespace sorvan::testing {

// Qt allows one application object per process, so the first call builds it and later calls return
// the same one. QCoreApplication keeps references to argc and argv, which is why both are static
// and not plain locals.
inline QCoreApplication& testApplication() {
  static int argc = 1;
  static char name[] = "chat_controller_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

inline SummaryDocument sampleSummary() {
  SummaryDocument summary;
  summary.synopsis = "A lighthouse keeper and a storm.";
  summary.chapterSummaries = {{"The Keeper", "He tends the lamp.", {"Duty"}, std::nullopt},
                              {"The Storm", "The sea rises.", {"Fear"}, std::nullopt}};
  summary.modelTierID = "gemma4-e4b";
  summary.promptVersion = 1;
  return summary;
}

// A book short enough to be given whole to any model.
inline ImportedDocument shortBook() {
  ImportedDocument book;
  book.title = "The Lamp";
  book.author = "A. Writer";
  book.sourceFormat = DocumentFormat::epub;
  book.chapters = {{"The Keeper", std::nullopt, {"The keeper climbs the tower each night."}},
                   {"The Storm", std::nullopt, {"A storm comes from the west and the lamp holds."}}};
  return book;
}

// A book far too long for a 4,096-token model, so answers use retrieved passages.
inline ImportedDocument longBook() {
  // Six chapters of twelve paragraphs come to 21,000 bytes, or about 5,250 tokens at four bytes
  // per token, which is above 4,096. Each chapter repeats its own topic word, so a question naming
  // a topic points to one chapter.
  static const char* topics[] = {"lighthouse", "harbour", "gull", "anchor", "compass", "lantern"};
  ImportedDocument book;
  book.title = "The Long Watch";
  book.sourceFormat = DocumentFormat::epub;
  for (int c = 0; c < 6; ++c) {
    Chapter chapter;
    chapter.title = std::string("Part ") + topics[c];
    for (int p = 0; p < 12; ++p) {
      std::string paragraph;
      for (int w = 0; w < 20; ++w) paragraph += std::string(topics[c]) + " word" + std::to_string(w) + " ";
      chapter.paragraphs.push_back(paragraph + "ends.");
    }
    book.chapters.push_back(std::move(chapter));
  }
  return book;
}

// A long answer (at least 90 % of a 900-token budget) that ends mid-word.
inline std::string cutOffAnswer() { return std::string(3300, 'a') + " and then the"; }

// Each test gets its own fixture and so its own folder, store and settings. A test picks a tier if
// it needs another one, stores a record with addDocument, makes a controller over it and then
// prepares it.
class ChatControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The waits below run the Qt event loop, which needs the application object first.
    testApplication();
    libraryFile_ = dir_.path() / "Library.sqlite";
    library_ = std::make_unique<LibraryStore>(libraryFile_);
    // With autosave off, a record reaches the database through an explicit save, as in
    // addDocument.
    library_->setAutosaveEnabled(false);
    selectTier("gemma4-e4b");
    generator_ = std::make_shared<ScriptedTextGenerator>();
  }

  // The id must name a tier of the catalog, because the result is dereferenced at once.
  void selectTier(const std::string& id) { models_.setSelectedTier(*ModelCatalog::tier(id)); }

  // Passing nullopt for the summary or the text gives a record that lacks it. The source path need
  // not exist.
  std::shared_ptr<LibraryDocument> addDocument(std::optional<SummaryDocument> summary,
                                               std::optional<ImportedDocument> text, std::filesystem::path source,
                                               std::vector<ChatTurn> history = {}) {
    auto document = std::make_shared<LibraryDocument>(source, DocumentFormat::epub);
    document->setSummary(summary);
    document->setExtractedDocument(text);
    document->setChatHistory(history);
    library_->insert(document);
    // ASSERT macros can only be used in functions returning void, so helpers with a result use
    // EXPECT.
    EXPECT_TRUE(library_->save());
    return document;
  }

  std::shared_ptr<ChatController> makeController(const std::shared_ptr<LibraryDocument>& document) {
    return std::make_shared<ChatController>(generator_, models_, document, library_.get());
  }

  // Prepares and waits until the preparation has ended.
  static void prepareAndWait(ChatController& controller) {
    // The flag works whether the callback runs inside prepare() or later from the event loop,
    // since qWaitFor tests the condition before it waits.
    bool done = false;
    controller.prepare([&] { done = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
  }

  // A prepared controller over a stored book.
  std::shared_ptr<ChatController> readyController(const ImportedDocument& book, std::vector<ChatTurn> history = {}) {
    // The source file does not exist, so the controller can become ready only from the stored
    // text.
    document_ = addDocument(sampleSummary(), book, dir_.path() / "missing.epub", std::move(history));
    auto controller = makeController(document_);
    prepareAndWait(*controller);
    EXPECT_TRUE(controller->state().isReady()) << controller->state().message;
    return controller;
  }

  // Gives true at once when no answer is being generated, so call it after the answer has been
  // started. It gives false after 20 seconds.
  static bool waitForAnswerEnd(const ChatController& controller) {
    return QTest::qWaitFor([&] { return controller.generationTask() == nullptr; }, 20000);
  }

  // The conversation as saved in the database.
  std::vector<ChatTurn> savedHistory(const UUID& id) {
    // A second store on the same file reads what was written to disk, not the records held by
    // library_. An unknown id gives an empty history, just like an empty conversation.
    LibraryStore reopened(libraryFile_);
    auto record = reopened.document(id);
    return record ? record->chatHistory() : std::vector<ChatTurn>{};
  }

  TempDataFolders folders_;
  // Must stay above models_, whose initializer uses its path. Members are destroyed in reverse
  // order, so the folder object also outlives the store and the settings.
  TempDir dir_;
  std::filesystem::path libraryFile_;
  std::unique_ptr<LibraryStore> library_;
  ModelStore models_{dir_.path() / "Models", std::make_shared<SettingsStore>(dir_.path() / "settings.json")};
  std::shared_ptr<ScriptedTextGenerator> generator_;
  std::shared_ptr<LibraryDocument> document_;
};

}  // namespace sorvan::testing
