// The processing chain: one document at a time, cancellation while waiting
// and while running, cancel and resume without and with a task, skipped
// imports, failures of reading and of model preparation, and a state that
// goes away while tasks wait.
#include "app/tests/app_test_support.h"

#include "core/import_error.h"
#include "generation/model_catalog.h"
#include "tests/support/database_lock.h"

namespace sorvan {
namespace {

using testing::AppStateFixture;
using testing::ScriptedReply;
using testing::ScriptedTextGenerator;
using testing::smallBook;
using testing::waitFor;

class ProcessingChainTest : public AppStateFixture {
 protected:
  // Logs every status change of the record as "<file name> <status>".
  void logStatuses(const std::shared_ptr<LibraryDocument>& document) {
    const std::string name = std::filesystem::path(document->sourcePath()).filename().string();
    // The slot holds a plain pointer. A shared pointer stored in the document's own connection
    // would keep the document alive for good, and the plain one is valid whenever the document
    // itself emits.
    QObject::connect(document.get(), &LibraryDocument::changed, [this, name, d = document.get()](auto property) {
      if (property == LibraryDocument::Property::statusRaw) log->add(name + " " + d->statusRaw());
    });
  }

  // Imports the three canned books a.pdf, b.epub and c.mobi.
  void importThree() {
    std::vector<std::filesystem::path> files = {cannedFile("a.pdf", smallBook("A")),
                                                cannedFile("b.epub", smallBook("B")),
                                                cannedFile("c.mobi", smallBook("C"))};
    // The files are queued in the order of the list, which the order checks in the tests rely on.
    state->importFiles(files, library.get());
    for (const char* name : {"a.pdf", "b.epub", "c.mobi"}) {
      ASSERT_TRUE(documentNamed(name)) << name;
      // Connected after the import, so the initial "reading" status is not in the log and a book's
      // first logged status is "summarizing".
      logStatuses(documentNamed(name));
    }
  }

  // Asks with a wait of only a millisecond, so that waitFor() can call it repeatedly and the main
  // thread is not blocked while the chain needs it.
  bool generationHeld() { return generator->waitUntilHeld(std::chrono::milliseconds(1)); }

  // A new state imports the three books and holds the first book's first model call.
  void importThreeHoldingTheFirstCall() {
    makeState();
    // The hold is set before the import, because afterwards the first model call might already
    // have gone through.
    generator->holdAtCall(1);
    importThree();
    ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
  }

  // Counts over the generator's whole life, not per state, so a test that makes several states has
  // to compare differences.
  int prepareCalls() const {
    int n = 0;
    for (const auto& call : generator->calls()) n += call.kind == ScriptedTextGenerator::CallKind::prepare;
    return n;
  }
};

TEST_F(ProcessingChainTest, ThreeImportsAreReadAndSummarisedStrictlyOneAfterAnother) {
  makeState();
  std::vector<SummarizationProgress::Phase::Kind> firstBookPhases;
  QObject::connect(state.get(), &AppState::progressByDocumentChanged, [&](const UUID& id) {
    auto it = state->progressByDocument().find(id);
    // The signal also comes when an entry is removed, so the entry is looked up before its phase
    // is read.
    if (it != state->progressByDocument().end() && id == documentNamed("a.pdf")->id()) {
      firstBookPhases.push_back(it->second.phase.kind);
    }
  });
  generator->holdAtCall(1);
  importThree();
  ASSERT_EQ(library->documents().size(), 3u);
  for (const auto& d : library->documents()) EXPECT_EQ(d->statusRaw(), "reading");
  ASSERT_EQ(state->tasks().size(), 3u);
  // The chain refers to the task queued last, here that of c.mobi, although a.pdf is the one that
  // runs.
  EXPECT_EQ(state->processingChain(), state->tasks().at(documentNamed("c.mobi")->id()));

  // While the first book's first model call is held, nothing else is read.
  ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
  // With a.pdf stuck in its model call, a chain that read ahead would already have logged "read
  // b.epub".
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"read a.pdf", "a.pdf summarizing"}));
  EXPECT_EQ(documentNamed("b.epub")->statusRaw(), "reading");
  EXPECT_EQ(documentNamed("c.mobi")->statusRaw(), "reading");

  generator->release();
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  // Each book's three lines are together, so a book is read only after the one before it is
  // complete.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"read a.pdf", "a.pdf summarizing", "a.pdf complete",
                                                    "read b.epub", "b.epub summarizing", "b.epub complete",
                                                    "read c.mobi", "c.mobi summarizing", "c.mobi complete"}));
  for (const auto& d : library->documents()) {
    EXPECT_TRUE(d->summary()) << d->title();
    EXPECT_EQ(d->chapterCount(), 1);
    EXPECT_GT(d->characterCount(), 0);
  }
  EXPECT_TRUE(state->progressByDocument().empty());
  EXPECT_TRUE(state->ocrProgressByDocument().empty());
  // Every report of the pipeline reached the map, in order.
  ASSERT_FALSE(firstBookPhases.empty());
  // The reported phases start with preparing and end with finalizing. The removal of the entry at
  // the end adds no phase, since the slot skips it.
  EXPECT_EQ(firstBookPhases.front(), SummarizationProgress::Phase::Kind::preparing);
  EXPECT_EQ(firstBookPhases.back(), SummarizationProgress::Phase::Kind::finalizing);
  // The selected model is not on disk, so each document prepared it.
  EXPECT_EQ(prepareCalls(), 3);
  EXPECT_FALSE(state->modelDownload());
  // The chain keeps pointing at the last task started.
  ASSERT_TRUE(state->processingChain());
  EXPECT_TRUE(state->processingChain()->isFinished());
  EXPECT_EQ(state->processingChain()->documentID(), documentNamed("c.mobi")->id());

  // Everything was saved.
  reopenLibrary();
  for (const auto& d : library->documents()) EXPECT_EQ(d->statusRaw(), "complete");
}

