// The downloader handed to the model runtime: fetches a repository's model
// files through the model-hub client and reports byte progress, combining the
// client's reports with the bytes of running transfers sampled every 0.2 s.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/errors.h"
#include "generation/progress.h"
#include "runtime/hub/hub_client.h"

namespace sorvan {

// The repository identifier is not of the form "namespace/name".
class HFDownloaderError : public UserFacingError {
 public:
  static HFDownloaderError invalidRepositoryID(const std::string& id) {
    return HFDownloaderError("Invalid Hugging Face repository ID: '" + id + "'. Expected format 'namespace/name'.",
                             id);
  }
  const std::string& repositoryID() const { return id_; }

 private:
  HFDownloaderError(const std::string& sentence, std::string id) : UserFacingError(sentence), id_(std::move(id)) {}
  std::string id_;
};

// The client's latest (completed, total) report, shared by the client's
// callback and the progress monitor. Thread-safe.
class BankedByteCounts {
 public:
  void store(std::int64_t completed, std::int64_t total) {
    std::lock_guard lock(lock_);
    completed_ = completed;
    total_ = total;
  }
  std::pair<std::int64_t, std::int64_t> read() const {
    std::lock_guard lock(lock_);
    return {completed_, total_};
  }

 private:
  mutable std::mutex lock_;
  std::int64_t completed_ = 0;
  std::int64_t total_ = 0;
};

// A plain value, made fresh for every load. fetchFiles may be called from any
// thread; the progress callback must be thread-safe.
class HFDownloader {
 public:
  using ProgressCallback = std::function<void(const Progress&)>;

  HFDownloader(std::shared_ptr<const hub::HubClient> client, std::shared_ptr<hub::HttpSession> session)
      : client_(std::move(client)), session_(std::move(session)) {}

  // Downloads the files matching `patterns` of `revision` ("main" when absent)
  // and returns the snapshot folder. Throws HFDownloaderError for a malformed
  // identifier (before any progress), or the client's error unchanged; the
  // client alone reacts to `stop`. The last report of a success is 1 of 1.
  std::filesystem::path fetchFiles(const std::string& repositoryID, const std::optional<std::string>& revision,
                                   const std::vector<std::string>& patterns, bool ignored,
                                   const ProgressCallback& progress, std::stop_token stop = {}) const;

  // How often the monitor samples the running transfers.
  static constexpr std::chrono::milliseconds kMonitorInterval{200};
  static constexpr int kMaxConcurrentFiles = 8;

 private:
  std::shared_ptr<const hub::HubClient> client_;
  std::shared_ptr<hub::HttpSession> session_;
};

}  // namespace sorvan
