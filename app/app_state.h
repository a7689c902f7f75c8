// The application's one piece of process-wide state: the long-lived services
// (model store, text generator, local runner, chunk cache), the observable
// progress the views show, the per-document processing chain, model
// preparation, the chat-controller cache and the library search index.
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_controller.h"
#include "chat/main_thread.h"
#include "chat/library_search_index.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/settings_store.h"
#include "generation/model_catalog.h"
#include "generation/model_store.h"
#include "generation/text_generator.h"
#include "import/ocr_text_extractor.h"
#include "library/imported_document.h"
#include "library/library_document.h"
#include "library/library_store.h"
#include "summarize/file_chunk_result_cache.h"
#include "summarize/summarization_progress.h"

namespace sorvan {

class MLXSummarizer;
class ProcessingTask;

// Reads one book file: importDocument unless a test
// injects another reader. Called on a worker thread; throws what the reader
// throws (ImportError, Cancelled, ...).
using DocumentReadFunction = std::function<ImportedDocument(const std::filesystem::path& file, bool allowOCR,
                                                      const OCRProgress& ocrProgress, std::stop_token stop)>;

// What a running model preparation is doing, as the model views show it.
// A plain value, compared field by field (the rate as a number).
struct ModelDownloadProgress {
  enum class Phase { preparing, downloading, loading };

  Phase phase = Phase::preparing;
  // Bytes received so far; 0 until the first download report.
  std::int64_t bytesDownloaded = 0;
  // First the catalogue's estimate, then the download's own total.
  std::int64_t bytesExpected = 0;
  // Recent rate in bytes per second; 0 when there is none.
  double bytesPerSecond = 0;

  // "Preparing…", "Loading into memory…", or while downloading
  // "<downloaded> of <expected>" followed by " · <rate>/s" when the rate is
  // positive; sizes rendered by formatByteCount.
  std::string statusText() const;

  friend bool operator==(const ModelDownloadProgress&, const ModelDownloadProgress&) = default;
};

// Pages recognised so far and the page count of a PDF being read by text
// recognition.
struct OCRPageProgress {
  std::int64_t completed = 0;
  std::int64_t total = 0;
  friend bool operator==(const OCRPageProgress&, const OCRPageProgress&) = default;
};

// One sample behind the download rate: when the report was applied (on the
// continuous clock) and the bytes received at that report.
struct DownloadRateSample {
  std::chrono::nanoseconds at{0};
  std::int64_t bytes = 0;
  friend bool operator==(const DownloadRateSample&, const DownloadRateSample&) = default;
};

// A byte count as a file size in decimal units (1 KB = 1000 bytes), in the
// manner of a file manager: "0 bytes", "1 byte", "999 bytes", "12 KB" (no
// decimals), "1.2 MB" (one decimal), "3.87 GB" and larger units (two
// decimals). Rounded half away from zero; trailing zeros of the fraction are
// dropped ("2 MB"); a value that rounds up to 1000 of a unit moves to the next
// ("1 MB", not "1000 KB"). The decimal point is always "."; negative counts
// render as "0 bytes". Pure.
std::string formatByteCount(std::int64_t bytes);

// The process-wide application state.
//
// Thread contract: main (GUI) thread only; every operation and every signal
// runs there. Work off the main thread (reading books, preparing models,
// summarising) runs on worker threads, and its results and progress come back
// through queued invocations that do nothing once this object is gone.
//
// Observation: each tracked field has a change signal, emitted on the main
// thread after the value changed. Assigning an equal value to modelDownload
// or processingChain emits nothing; every insertion, replacement or removal of
// an entry of the three maps (progressByDocument, ocrProgressByDocument,
// tasks) emits its signal with the document id (removing an entry that is
// not there emits nothing).
//
// Destroying the state releases what it holds and cancels nothing: a
// processing task already past its wait runs to its end and still records its
// outcome on the library record; a task still waiting for its predecessor
// ends without touching its record. At the end of the program, stopAllWork()
// first stops everything under way.
class AppState : public QObject {
  Q_OBJECT