TEST_F(ProcessingChainTest, CancellingAWaitingTaskMarksItAtOnceAndNeverReadsIt) {
  // An ASSERT inside a helper only leaves the helper. This wrapper ends the test as well when the
  // setup failed.
  ASSERT_NO_FATAL_FAILURE(importThreeHoldingTheFirstCall());
  auto b = documentNamed("b.epub");
  state->cancelProcessing(b, library.get());
  // Gives the event loop time to act on the cancellation while a.pdf is still held, so b.epub has
  // to fail without waiting for its turn.
  QTest::qWait(20);
  EXPECT_EQ(b->statusRaw(), "failed");
  EXPECT_EQ(documentNamed("c.mobi")->statusRaw(), "reading");

  generator->release();
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(documentNamed("a.pdf")->statusRaw(), "complete");
  EXPECT_EQ(b->statusRaw(), "failed");
  EXPECT_EQ(b->errorMessage(), "Cancelled.");
  EXPECT_EQ(documentNamed("c.mobi")->statusRaw(), "complete");
  EXPECT_EQ(log->count("read b.epub"), 0);
  // "b.epub failed" stands before "a.pdf complete", and c.mobi still starts only once a.pdf is
  // done: the cancelled link does not break the chain or let a later book overtake.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"read a.pdf", "a.pdf summarizing", "b.epub failed",
                                                    "a.pdf complete", "read c.mobi", "c.mobi summarizing",
                                                    "c.mobi complete"}));
}

TEST_F(ProcessingChainTest, CancellingTheRunningTaskStopsItsModelCallAndLetsTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(importThreeHoldingTheFirstCall());
  state->cancelProcessing(documentNamed("a.pdf"), library.get());
  // release() is never called, so the wait can only succeed if the cancellation itself ends the
  // held call. The hold applies to call 1 alone, and the next books run through.
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(documentNamed("a.pdf")->statusRaw(), "failed");
  EXPECT_EQ(documentNamed("a.pdf")->errorMessage(), "Cancelled.");
  EXPECT_FALSE(documentNamed("a.pdf")->summary());
  EXPECT_EQ(documentNamed("b.epub")->statusRaw(), "complete");
  EXPECT_EQ(documentNamed("c.mobi")->statusRaw(), "complete");
}

TEST_F(ProcessingChainTest, CancelWithoutATaskMarksTheRecordAtOnceAndSavesOnlyWithAContext) {
  makeState();
  for (bool withContext : {true, false}) {
    SCOPED_TRACE(withContext);
    // The record is inserted by hand and not imported, so it claims to be summarizing while no
    // task belongs to it.
    auto document = std::make_shared<LibraryDocument>(work.path() / "left.pdf", DocumentFormat::pdf);
    document->setStatus(LibraryDocument::Status::summarizing);
    document->setWasInterrupted(true);
    library->insert(document);
    ASSERT_TRUE(library->save());
    const UUID id = document->id();

    // Without a library the record changes in memory only, and its stored status remains what the
    // save above wrote.
    state->cancelProcessing(document, withContext ? library.get() : nullptr);
    EXPECT_EQ(document->statusRaw(), "failed");
    EXPECT_EQ(document->errorMessage(), "Cancelled.");
    EXPECT_FALSE(document->wasInterrupted());
    EXPECT_FALSE(state->hasTask(id));
    EXPECT_TRUE(state->progressByDocument().empty());

    // Dropped before the library is reopened, so that the check reads a record loaded from disk.
    document.reset();
    reopenLibrary();
    EXPECT_EQ(library->document(id)->statusRaw(), withContext ? "failed" : "summarizing");
  }
}

