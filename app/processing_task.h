// One document's processing task: waits for the task started before it, then
// reads the book, prepares the model and summarises it on worker threads,
// recording progress and the outcome on the main thread.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "chat/main_thread.h"
#include "core/json.h"
#include "generation/model_store.h"
#include "generation/text_generator.h"
#include "library/imported_document.h"
#include "library/library_document.h"
#include "library/library_store.h"
#include "summarize/chunk_result_cache.h"

namespace sorvan {

// Thread contract: the object lives on the main thread, and every member
// function and signal runs there. The heavy steps run on worker threads that
// never touch the record, the store or the state; their results come back
// through queued invocations.
//
// Lifetime: the state's task map and chain hold the task. While it waits for
// its predecessor it holds the state weakly (and ends without touching its
// record when the state is gone); from then to its end it keeps itself alive,
// so a started step always reaches the record.
class ProcessingTask : public QObject, public std::enable_shared_from_this<ProcessingTask> {
  Q_OBJECT

 public:
  // What the task works with, copied from the state when it is made.
  struct Services {
    ModelStore store;
    std::shared_ptr<TextGenerator> summarizer;
    std::shared_ptr<ChunkResultCache> chunkCache;
    DocumentReadFunction readDocument;
  };

  // Nothing runs until start().
  ProcessingTask(AppState* state, Services services, std::shared_ptr<LibraryDocument> document,
                 LibraryStore* context, bool runTextRecognition, std::shared_ptr<ProcessingTask> predecessor);
  ~ProcessingTask() override;

  // Begins waiting for the predecessor; the body starts on a later turn of
  // the event loop, never inside this call.
  void start();
  // Requests cancellation: a waiting task still waits for its predecessor,
  // then records "Cancelled." without reading the file; a running step ends
  // at its next cancellation point. Idempotent.
  void cancel();
  // Cancels the task and lets go of its record: from now on it ends without
  // writing it (the state has marked it, or a newer task owns it). The chain
  // still waits for it to end.
  void abandon();

  const UUID& documentID() const { return documentID_; }
  const std::shared_ptr<LibraryDocument>& document() const { return document_; }
  bool isCancelled() const { return stop_.stop_requested(); }
  // True once the task has ended, whatever its outcome.
  bool isFinished() const { return finished_; }
  // True from start() until its predecessor has ended and its body begins.
  bool isWaiting() const { return started_ && !keepAlive_ && !finished_; }

 signals:
  // The task ended (emitted once).
  void finished();

 private:
  // A book as the worker that read it hands it over: with the values the
  // record takes from it already counted and encoded, so that the main
  // thread only moves them in.
  struct ReadBook {
    ImportedDocument document;
    std::optional<std::string> json;  // as the record stores it; absent when it cannot be encoded
    std::int64_t chapterCount = 0;
    std::int64_t characterCount = 0;
    // The book reads as the text the record already stores (the same bytes,
    // or both absent): `json` is dropped and nothing is written.
    bool textStored = false;
    // Set when the worker wrote `json` to the library itself; the text
    // stored before is kept for a read that a cancel overtook.
    std::optional<LibraryStore::WrittenText> written;
    std::optional<std::string> previousText;
  };

  // On the worker: reads the file (the stored text standing in for a file
  // that can no longer be read), then counts and encodes it. Throws what the
  // read throws, and Cancelled when a stop was requested meanwhile.
  static ReadBook readBook(const DocumentReadFunction& read, const std::filesystem::path& file, bool allowOCR,
                           const OCRProgress& ocrProgress, const std::stop_token& stop,
                           const std::optional<std::string>& storedText);

  void afterWait();
  void readFile();
  void didRead(std::optional<ReadBook> book, std::exception_ptr error);
  void prepareModelIfNeeded();
  void summarize();
  void didSummarize(std::optional<SummaryDocument> summary, std::exception_ptr error);
  void fail(std::exception_ptr error);
  // False when the library store refused the changes.
  bool save();
  void finish();
  // Ends an abandoned task without touching its record.
  void endAbandoned();

  QPointer<AppState> state_;
  Services services_;
  std::shared_ptr<LibraryDocument> document_;
  QPointer<LibraryStore> context_;
  UUID documentID_;
  std::filesystem::path file_;
  bool runTextRecognition_;
  std::shared_ptr<ProcessingTask> predecessor_;
  QMetaObject::Connection predecessorConnection_;
  std::stop_source stop_;
  std::shared_ptr<ProcessingTask> keepAlive_;
  // For the calls that worker threads post back.
  threads::MainThreadHandle<ProcessingTask> handle_;
  // The book as read, from the end of reading to the start of summarising.
  std::optional<ImportedDocument> extracted_;
  bool started_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace sorvan