 public:
  // The services of one state; each left empty takes its standard value.
  struct Services {
    // Settings of the model store; default SettingsStore::standard().
    std::shared_ptr<SettingsStore> settings{};
    // Models folder; default $XDG_DATA_HOME/Sorvan/Models.
    std::optional<std::filesystem::path> modelsDirectory{};
    // Chunk-result cache folder; default $XDG_DATA_HOME/Sorvan/ChunkCache.
    std::optional<std::filesystem::path> chunkCacheDirectory{};
    // The built-in model's back end; none on Linux.
    std::shared_ptr<TextGenerator> systemBackEnd{};
    // Replaces the fallback generator as the text generator handed to every
    // caller (tests pass the scripted generator). The local runner is made
    // either way.
    std::shared_ptr<TextGenerator> summarizer{};
    // Reads book files; default importDocument.
    DocumentReadFunction readDocument{};
    // Times the download-rate samples; default the system clock.
    std::shared_ptr<const Clock> clock{};
  };

  // The model-preparation progress under its nested name as well.
  using ModelDownloadProgress = sorvan::ModelDownloadProgress;

  // The idle interval after which the local runner unloads its model.
  static constexpr std::chrono::seconds kIdleUnloadInterval{300};
  // Search limits: results in all and per document.
  static constexpr int kSearchLimit = 30;
  static constexpr int kSearchPerDocumentLimit = 3;
  // Chat controllers kept in the cache.
  static constexpr std::size_t kChatControllerCacheSize = 3;
  // The message recorded on a record whose processing was cancelled.
  static constexpr const char* kCancelledMessage = "Cancelled.";
  // The message recorded on a record whose new summary the library store
  // refused to write.
  static constexpr const char* kNotSavedMessage =
      "The summary could not be saved to the library. Try again when no other program is using it.";
  // The message recorded on a record that needed a model when none was ever
  // chosen: no model is downloaded that the user did not choose.
  static constexpr const char* kNoModelChosenMessage =
      "No summarization model has been chosen yet. Choose one in Settings, then try again.";

  // The standard services. Creates no file or folder, makes no network
  // request and loads no model. Never throws.
  explicit AppState(QObject* parent = nullptr);
  explicit AppState(Services services, QObject* parent = nullptr);
  ~AppState() override;

  // --- Services (constant) ----------------------------------------------------
  const ModelStore& store() const { return store_; }
  // The one text generator handed to every caller (normally a FallbackGenerator).
  const std::shared_ptr<TextGenerator>& summarizer() const { return summarizer_; }
  // The local runner; the local back end inside the fallback generator.
  const std::shared_ptr<MLXSummarizer>& localSummarizer() const { return localSummarizer_; }
  const std::shared_ptr<FileChunkResultCache>& chunkCache() const { return chunkCache_; }
  // The downloadable tier the fallback generator would fall back to now
  // (the largest fully downloaded one); looks at the models folder afresh.
  std::optional<ModelTier> fallbackTier() const;

  // --- Tracked fields ------------------------------------------------------------
  const std::map<UUID, SummarizationProgress>& progressByDocument() const { return progressByDocument_; }
  const std::map<UUID, OCRPageProgress>& ocrProgressByDocument() const { return ocrProgressByDocument_; }
  const std::optional<ModelDownloadProgress>& modelDownload() const { return modelDownload_; }
  // The id of the tier whose preparation modelDownload shows; empty when none runs.
  const std::string& preparingTierID() const { return preparingTierID_; }
  const std::map<UUID, std::shared_ptr<ProcessingTask>>& tasks() const { return tasks_; }
  bool hasTask(const UUID& documentID) const { return tasks_.count(documentID) != 0; }
  const std::shared_ptr<ProcessingTask>& processingChain() const { return processingChain_; }

  // --- Untracked fields --------------------------------------------------------
  const std::map<UUID, std::shared_ptr<ChatController>>& chatControllers() const { return chatControllers_; }
  // Least recently used first.
  const std::vector<UUID>& chatControllerOrder() const { return chatControllerOrder_; }
  // The cached search index; null until the first search after an invalidation.
  const std::shared_ptr<const LibrarySearchIndex>& searchIndex() const { return searchIndex_; }
  const std::vector<DownloadRateSample>& downloadRateSamples() const { return downloadRateSamples_; }