TEST_F(ProcessingChainTest, ResumeWithAnExistingTaskOnlyResetsTheRecord) {
  makeState();
  generator->holdAtCall(1);
  state->importFiles({cannedFile("a.pdf", smallBook("A"))}, library.get());
  auto a = documentNamed("a.pdf");
  ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
  ASSERT_EQ(a->statusRaw(), "summarizing");
  const auto task = state->tasks().at(a->id());
  // A leftover message and flag are planted on the running document, to show that the resume
  // clears both.
  a->setErrorMessage("stale");
  a->setWasInterrupted(true);

  state->resumeProcessing(a, library.get());
  // The record goes back to "reading" although its task is already in the model call. The task
  // carries on and sets the final status itself.
  EXPECT_EQ(a->statusRaw(), "reading");
  EXPECT_FALSE(a->errorMessage());
  EXPECT_FALSE(a->wasInterrupted());
  EXPECT_EQ(state->tasks().size(), 1u);
  // It is the same task object and not a replacement, which is also why the file is read just once
  // in the end.
  EXPECT_EQ(state->tasks().at(a->id()), task);
  EXPECT_EQ(state->processingChain(), task);

  generator->release();
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(a->statusRaw(), "complete");
  EXPECT_EQ(log->count("read a.pdf"), 1);
}

TEST_F(ProcessingChainTest, UnsupportedFilesAndFoldersAreSkippedSilently) {
  makeState();
  // A directory whose name ends in .epub: the extension alone does not make it a document.
  std::filesystem::create_directories(work.path() / "books" / "unpacked.epub");
  const std::vector<std::filesystem::path> files = {
      work.write("books/notes.txt", "text"), work.write("books/README", "text"),
      work.path() / "books" / "unpacked.epub", work.write("books/book.azw3", "kf8"),
      cannedFile("SHOUTING.PDF", smallBook(std::nullopt))};
  // Of the five paths only SHOUTING.PDF becomes a record, so the extension is matched regardless
  // of case. The others leave no record at all, not even a failed one.
  state->importFiles(files, library.get());
  ASSERT_EQ(library->documents().size(), 1u);
  const auto only = library->documents().front();
  EXPECT_EQ(only->format(), DocumentFormat::pdf);
  EXPECT_EQ(only->title(), "SHOUTING");
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  // There are no status lines here because logStatuses() was not connected for this document.
  EXPECT_EQ(log->lines(), std::vector<std::string>{"read SHOUTING.PDF"});
  // No title found: the file name's stays.
  EXPECT_EQ(only->title(), "SHOUTING");
}

TEST_F(ProcessingChainTest, AReReadWithoutTitleOrAuthorKeepsTheTitleAndClearsTheAuthor) {
  makeState();
  state->importFiles({cannedFile("memoir.epub", smallBook("The Found Title", "Ann Author"))}, library.get());
  auto d = documentNamed("memoir.epub");
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(d->title(), "The Found Title");
  EXPECT_EQ(d->author(), "Ann Author");

  (*canned)["memoir.epub"] = smallBook(std::nullopt, std::nullopt);
  // Without its summary the book is processed as for the first time and not as a rewrite.
  d->setSummary(std::nullopt);
  state->resumeProcessing(d, library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(d->statusRaw(), "complete");
  // A missing title keeps the one already there, since a record needs something to show, whereas a
  // missing author replaces the old one with nothing.
  EXPECT_EQ(d->title(), "The Found Title");
  EXPECT_FALSE(d->author());
}

TEST_F(ProcessingChainTest, ReadingAndSummarisingFailuresAreRecordedWithTheirSentence) {
  makeState();
  // The failure is tied to words in the prompt and not to a call number, so it does not depend on
  // how many calls came before.
  generator->replyWhenContains("lighthouse keeper counted",
                               ScriptedReply::failure(GenerationFailure::declined("The model declined.")));
  // This file is really written with unusable content and has no canned book, so the failure comes
  // from reading it.
  auto corrupt = work.write("books/broken.epub", "this is not a zip archive");
  state->importFiles({corrupt, cannedFile("declined.pdf", smallBook("D"))}, library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));

  auto broken = documentNamed("broken.epub");
  EXPECT_EQ(broken->statusRaw(), "failed");
  ASSERT_TRUE(broken->errorMessage());
  // Only the fixed part of the sentence is compared, and the full message is printed if it is
  // missing.
  EXPECT_NE(broken->errorMessage()->find("The file could not be read"), std::string::npos) << *broken->errorMessage();
  EXPECT_FALSE(broken->requiresOCR());

  auto declined = documentNamed("declined.pdf");
  EXPECT_EQ(declined->statusRaw(), "failed");
  // A failure of the model is recorded with exactly its own sentence, without anything added.
  EXPECT_EQ(declined->errorMessage(), "The model declined.");
  // The book was read before the model failed.
  EXPECT_TRUE(declined->extractedDocument());
}

