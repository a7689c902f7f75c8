#include "app/app_state.h"

#include <algorithm>

#include "app/processing_task.h"
#include "core/text.h"
#include "generation/fallback_generator.h"
#include "generation/mlx_summarizer.h"
#include "import/document_importer.h"

namespace sorvan {

namespace {

std::shared_ptr<const Clock> systemClock() {
  // The shared clock lives for the whole program; the pointer does not own it.
  return std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
}

}  // namespace

AppState::AppState(QObject* parent) : AppState(Services{}, parent) {}

AppState::AppState(Services services, QObject* parent)
    : QObject(parent),
      store_(std::move(services.modelsDirectory),
             services.settings ? std::move(services.settings) : SettingsStore::standard()),
      chunkCache_(std::make_shared<FileChunkResultCache>(std::move(services.chunkCacheDirectory))),
      localSummarizer_(std::make_shared<MLXSummarizer>(store_, kIdleUnloadInterval)),
      readDocument_(services.readDocument ? std::move(services.readDocument)
                                          : DocumentReadFunction(&importDocument)),
      clock_(services.clock ? std::move(services.clock) : systemClock()) {
  if (services.summarizer) {
    summarizer_ = std::move(services.summarizer);
  } else {
    // The fallback function reads only the file system through its own copy
    // of the store: the fallback generator calls it from its worker thread.
    summarizer_ = std::make_shared<FallbackGenerator>(
        std::move(services.systemBackEnd), localSummarizer_,
        [store = store_]() { return largestDownloadedTier(store); });
  }
  // Every change the program makes to the models folder, on whatever thread,
  // is read again on the main thread.
  downloadedTierIDs_ = readDownloadedTierIDs(store_);
  store_.setModelFilesHandler([state = threads::MainThreadHandle<AppState>(this)] {
    state.post([](AppState& self) { self.refreshDownloadedModels(); });
  });
}

AppState::~AppState() = default;

std::optional<ModelTier> AppState::fallbackTier() const { return largestDownloadedTier(store_); }

// --- Chats and search ---------------------------------------------------------------

std::shared_ptr<ChatController> AppState::chatController(const std::shared_ptr<LibraryDocument>& document,
                                                         LibraryStore* context) {
  const UUID id = document->id();
  std::erase(chatControllerOrder_, id);
  chatControllerOrder_.push_back(id);
  if (auto it = chatControllers_.find(id); it != chatControllers_.end()) return it->second;

  // An evicted controller whose answer is still under way is handed back:
  // a second controller would start from the history stored before that
  // answer, and one book would have two conversations.
  std::shared_ptr<ChatController> controller;
  if (auto it = evictedChatControllers_.find(id); it != evictedChatControllers_.end()) {
    if (auto evicted = it->second.lock(); evicted && evicted->streamingReply()) controller = std::move(evicted);
    evictedChatControllers_.erase(it);
  }
  if (!controller) {
    controller = std::make_shared<ChatController>(summarizer_, store_, document, context);
    controller->setTurns(document->chatHistory());
  }
  chatControllers_[id] = controller;
  while (chatControllerOrder_.size() > kChatControllerCacheSize) {
    // Dropped untold: whoever still holds the controller keeps using it.
    const UUID evictedID = chatControllerOrder_.front();
    evictedChatControllers_[evictedID] = chatControllers_[evictedID];
    chatControllers_.erase(evictedID);
    chatControllerOrder_.erase(chatControllerOrder_.begin());
  }
  std::erase_if(evictedChatControllers_, [](const auto& entry) { return entry.second.expired(); });
  return controller;
}

void AppState::discardChatController(const UUID& documentID) {
  chatControllers_.erase(documentID);
  evictedChatControllers_.erase(documentID);
  std::erase(chatControllerOrder_, documentID);
}

void AppState::invalidateSearchIndex() { searchIndex_.reset(); }

std::vector<LibrarySearchResult> AppState::searchLibrary(
    std::string_view query, const std::vector<std::shared_ptr<LibraryDocument>>& documents) {
  // Only spaces and tabs are trimmed for the length test; the index gets the
  // query exactly as given.
  if (!text::hasAtLeastGraphemes(text::trimmedSpacesAndTabs(query), 2)) return {};
  if (!searchIndex_) {
    std::vector<LibrarySearchIndex::Entry> entries;
    for (const auto& document : documents) {
      auto summary = document->summary();
      if (!summary) continue;
      entries.push_back({document->id(), document->title(), std::move(*summary)});
    }
    searchIndex_ = std::make_shared<const LibrarySearchIndex>(std::move(entries));
  }
  return searchIndex_->search(query, kSearchLimit, kSearchPerDocumentLimit);
}


// --- Tracked fields ---------------------------------------------------------------

void AppState::setProgress(const UUID& documentID, const SummarizationProgress& progress) {
  progressByDocument_[documentID] = progress;
  emit progressByDocumentChanged(documentID);
}

void AppState::setOCRProgress(const UUID& documentID, OCRPageProgress progress) {
  ocrProgressByDocument_[documentID] = progress;
  emit ocrProgressByDocumentChanged(documentID);
}

void AppState::removeProgressEntries(const UUID& documentID) {
  if (progressByDocument_.erase(documentID) != 0) emit progressByDocumentChanged(documentID);
  if (ocrProgressByDocument_.erase(documentID) != 0) emit ocrProgressByDocumentChanged(documentID);
}

void AppState::clearEntries(const UUID& documentID, const ProcessingTask* task) {
  auto it = tasks_.find(documentID);
  if (it != tasks_.end() && it->second.get() == task) {
    // Keep the task alive until the signal has gone out.
    auto removed = std::move(it->second);
    tasks_.erase(it);
    emit tasksChanged(documentID);
  }
  removeProgressEntries(documentID);
}

void AppState::setModelDownload(std::optional<ModelDownloadProgress> value) {
  if (modelDownload_ == value) return;
  modelDownload_ = std::move(value);
  emit modelDownloadChanged();
}

void AppState::setProcessingChain(std::shared_ptr<ProcessingTask> task) {
  if (processingChain_ == task) return;
  processingChain_ = std::move(task);
  emit processingChainChanged();
}

}  // namespace sorvan