  // --- Chats and search -------------------------------------------------------
  // The document's cached controller (made most recently used), or a new one
  // holding the stored conversation; at most three stay cached, the least
  // recently used is dropped untold. An evicted controller still answering
  // is handed back instead of a new one. Never fails.
  std::shared_ptr<ChatController> chatController(const std::shared_ptr<LibraryDocument>& document,
                                                 LibraryStore* context);
  // Drops the document's controller from the cache; the controller is not told.
  void discardChatController(const UUID& documentID);
  // The next search rebuilds the index from the summaries it is given.
  void invalidateSearchIndex();
  // Results for `query` over the summaries of `documents` (newest first, as
  // the library lists them): none when the query, trimmed of spaces and tabs,
  // has fewer than 2 characters; otherwise at most 30, 3 per document, from
  // the cached index (built on first use). Never fails.
  std::vector<LibrarySearchResult> searchLibrary(
      std::string_view query, const std::vector<std::shared_ptr<LibraryDocument>>& documents);

  // --- Processing chain ------------------------------------------------------------
  // Each operation takes the library store the records belong to (saved
  // after each change; a failed save is ignored) and reports no error.

  // Adds a record for every PDF, EPUB and MOBI file (by lower-cased
  // extension; anything else, folders included, is skipped silently) and
  // starts its processing.
  void importFiles(const std::vector<std::filesystem::path>& files, LibraryStore* context);
  // Queues a processing task for the record behind the most recently started
  // one, unless the record already has a task that is not cancelled (a
  // cancelled one hands the record to the new task and ends untold).
  void startProcessing(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context,
                       bool runTextRecognition);
  // Status reading, no error, not interrupted; saves; then processes
  // without text recognition (unless a task exists).
  void resumeProcessing(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context);
  // Like resumeProcessing but clears requiresOCR and reads with text recognition.
  void runTextRecognition(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context);
  // Cancels the record's running task (which then marks the record itself);
  // a task still waiting its turn is dropped from the tasks, and like a
  // record without a task the record is marked at once as a processing that
  // ended with "Cancelled." (endWithoutNewSummary), its progress entries
  // cleared and saved when a context is given.
  void cancelProcessing(const std::shared_ptr<LibraryDocument>& document, LibraryStore* context);
  // Marks every record left reading or summarizing without a task as
  // interrupted, except that one holding a summary (a rewrite) stays
  // complete with it and the interrupted message; a record an earlier
  // version left failed with its summary is made complete again. Saves once
  // when any changed.
  void markInterruptedDocuments(const std::vector<std::shared_ptr<LibraryDocument>>& documents,
                                LibraryStore* context);
  // Records a processing of `document` that ended without a new summary
  // (failed, cancelled): a record that still holds a summary (a rewrite)
  // stays complete with it and `message`, which its page shows above the
  // summary; any other is failed with `message`. Returns whether the summary
  // was kept. The caller saves.
  static bool endWithoutNewSummary(LibraryDocument& document, const std::string& message);

  // --- Quitting -------------------------------------------------------------------
  // Stops all work under way for the end of the program, so that nothing
  // done so far is lost and the next start takes up the rest: every
  // processing task lets go of its record and stops at its next cancellation
  // point, and its record is marked interrupted as the next start would find
  // it (resuming picks up the cached chunk results); every model preparation
  // stops, keeping the partial download for the next one to resume; every
  // chat answer stops (its text so far is kept when its end reaches the
  // controller). Saves `context`. Workers may still be running when it
  // returns; their results are dropped. Idempotent.
  void stopAllWork(LibraryStore* context);
  bool isStopping() const { return stopping_.stop_requested(); }

  // --- Model preparation ------------------------------------------------------------
  // Called on the main thread when a preparation ends: null on success, else
  // the preparation's error, unchanged (Cancelled included).
  using PreparationDone = std::function<void(std::exception_ptr error)>;