TEST_F(ProcessingChainTest, AFailedModelDownloadFailsTheDocumentAndTheNextOneTriesAgain) {
  makeState();
  // 250 of 1000 bytes are reported, and then the preparation fails with the error set below.
  generator->setPrepareProgress({Progress{1000, 250}});
  generator->setPrepareError(std::make_exception_ptr(UserFacingError("The model download failed.")));
  std::vector<std::optional<ModelDownloadProgress>> shown;
  QObject::connect(state.get(), &AppState::modelDownloadChanged,
                   [&] { shown.push_back(state->modelDownload()); });
  state->importFiles({cannedFile("a.pdf", smallBook("A")), cannedFile("b.pdf", smallBook("B"))}, library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  for (const char* name : {"a.pdf", "b.pdf"}) {
    EXPECT_EQ(documentNamed(name)->statusRaw(), "failed");
    EXPECT_EQ(documentNamed(name)->errorMessage(), "The model download failed.");
  }
  // The first failure is not remembered: the second document starts a preparation of its own.
  EXPECT_EQ(prepareCalls(), 2);
  EXPECT_EQ(generator->completionCount(), 0);
  // Each preparation showed its progress and was cleared at its end.
  ASSERT_EQ(shown.size(), 6u);
  EXPECT_EQ(shown[0]->phase, ModelDownloadProgress::Phase::preparing);
  EXPECT_EQ(shown[1]->phase, ModelDownloadProgress::Phase::downloading);
  EXPECT_EQ(shown[1]->bytesDownloaded, 250);
  EXPECT_FALSE(shown[2]);
  EXPECT_FALSE(state->modelDownload());
}

TEST_F(ProcessingChainTest, ADownloadedOrBuiltInModelIsNotPrepared) {
  // The built-in model counts as downloaded; so does a complete model folder.
  for (bool builtIn : {true, false}) {
    SCOPED_TRACE(builtIn ? "built-in" : "downloaded");
    // Each pass gets a new state but keeps the library, which is why the file names differ between
    // the passes.
    makeState();
    ModelStore store = state->store();
    if (builtIn) {
      store.setSelectedTier(ModelCatalog::systemTier());
    } else {
      store.setSelectedTier(*ModelCatalog::tier("gemma4-e2b"));
      // A weights file in the snapshot folder is enough for the model to count as downloaded.
      work.write("Models/models--mlx-community--gemma-4-e2b-it-4bit/snapshots/main/model.safetensors", "w");
    }
    bool shown = false;
    QObject::connect(state.get(), &AppState::modelDownloadChanged, [&] { shown = true; });
    const std::string name = builtIn ? "x.pdf" : "y.pdf";
    state->importFiles({cannedFile(name, smallBook("X"))}, library.get());
    ASSERT_TRUE(waitFor([&] { return allSettled(); }));
    EXPECT_EQ(documentNamed(name)->statusRaw(), "complete");
    // The count covers both passes, so neither of them may have prepared a model.
    EXPECT_EQ(prepareCalls(), 0);
    EXPECT_FALSE(shown);
  }
}

// The model store names a default tier when the user never chose one; a
// book never starts a download of gigabytes for it. A chosen model, or the
// default one already on disk, is used as before.
TEST_F(ProcessingChainTest, NoModelIsDownloadedThatWasNeverChosen) {
  struct Case {
    const char* name;
    bool chosen;
    bool onDisk;
    const char* status;
    int prepares;
  };
  // The last column is the number of preparations the case itself adds. Only a chosen model that
  // is not on disk leads to one.
  const Case cases[] = {
      {"never chosen, not on disk", false, false, "failed", 0},
      {"never chosen, on disk", false, true, "complete", 0},
      {"chosen, not on disk", true, false, "complete", 1},
  };
  int prepares = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeState();
    ModelStore store = state->store();
    // The tier is read before the key is removed, so that the end of the pass can put the same
    // choice back.
    const ModelTier tier = store.selectedTier();
    if (!c.chosen) settings->remove(ModelStore::kSelectedTierKey);
    // Removes the model files a previous case may have written, so that `onDisk` alone decides
    // what is there.
    std::filesystem::remove_all(work.path() / "Models");
    if (c.onDisk) {
      std::string folder = tier.hfRepoID;
      // In the folder name the slash of the repository ID becomes two dashes: "owner/name" gives
      // "models--owner--name".
      folder.replace(folder.find('/'), 1, "--");
      work.write("Models/models--" + folder + "/snapshots/main/model.safetensors", "w");
    }
    const std::string name = std::string(c.name) + ".epub";
    state->importFiles({cannedFile(name, smallBook("X"))}, library.get());
    ASSERT_TRUE(waitFor([&] { return allSettled(); }));
    EXPECT_EQ(documentNamed(name)->statusRaw(), c.status);
    if (std::string(c.status) == "failed") {
      // The record says that no model was chosen, so the user sees a reason and not a failed
      // download.
      EXPECT_EQ(documentNamed(name)->errorMessage(), std::string(AppState::kNoModelChosenMessage));
    }
    // The generator counts across all cases, so the total of the previous pass is subtracted.
    EXPECT_EQ(prepareCalls() - prepares, c.prepares);
    prepares = prepareCalls();
    // Restores the choice, since the next case starts from a chosen tier and removes it itself if
    // needed.
    settings->set(ModelStore::kSelectedTierKey, tier.id);
  }
}

