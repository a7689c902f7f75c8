// The processing operations of the application state: import, the chain of
// processing tasks, resume, text recognition, cancellation and the marking
// of documents an earlier run left unfinished.
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "app/processing_task.h"
#include "core/text.h"

namespace sorvan {

namespace {

// A failed save is ignored; the record keeps its values in memory.
void save(LibraryStore* context) {
  if (context) context->save();
}

}  // namespace

void AppState::importFiles(const std::vector<std::filesystem::path>& files, LibraryStore* context) {
  for (const auto& file : files) {
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) continue;
    const auto format = documentFormatFromFileExtension(text::pathExtension(file.string()));
    if (!format) continue;
    auto document = std::make_shared<LibraryDocument>(file, *format);
    if (context) {
      context->insert(document);
      save(context);
    }
    startProcessing(document, context, false);
  }
}

void AppState::startProcessing(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context,
                               bool runTextRecognition) {
  const UUID id = document->id();
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    if (!it->second->isCancelled()) return;
    // A cancelled task that has not ended yet hands the record to the new
    // one, which is queued behind it; the restart is never lost.
    it->second->abandon();
  }
  auto task = std::make_shared<ProcessingTask>(
      this, ProcessingTask::Services{store_, summarizer_, chunkCache_, readDocument_}, document, context,
      runTextRecognition, processingChain_);
  task->start();
  tasks_[id] = task;
  emit tasksChanged(id);
  setProcessingChain(std::move(task));
}

void AppState::resumeProcessing(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context) {
  document->setStatus(LibraryDocument::Status::reading);
  document->setErrorMessage(std::nullopt);
  document->setWasInterrupted(false);
  save(context);
  startProcessing(document, context, false);
}

void AppState::runTextRecognition(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context) {
  document->setStatus(LibraryDocument::Status::reading);
  document->setErrorMessage(std::nullopt);
  document->setRequiresOCR(false);
  document->setWasInterrupted(false);
  save(context);
  startProcessing(document, context, true);
}

void AppState::cancelProcessing(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context) {
  if (auto it = tasks_.find(document->id()); it != tasks_.end()) {
    if (!it->second->isWaiting()) {
      // A running task records the cancellation on the record itself.
      it->second->cancel();
      return;
    }
    // A task still waiting its turn lets go of the record, which shows the
    // cancellation at once; the chain still waits for the task to pass.
    it->second->abandon();
    const UUID id = it->first;
    tasks_.erase(it);
    emit tasksChanged(id);
  }
  endWithoutNewSummary(*document, kCancelledMessage);
  document->setWasInterrupted(false);
  removeProgressEntries(document->id());
  save(context);
}

bool AppState::endWithoutNewSummary(LibraryDocument& document, const std::string& message) {
  // A finished summary is never counted as failed: "Delete Failed" would
  // take it with the book.
  const bool keepsSummary = document.summary().has_value();
  document.setStatus(keepsSummary ? LibraryDocument::Status::complete : LibraryDocument::Status::failed);
  document.setErrorMessage(message);
  return keepsSummary;
}

void AppState::stopAllWork(LibraryStore* context) {
  stopping_.request_stop();
  // Every task lets go of its record, the running one and those waiting
  // their turn alike; the records are then left as a quit during their
  // processing leaves them, and marked as the next start would mark them.
  std::vector<std::shared_ptr<LibraryDocument>> cutOff;
  for (auto& [id, task] : std::exchange(tasks_, {})) {
    task->abandon();
    cutOff.push_back(task->document());
    emit tasksChanged(id);
    removeProgressEntries(id);
  }
  markInterruptedDocuments(cutOff, context);
  // An answer stopped here is stored, as far as it got, when its end comes back.
  for (const auto& [id, controller] : chatControllers_) {
    if (auto answer = controller->generationTask()) answer->cancel();
  }
  for (const auto& [id, evicted] : evictedChatControllers_) {
    if (auto controller = evicted.lock(); controller && controller->generationTask()) {
      controller->generationTask()->cancel();
    }
  }
  save(context);
}

void AppState::markInterruptedDocuments(const std::vector<std::shared_ptr<LibraryDocument>>& documents,
                                        LibraryStore* context) {
  bool changed = false;
  for (const auto& document : documents) {
    const std::string& status = document->statusRaw();
    if (tasks_.count(document->id()) != 0) continue;
    if (status == "reading" || status == "summarizing") {
      if (document->summary()) {
        endWithoutNewSummary(*document, LibraryDocument::kInterruptedMessage);
      } else {
        document->markInterrupted();
      }
      changed = true;
    } else if (document->status() == LibraryDocument::Status::failed && document->summary()) {
      // Left so by an earlier version when a rewrite failed or was cancelled.
      document->setStatus(LibraryDocument::Status::complete);
      document->setWasInterrupted(false);
      changed = true;
    }
  }
  if (changed) save(context);
}

}  // namespace sorvan