  // Downloads (when needed) and loads the tier's model on a worker thread
  // through the text generator, showing its progress in modelDownload, which
  // is cleared again before `done` runs. `done` is called on the main thread,
  // even when this state was destroyed meanwhile. `stop` cancels the
  // preparation (the views pass none: theirs stops only with stopAllWork(),
  // as every processing task's own stop does).
  void prepareModel(const ModelTier& tier, PreparationDone done, std::stop_token stop = {});
  // Says that the chosen tier or the models on disk changed (a window chose or
  // deleted one): reads the models on disk again (as refreshDownloadedModels)
  // and emits modelsChanged so that every view showing them re-reads.
  void noteModelsChanged();
  // The ids of the catalogue tiers whose models are on disk (the built-in
  // one counts), as last read: at construction, after each preparation, and
  // whenever the model store reports a change to its folder (a download of
  // the local runner ending, whoever asked for it, or a deletion).
  const std::set<std::string>& downloadedTierIDs() const { return downloadedTierIDs_; }
  // Reads which models are on disk; when that changed, emits
  // downloadedModelsChanged and then modelsChanged.
  void refreshDownloadedModels();
  // Applies one download report (main thread; normally reached only through
  // prepareModel's progress callback). Ignored without a preparation, while
  // loading, or without a known size (total below 2); a fraction of 1 or more
  // moves to loading. Non-finite or negative fractions are ignored.
  void updateDownloadProgress(double fraction, std::int64_t totalUnitCount);
  // modelDownload's status text; empty while no preparation runs.
  std::string statusText() const;

 signals:
  void progressByDocumentChanged(const sorvan::UUID& documentID);
  void ocrProgressByDocumentChanged(const sorvan::UUID& documentID);
  void modelDownloadChanged();
  // The chosen tier or the models on disk changed.
  void modelsChanged();
  // A model's files appeared or went (downloadedTierIDs changed).
  void downloadedModelsChanged();
  void tasksChanged(const sorvan::UUID& documentID);
  void processingChainChanged();

 private:
  friend class ProcessingTask;

  // Map entries, written by processing tasks (always notify).
  void setProgress(const UUID& documentID, const SummarizationProgress& progress);
  void setOCRProgress(const UUID& documentID, OCRPageProgress progress);
  void removeProgressEntries(const UUID& documentID);
  // Removes the task's entry (only when it is this task) and both progress entries.
  void clearEntries(const UUID& documentID, const ProcessingTask* task);
  void setModelDownload(std::optional<ModelDownloadProgress> value);
  void setProcessingChain(std::shared_ptr<ProcessingTask> task);
  // Runs the generator's preparation on a worker thread; progress reaches
  // `state` while it exists; `done` runs on the main thread either way.
  static void runPreparation(std::shared_ptr<TextGenerator> generator, const ModelTier& tier,
                             threads::MainThreadHandle<AppState> state, PreparationDone done,
                             std::stop_token stop);
  static std::set<std::string> readDownloadedTierIDs(const ModelStore& store);
  // Reads the models on disk into downloadedTierIDs; emits
  // downloadedModelsChanged and returns true when they changed.
  bool takeDownloadedTierIDs();

  ModelStore store_;
  std::shared_ptr<FileChunkResultCache> chunkCache_;
  std::shared_ptr<MLXSummarizer> localSummarizer_;
  std::shared_ptr<TextGenerator> summarizer_;
  DocumentReadFunction readDocument_;
  std::shared_ptr<const Clock> clock_;

  std::map<UUID, SummarizationProgress> progressByDocument_;
  std::map<UUID, OCRPageProgress> ocrProgressByDocument_;
  std::optional<ModelDownloadProgress> modelDownload_;
  std::string preparingTierID_;
  std::map<UUID, std::shared_ptr<ProcessingTask>> tasks_;
  std::map<UUID, std::shared_ptr<ChatController>> chatControllers_;
  std::vector<UUID> chatControllerOrder_;
  // Controllers dropped from the cache, while someone still holds them.
  std::map<UUID, std::weak_ptr<ChatController>> evictedChatControllers_;
  std::shared_ptr<const LibrarySearchIndex> searchIndex_;
  std::shared_ptr<ProcessingTask> processingChain_;
  std::vector<DownloadRateSample> downloadRateSamples_;
  std::set<std::string> downloadedTierIDs_;
  // Requested by stopAllWork(); stops the preparations started without a stop of their own.
  std::stop_source stopping_;
};

}  // namespace sorvan