TEST_F(ProcessingChainTest, MarkingInterruptedDocumentsLeavesTasksAloneAndSavesOnce) {
  makeState();
  generator->holdAtCall(1);
  state->importFiles({cannedFile("running.pdf", smallBook("R"))}, library.get());
  ASSERT_TRUE(waitFor([&] { return generationHeld(); }));

  // Four records without tasks, one for each status. Only the two unfinished ones may be marked,
  // and running.pdf is spared because it has a task.
  std::map<std::string, std::string> statusOf = {
      {"s.pdf", "reading"}, {"z.pdf", "summarizing"}, {"c.pdf", "complete"}, {"f.pdf", "failed"}};
  for (const auto& [name, status] : statusOf) {
    auto d = std::make_shared<LibraryDocument>(work.path() / name, DocumentFormat::pdf);
    d->setStatusRaw(status);
    library->insert(d);
  }
  ASSERT_TRUE(library->save());
  // An unsaved change elsewhere shows whether the store was saved.
  documentNamed("c.pdf")->setTitle("Renamed");

  state->markInterruptedDocuments(library->documents(), library.get());
  for (const char* name : {"s.pdf", "z.pdf"}) {
    EXPECT_EQ(documentNamed(name)->statusRaw(), "failed");
    EXPECT_TRUE(documentNamed(name)->wasInterrupted());
    EXPECT_EQ(documentNamed(name)->errorMessage(), LibraryDocument::kInterruptedMessage);
  }
  EXPECT_EQ(documentNamed("running.pdf")->statusRaw(), "summarizing");
  EXPECT_FALSE(documentNamed("c.pdf")->wasInterrupted());
  EXPECT_FALSE(documentNamed("f.pdf")->wasInterrupted());

  // A second store on the same file sees what was saved.
  auto saved = [&](const char* name) {
    // Opened anew on each call, so it sees the file as it is at that moment and none of the
    // unsaved changes in `library`.
    LibraryStore peek(work.path() / "Library.sqlite");
    for (const auto& d : peek.documents()) {
      if (std::filesystem::path(d->sourcePath()).filename() == name) return std::make_pair(d->statusRaw(), d->title());
    }
    return std::make_pair(std::string(), std::string());
  };
  EXPECT_EQ(saved("s.pdf").first, "failed");
  // The new title reached the disk along with the marked records, which shows that marking saved
  // the library.
  EXPECT_EQ(saved("c.pdf").second, "Renamed");

  // Nothing left to mark: no save, so the next unsaved change stays unsaved.
  documentNamed("f.pdf")->setTitle("Unsaved");
  state->markInterruptedDocuments(library->documents(), library.get());
  EXPECT_EQ(documentNamed("running.pdf")->statusRaw(), "summarizing");
  // "f" is the title derived from the file name f.pdf. It is still the stored one, so the second
  // marking did not write.
  EXPECT_EQ(saved("f.pdf").second, "f");

  generator->release();
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(documentNamed("running.pdf")->statusRaw(), "complete");
}

