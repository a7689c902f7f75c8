#include "app/processing_task.h"

#include "chat/main_thread.h"

#include "core/errors.h"
#include "core/import_error.h"
#include "summarize/summarization_pipeline.h"

namespace sorvan {

ProcessingTask::ProcessingTask(AppState* state, Services services, std::shared_ptr<LibraryDocument> document,
                               LibraryStore* context, bool runTextRecognition,
                               std::shared_ptr<ProcessingTask> predecessor)
    : state_(state),
      services_(std::move(services)),
      document_(std::move(document)),
      context_(context),
      documentID_(document_->id()),
      file_(document_->sourcePath()),
      runTextRecognition_(runTextRecognition),
      predecessor_(std::move(predecessor)),
      handle_(this) {}

ProcessingTask::~ProcessingTask() = default;

void ProcessingTask::start() {
  if (started_) return;
  started_ = true;
  if (predecessor_ && !predecessor_->isFinished()) {
    // Queued, so a long chain of cancelled tasks unwinds one turn at a time.
    predecessorConnection_ = connect(predecessor_.get(), &ProcessingTask::finished, this,
                                     &ProcessingTask::afterWait, Qt::QueuedConnection);
  } else {
    QMetaObject::invokeMethod(this, &ProcessingTask::afterWait, Qt::QueuedConnection);
  }
}

void ProcessingTask::cancel() { stop_.request_stop(); }

void ProcessingTask::abandon() {
  abandoned_ = true;
  stop_.request_stop();
}

void ProcessingTask::endAbandoned() {
  if (state_) state_->clearEntries(documentID_, this);
  finish();
}

void ProcessingTask::afterWait() {
  if (keepAlive_ || finished_) return;
  disconnect(predecessorConnection_);
  predecessor_.reset();
  if (!state_) {
    // The state is gone: end without touching the record.
    finished_ = true;
    emit finished();
    return;
  }
  keepAlive_ = shared_from_this();
  if (abandoned_) {
    endAbandoned();
    return;
  }
  if (stop_.stop_requested()) {
    fail(std::make_exception_ptr(Cancelled()));
    return;
  }
  readFile();
}

void ProcessingTask::readFile() {
  OCRProgress ocrProgress;
  if (runTextRecognition_) {
    ocrProgress = [handle = handle_](std::int64_t completed, std::int64_t total) {
      handle.post([completed, total](ProcessingTask& task) {
        if (task.state_) task.state_->setOCRProgress(task.documentID_, OCRPageProgress{completed, total});
      });
    };
  }
  // The text an earlier read stored stands in for a file that can no longer
  // be read (moved, deleted, damaged), so a summary can always be made again.
  std::optional<std::string> storedText = document_->importedTextJSON();
  // The worker writes the new text to the library itself: a large book's
  // text takes about a second to store, too long for the main thread.
  std::optional<LibraryStore::TextWrite> textWrite;
  if (context_) textWrite = context_->textWrite(*document_);
  threads::runOnWorker([handle = handle_, read = services_.readDocument, file = file_, allowOCR = runTextRecognition_,
                        ocrProgress = std::move(ocrProgress), stop = stop_.get_token(),
                        storedText = std::move(storedText), textWrite = std::move(textWrite)]() mutable {
    std::optional<ReadBook> book;
    std::exception_ptr error;
    try {
      book = readBook(read, file, allowOCR, ocrProgress, stop, storedText);
      // When this write fails, the main thread sets and saves the text.
      if (textWrite && book->json && !book->textStored) {
        book->written = LibraryStore::writeText(*textWrite, *book->json, stop);
        if (book->written) book->previousText = std::move(storedText);
      }
    } catch (...) {
      error = std::current_exception();
    }
    handle.post([book = std::move(book), error](ProcessingTask& task) mutable {
      task.didRead(std::move(book), error);
    });
  });
}

ProcessingTask::ReadBook ProcessingTask::readBook(const DocumentReadFunction& read, const std::filesystem::path& file,
                                                  bool allowOCR, const OCRProgress& ocrProgress,
                                                  const std::stop_token& stop,
                                                  const std::optional<std::string>& storedText) {
  ReadBook book;
  try {
    book.document = read(file, allowOCR, ocrProgress, stop);
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    if (stop.stop_requested()) throw Cancelled();
    std::optional<ImportedDocument> stored;
    if (storedText) stored = json::decodeOrAbsent<ImportedDocument>(*storedText);
    if (!stored) throw;
    book.document = std::move(*stored);
    book.textStored = true;
  }
  // A read that ended in spite of a cancel is not recorded.
  if (stop.stop_requested()) throw Cancelled();
  if (!book.textStored) {
    book.json = json::encode(book.document);
    book.textStored = book.json == storedText;
    if (book.textStored) book.json.reset();
  }
  book.chapterCount = static_cast<std::int64_t>(book.document.chapters.size());
  book.characterCount = book.document.characterCount();
  if (stop.stop_requested()) throw Cancelled();
  return book;
}

void ProcessingTask::didRead(std::optional<ReadBook> book, std::exception_ptr error) {
  if (abandoned_) {
    endAbandoned();
    return;
  }
  // Nothing of a read that a cancel overtook reaches the record.
  if (!error && stop_.stop_requested()) error = std::make_exception_ptr(Cancelled());
  if (error || !book) {
    if (book && book->written && context_ &&
        context_->adoptWrittenText(*document_, std::move(*book->json), *book->written)) {
      // The cancel came after the worker had stored the text: the record
      // puts back the text it had (saved by fail()).
      document_->setImportedTextJSON(std::move(book->previousText));
    }
    fail(error);
    return;
  }
  if (state_ && state_->ocrProgressByDocument_.erase(documentID_) != 0) {
    emit state_->ocrProgressByDocumentChanged(documentID_);
  }
  // A title only when the reader found one; the author always, so a re-read
  // without one clears an earlier author.
  ImportedDocument& document = book->document;
  if (document.title) document_->setTitle(*document.title);
  document_->setAuthor(document.author);
  document_->setChapterCount(book->chapterCount);
  document_->setCharacterCount(book->characterCount);
  if (!book->textStored &&
      !(book->written && context_ && context_->adoptWrittenText(*document_, std::move(*book->json), *book->written))) {
    document_->setImportedTextJSON(std::move(book->json));
  }
  document_->setStatus(LibraryDocument::Status::summarizing);
  save();
  extracted_ = std::move(document);
  prepareModelIfNeeded();
}

void ProcessingTask::prepareModelIfNeeded() {
  const ModelTier tier = services_.store.selectedTier();
  if (services_.store.isDownloaded(tier)) {
    summarize();
    return;
  }
  // The store names a default tier when none was chosen; a download of
  // gigabytes is never started for a model the user did not choose.
  if (!services_.store.hasSelectedTier()) {
    fail(std::make_exception_ptr(UserFacingError(AppState::kNoModelChosenMessage)));
    return;
  }
  auto done = [handle = handle_](std::exception_ptr error) {
    ProcessingTask* task = handle.get();
    if (!task) return;
    if (error) {
      task->fail(error);
    } else {
      task->summarize();
    }
  };
  if (state_) {
    state_->prepareModel(tier, std::move(done), stop_.get_token());
  } else {
    AppState::runPreparation(services_.summarizer, tier, threads::MainThreadHandle<AppState>(), std::move(done),
                             stop_.get_token());
  }
}

void ProcessingTask::summarize() {
  // Settings are read afresh: the user may have changed them while the model loaded.
  const ModelTier tier = services_.store.selectedTier();
  const SummaryStyle style = services_.store.summaryStyle();
  const bool reasoning = services_.store.useExtendedReasoning();
  SummarizationProgressHandler progress = [handle = handle_](const SummarizationProgress& report) {
    handle.post([report](ProcessingTask& task) {
      if (task.state_) task.state_->setProgress(task.documentID_, report);
    });
  };
  ImportedDocument document = std::move(*extracted_);
  extracted_.reset();
  threads::runOnWorker([handle = handle_, generator = services_.summarizer, cache = services_.chunkCache,
                        document = std::move(document), tier, style, reasoning, progress = std::move(progress),
                        stop = stop_.get_token()] {
    std::optional<SummaryDocument> summary;
    std::exception_ptr error;
    try {
      SummarizationPipeline pipeline(*generator, *cache);
      summary = pipeline.summarize(document, tier, style, reasoning, progress, stop);
    } catch (...) {
      error = std::current_exception();
    }
    handle.post([summary = std::move(summary), error](ProcessingTask& task) mutable {
      task.didSummarize(std::move(summary), error);
    });
  });
}

void ProcessingTask::didSummarize(std::optional<SummaryDocument> summary, std::exception_ptr error) {
  if (abandoned_) {
    endAbandoned();
    return;
  }
  if (error || !summary) {
    fail(error);
    return;
  }
  std::optional<std::string> previous = document_->summaryJSON();
  document_->setSummary(summary);
  document_->setStatus(LibraryDocument::Status::complete);
  if (!save()) {
    // Nothing is shown as stored that the library did not store: the record
    // goes back to the summary the library holds (a rewrite stays complete,
    // a first summary fails), says so and offers to try again (the chunk
    // results are cached).
    document_->setSummaryJSON(std::move(previous));
    AppState::endWithoutNewSummary(*document_, AppState::kNotSavedMessage);
    save();
  }
  if (state_) {
    state_->invalidateSearchIndex();
    state_->clearEntries(documentID_, this);
  }
  finish();
}

void ProcessingTask::fail(std::exception_ptr error) {
  if (abandoned_) {
    endAbandoned();
    return;
  }
  std::string message = "An unknown error occurred.";
  bool needsOCR = false;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Cancelled&) {
    message = AppState::kCancelledMessage;
  } catch (const ImportError& e) {
    message = e.what();
    needsOCR = e.kind() == ImportError::Kind::scannedPDFNeedsOCR;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // A rewrite keeps the summary it had; only a book without one can need
  // text recognition to get one.
  if (!AppState::endWithoutNewSummary(*document_, message) && needsOCR) document_->setRequiresOCR(true);
  save();
  if (state_) state_->clearEntries(documentID_, this);
  finish();
}

bool ProcessingTask::save() {
  // A failed save keeps the values on the record for the next one; only the
  // save of the summary acts on it.
  return !context_ || context_->save();
}

void ProcessingTask::finish() {
  finished_ = true;
  emit finished();
  // Released on a later turn, never inside a member function of this object.
  threads::postToMainThread([keep = std::move(keepAlive_)] {});
}

}  // namespace sorvan
