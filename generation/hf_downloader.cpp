#include "generation/hf_downloader.h"

#include <condition_variable>
#include <thread>

namespace sorvan {

namespace {

// Samples the banked counts and the session's running transfers every 0.2 s
// until stopped; reports only once a total above 1 is known, and never the
// total itself. Stopping cuts the sleep short; one last reading follows.
void monitorProgress(std::stop_token stop, const BankedByteCounts& counts, const hub::HttpSession& session,
                     const HFDownloader::ProgressCallback& progress) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, HFDownloader::kMonitorInterval, [] { return false; });
    }
    auto [completed, total] = counts.read();
    if (total <= 1) continue;
    std::int64_t inFlight = 0;
    for (std::int64_t bytes : session.runningTransferBytes()) inFlight += std::max<std::int64_t>(0, bytes);
    if (progress) progress(Progress{total, std::min(total - 1, completed + inFlight)});
  }
}

}  // namespace

std::filesystem::path HFDownloader::fetchFiles(const std::string& repositoryID,
                                               const std::optional<std::string>& revision,
                                               const std::vector<std::string>& patterns, bool,
                                               const ProgressCallback& progress, std::stop_token stop) const {
  auto repo = hub::RepoID::parse(repositoryID);
  if (!repo) throw HFDownloaderError::invalidRepositoryID(repositoryID);
  auto counts = std::make_shared<BankedByteCounts>();
  // The monitor is stopped and joined on every way out.
  std::jthread monitor(monitorProgress, std::cref(*counts), std::cref(*session_), std::cref(progress));
  std::filesystem::path folder = client_->downloadSnapshot(
      *repo, revision.value_or("main"), patterns, kMaxConcurrentFiles,
      [counts](std::int64_t completed, std::int64_t total) { counts->store(completed, total); }, stop);
  // The monitor makes one more reading when stopped; stop and join it first,
  // so that the completion report is the last one the caller sees.
  monitor.request_stop();
  monitor.join();
  if (progress) progress(Progress{1, 1});
  return folder;
}

}  // namespace sorvan