TEST_F(ProcessingChainTest, MarkingWithNothingToMarkDoesNotSave) {
  makeState();
  auto d = std::make_shared<LibraryDocument>(work.path() / "done.pdf", DocumentFormat::pdf);
  d->setStatus(LibraryDocument::Status::complete);
  library->insert(d);
  ASSERT_TRUE(library->save());
  // An unsaved title serves as the probe: it would reach the disk with any save that the marking
  // made.
  d->setTitle("Unsaved");
  state->markInterruptedDocuments(library->documents(), library.get());
  const UUID id = d->id();
  d.reset();
  reopenLibrary();
  // The stored title is still the one taken from done.pdf.
  EXPECT_EQ(library->document(id)->title(), "done");
}

TEST_F(ProcessingChainTest, ADestroyedStateLeavesWaitingRecordsUntouchedWhileTheRunningOneFinishes) {
  ASSERT_NO_FATAL_FAILURE(importThreeHoldingTheFirstCall());
  // The state goes away while a.pdf is inside its model call and the other two are waiting for
  // their turn.
  state.reset();
  generator->release();
  // The running task finishes and updates its record without the state.
  ASSERT_TRUE(waitFor([&] { return documentNamed("a.pdf")->statusRaw() == "complete"; }));
  // Gives the waiting tasks time in which they could start by mistake, so that the checks below
  // mean something.
  QTest::qWait(50);
  EXPECT_EQ(documentNamed("b.epub")->statusRaw(), "reading");
  EXPECT_EQ(documentNamed("c.mobi")->statusRaw(), "reading");
  EXPECT_EQ(log->count("read b.epub"), 0);
  EXPECT_EQ(log->count("read c.mobi"), 0);
}

TEST_F(ProcessingChainTest, AResumeWhoseFileIsGoneSummarisesTheStoredText) {
  makeState();
  state->importFiles({cannedFile("a.pdf", smallBook("A"))}, library.get());
  auto a = documentNamed("a.pdf");
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  ASSERT_EQ(a->statusRaw(), "complete");
  // The book's file goes away; the reader now fails as for any missing file.
  canned->erase("a.pdf");
  // Both the canned book and the file are gone, so a resume has only the text kept on the record.
  std::filesystem::remove(a->sourcePath());

  // The first pass resumes a completed book and the second an interrupted one. Both have to end
  // complete, without an error from the failed read.
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted);
    if (interrupted) a->markInterrupted();
    state->resumeProcessing(a, library.get());
    ASSERT_TRUE(waitFor([&] { return allSettled(); }));
    EXPECT_EQ(a->statusRaw(), "complete");
    EXPECT_FALSE(a->errorMessage());
    EXPECT_TRUE(a->summary());
    EXPECT_EQ(a->title(), "A");
  }
  // The file is still tried first every time.
  EXPECT_EQ(log->count("read a.pdf"), 3);
}

TEST_F(ProcessingChainTest, ASummaryTheLibraryCannotStoreIsNotShownAsComplete) {
  makeState();
  // A write against the locked database gives up after 20 ms, so the test need not sit out a
  // longer timeout.
  library->setBusyTimeout(std::chrono::milliseconds(20));
  generator->holdAtCall(1);
  state->importFiles({cannedFile("a.pdf", smallBook("A"))}, library.get());
  auto a = documentNamed("a.pdf");
  const UUID id = a->id();
  ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
  ASSERT_EQ(a->statusRaw(), "summarizing");

  // Another connection holds the database's write lock until the task has ended.
  testing::DatabaseLock lock(work.path() / "Library.sqlite");
  ASSERT_TRUE(lock.locked());
  generator->release();
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(a->statusRaw(), "failed");
  EXPECT_EQ(a->errorMessage(), std::string(AppState::kNotSavedMessage));
  // Nor does the record hold a summary that a later save would store with it.
  EXPECT_FALSE(a->summary());
  // Released before the library is opened again on the same file.
  lock.release();

  // The disk never said complete.
  a.reset();
  reopenLibrary();
  // The disk keeps the last status that could be written, while the record in memory says failed.
  EXPECT_EQ(library->document(id)->statusRaw(), "summarizing");
}

TEST_F(ProcessingChainTest, CancellingAWaitingDocumentShowsCancelledAtOnceAndAResumeQueuesItAgain) {
  ASSERT_NO_FATAL_FAILURE(importThreeHoldingTheFirstCall());
  auto b = documentNamed("b.epub");
  state->cancelProcessing(b, library.get());
  EXPECT_EQ(b->statusRaw(), "failed");
  EXPECT_EQ(b->errorMessage(), "Cancelled.");
  // The task of a waiting document is dropped in the cancel call itself, so the resume below
  // starts a new one and does not fall back to merely resetting the record.
  EXPECT_FALSE(state->hasTask(b->id()));

  state->resumeProcessing(b, library.get());
  EXPECT_EQ(b->statusRaw(), "reading");
  EXPECT_TRUE(state->hasTask(b->id()));
  generator->release();
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(b->statusRaw(), "complete");
  EXPECT_FALSE(b->errorMessage());
  // The cancelled task never got to read the file, so the one read belongs to the resumed task.
  EXPECT_EQ(log->count("read b.epub"), 1);
  EXPECT_EQ(documentNamed("c.mobi")->statusRaw(), "complete");
}

TEST_F(ProcessingChainTest, AResumeOfTheRunningCancelledDocumentRunsItAgain) {
  makeState();
  generator->holdAtCall(1);
  state->importFiles({cannedFile("a.pdf", smallBook("A"))}, library.get());
  auto a = documentNamed("a.pdf");
  ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
  // Cancel and resume follow each other without a return to the event loop, so the cancelled run
  // has not ended when the resume arrives. The document must neither stay cancelled nor be left
  // without a run.
  state->cancelProcessing(a, library.get());
  state->resumeProcessing(a, library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  EXPECT_EQ(a->statusRaw(), "complete");
  EXPECT_FALSE(a->errorMessage());
  // One read by the cancelled run and one by the run after it. A resume without a cancellation
  // would have kept the first run and its single read.
  EXPECT_EQ(log->count("read a.pdf"), 2);
}

// A rewrite (the processing of a book that already has its summary) that ends
// without a new summary leaves the book complete with the summary it had and
// the reason on the record, in memory and on disk; a first summary that ends
// so still fails.
TEST_F(ProcessingChainTest, ARewriteThatEndsWithoutANewSummaryLeavesTheBookComplete) {
  // Each value selects how the second processing of an already summarised book is cut short in the
  // switch below.
  enum class Ending { cancelledRunning, cancelledWaiting, modelFailed, quit, failedInAnEarlierVersion };
  const struct {
    const char* name;
    Ending ending;
    std::string message;
  } cases[] = {
      {"cancelled while summarising", Ending::cancelledRunning, "Cancelled."},
      {"cancelled while waiting its turn", Ending::cancelledWaiting, "Cancelled."},
      {"the model failed", Ending::modelFailed, "The model declined."},
      {"the application quit", Ending::quit, LibraryDocument::kInterruptedMessage},
      {"stored as failed by an earlier version", Ending::failedInAnEarlierVersion, "Cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeState();
    const std::string name = std::string(c.name) + ".pdf";
    state->importFiles({cannedFile(name, smallBook("A"))}, library.get());
    auto a = documentNamed(name);
    ASSERT_TRUE(waitFor([&] { return allSettled(); }));
    ASSERT_EQ(a->statusRaw(), "complete");
    // The JSON text is kept so that the old summary can be compared exactly, in memory and after
    // reloading.
    const std::optional<std::string> summary = a->summaryJSON();
    ASSERT_TRUE(summary);
    const UUID id = a->id();

    switch (c.ending) {
      case Ending::cancelledRunning:
        // The calls are counted across all cases, so the next one is the count so far plus one:
        // after 3 finished calls the hold is set for the 4th.
        generator->holdAtCall(generator->completionCount() + 1);
        state->resumeProcessing(a, library.get());
        ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
        ASSERT_EQ(a->statusRaw(), "summarizing");
        state->cancelProcessing(a, library.get());
        break;
      case Ending::cancelledWaiting: {
        // Queued behind another book, whose model call is held.
        generator->holdAtCall(generator->completionCount() + 1);
        state->importFiles({cannedFile("other " + name, smallBook("B"))}, library.get());
        ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
        state->resumeProcessing(a, library.get());
        // The rewrite is cancelled before it has started, so the record has to return to complete
        // right here, before the other book is released.
        state->cancelProcessing(a, library.get());
        EXPECT_EQ(a->statusRaw(), "complete") << "at once";
        generator->release();
        break;
      }
      case Ending::modelFailed:
        // The next model call is the one of the rewrite, as nothing else is queued.
        generator->replyAtCall(generator->completionCount() + 1,
                               ScriptedReply::failure(GenerationFailure::declined("The model declined.")));
        state->resumeProcessing(a, library.get());
        break;
      case Ending::quit:
        // The application went away during the rewrite; the next one marks what it left.
        a->setStatus(LibraryDocument::Status::summarizing);
        ASSERT_TRUE(library->save());
        makeState();
        state->markInterruptedDocuments(library->documents(), library.get());
        break;
      case Ending::failedInAnEarlierVersion:
        // A failed status is stored although the record has a summary. Marking turns it into
        // complete and leaves its message as it was.
        a->setStatus(LibraryDocument::Status::failed);
        a->setErrorMessage(std::string("Cancelled."));
        ASSERT_TRUE(library->save());
        makeState();
        state->markInterruptedDocuments(library->documents(), library.get());
        break;
    }
    ASSERT_TRUE(waitFor([&] { return allSettled(); }));
    EXPECT_EQ(a->statusRaw(), "complete");
    EXPECT_EQ(a->summaryJSON(), summary);
    EXPECT_EQ(a->errorMessage(), c.message);
    // Even the interrupted rewrite does not carry the flag, because the book is complete and only
    // the message tells what happened.
    EXPECT_FALSE(a->wasInterrupted());
    a.reset();
    reopenLibrary();
    EXPECT_EQ(library->document(id)->statusRaw(), "complete");
    EXPECT_EQ(library->document(id)->summaryJSON(), summary);
    EXPECT_EQ(library->document(id)->errorMessage(), c.message);
  }
}

TEST_F(ProcessingChainTest, AFirstSummaryThatIsCancelledOrFailsStillFails) {
  makeState();
  generator->holdAtCall(1);
  // Call 1 belongs to cancelled.pdf and counts although it is cancelled, so call 2 is the first
  // one of declined.pdf.
  generator->replyAtCall(2, ScriptedReply::failure(GenerationFailure::declined("The model declined.")));
  state->importFiles({cannedFile("cancelled.pdf", smallBook("C")), cannedFile("declined.pdf", smallBook("D"))},
                     library.get());
  ASSERT_TRUE(waitFor([&] { return generationHeld(); }));
  state->cancelProcessing(documentNamed("cancelled.pdf"), library.get());
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  for (const auto& [name, message] :
       {std::pair{"cancelled.pdf", "Cancelled."}, {"declined.pdf", "The model declined."}}) {
    EXPECT_EQ(documentNamed(name)->statusRaw(), "failed") << name;
    EXPECT_EQ(documentNamed(name)->errorMessage(), message) << name;
    // There was no older summary to fall back on, so both records stay failed and empty.
    EXPECT_FALSE(documentNamed(name)->summary()) << name;
  }
}

TEST_F(ProcessingChainTest, ARewriteTheLibraryCannotStoreKeepsTheStoredSummary) {
  makeState();
  library->setBusyTimeout(std::chrono::milliseconds(20));
  state->importFiles({cannedFile("a.pdf", smallBook("A"))}, library.get());
  auto a = documentNamed("a.pdf");
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  const std::optional<std::string> summary = a->summaryJSON();
  ASSERT_TRUE(summary);
  // The rewrite produces a different text, so a new summary left on the record would show up in
  // the comparison below.
  generator->setDefaultReply(ScriptedReply::answer("## SUMMARY\nA different summary.\n"));
  generator->holdAtCall(generator->completionCount() + 1);
  state->resumeProcessing(a, library.get());
  ASSERT_TRUE(waitFor([&] { return generationHeld(); }));

  // The lock is taken while the rewrite is held in its model call, so it is the new summary that
  // cannot be stored.
  testing::DatabaseLock lock(work.path() / "Library.sqlite");
  ASSERT_TRUE(lock.locked());
  generator->release();
  ASSERT_TRUE(waitFor([&] { return allSettled(); }));
  // What is shown is what the library holds: the summary it had.
  EXPECT_EQ(a->statusRaw(), "complete");
  // The new summary is taken off the record again, so a later save cannot write it without the
  // user having seen it.
  EXPECT_EQ(a->summaryJSON(), summary);
  EXPECT_EQ(a->errorMessage(), std::string(AppState::kNotSavedMessage));
  lock.release();
}

}  // namespace
}  // namespace sorvan
