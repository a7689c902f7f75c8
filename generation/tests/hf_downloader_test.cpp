/*
 * Checks how HFDownloader validates repository names, fills in a revision, reports progress and
 * handles a failing download, all without a network. The scripted client and the downloader are
 * built on the same HttpSession: the client opens a transfer on it and raises the byte count, and
 * the downloader's monitor turns that count into reports. The tests collect the reports in a
 * locked list and compare them after fetchFiles has returned or thrown.
 */
#include "generation/hf_downloader.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;

// A client that reports a total, keeps a transfer "running" for a while and
// then succeeds or fails.
class ScriptedClient : public hub::HubClient {
 public:
  // The base class takes its copy of the pointer before session_ moves it away, because bases are
  // initialised before members.
  ScriptedClient(std::shared_ptr<hub::HttpSession> session, bool fail, std::int64_t total)
      : HubClient(session, "/nonexistent", hub::HubConfig{"http://127.0.0.1:1", std::nullopt}),
        session_(std::move(session)), fail_(fail), total_(total) {}

  fs::path downloadSnapshot(const hub::RepoID& repo, const std::string& revision, const std::vector<std::string>&,
                            int maxConcurrentFiles, const ProgressCallback& progress, std::stop_token) const override {
    requestedRevision = revision;
    requestedMax = maxConcurrentFiles;
    progress(0, total_);
    {
      // The inner block ends the transfer before the outcome is decided. Seven rounds of 100 ms
      // keep it open for about 700 ms, which gives the monitor time to report more than once.
      hub::HttpSession::Transfer transfer(*session_);
      for (int i = 1; i <= 7; ++i) {
        transfer.setBytesReceived(i * total_);  // far more than the total: reports must still stop short
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (fail_) throw hub::HubError("The hub is down.");
    progress(total_, total_);
    return "/models/" + repo.folderName();
  }

  mutable std::string requestedRevision;
  mutable int requestedMax = 0;

 private:
  std::shared_ptr<hub::HttpSession> session_;
  bool fail_;
  std::int64_t total_;
};

struct Reports {
  std::mutex mutex;
  std::vector<Progress> list;
  void add(const Progress& p) {
    std::lock_guard lock(mutex);
    list.push_back(p);
  }
};

TEST(HFDownloaderTest, RejectsMalformedIdentifiersBeforeAnyProgress) {
  auto session = std::make_shared<hub::HttpSession>();
  HFDownloader downloader(std::make_shared<ScriptedClient>(session, false, 100), session);
  Reports reports;
  // In order: no slash, nothing at all, an empty namespace, an empty name.
  for (const std::string id : {"gemma-4-e2b-it-4bit", "", "/x", "x/"}) {
    try {
      downloader.fetchFiles(id, std::nullopt, {"*.json"}, false, [&](const Progress& p) { reports.add(p); });
      FAIL() << id;
    } catch (const HFDownloaderError& e) {
      EXPECT_EQ(e.repositoryID(), id);
      EXPECT_EQ(std::string(e.what()),
                "Invalid Hugging Face repository ID: '" + id + "'. Expected format 'namespace/name'.");
    }
  }
  EXPECT_TRUE(reports.list.empty());
}

TEST(HFDownloaderTest, ReportsStayBelowTheTotalAndEndWithOneOfOne) {
  auto session = std::make_shared<hub::HttpSession>();
  auto client = std::make_shared<ScriptedClient>(session, false, 1000);
  HFDownloader downloader(client, session);
  Reports reports;
  fs::path folder = downloader.fetchFiles("owner/model", std::nullopt, {"*.json"}, true,
                                          [&](const Progress& p) { reports.add(p); });
  EXPECT_EQ(folder, "/models/models--owner--model");
  EXPECT_EQ(client->requestedRevision, "main");
  EXPECT_EQ(client->requestedMax, 8);
  std::lock_guard lock(reports.mutex);
  auto done = std::find(reports.list.begin(), reports.list.end(), Progress{1, 1});
  ASSERT_NE(done, reports.list.end());
  ASSERT_GE(done - reports.list.begin(), 2) << "the monitor reported while the transfer ran";
  // The client's own calls, 0 of 1000 and 1000 of 1000, must not appear here: each report before
  // the last is capped at 1000 - 1 = 999.
  for (auto it = reports.list.begin(); it != done; ++it) {
    EXPECT_EQ(it->totalUnitCount, 1000);
    EXPECT_EQ(it->completedUnitCount, 999);
  }
  // The completion report is the last one.
  EXPECT_EQ(reports.list.end() - done, 1);
}

TEST(HFDownloaderTest, MonitorIsSilentUntilATotalAboveOneIsKnown) {
  auto session = std::make_shared<hub::HttpSession>();
  HFDownloader downloader(std::make_shared<ScriptedClient>(session, false, 1), session);
  Reports reports;
  downloader.fetchFiles("owner/model", std::string("v2"), {}, false, [&](const Progress& p) { reports.add(p); });
  // With a total of 1 the cap would leave 0 of 1, so nothing but the closing report is expected.
  EXPECT_EQ(reports.list, (std::vector<Progress>{{1, 1}}));
}

TEST(HFDownloaderTest, FailureMakesNoFinalReportAndStopsTheMonitor) {
  auto session = std::make_shared<hub::HttpSession>();
  HFDownloader downloader(std::make_shared<ScriptedClient>(session, true, 1000), session);
  Reports reports;
  EXPECT_THROW(
      downloader.fetchFiles("owner/model", std::nullopt, {}, false, [&](const Progress& p) { reports.add(p); }),
      hub::HubError);
  std::size_t count;
  {
    // The lock is released before the sleep. Held across it, a late report would be blocked and
    // the count would look unchanged.
    std::lock_guard lock(reports.mutex);
    count = reports.list.size();
    for (const auto& p : reports.list) EXPECT_NE(p, (Progress{1, 1}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.list.size(), count);
}

}  // namespace
}  // namespace sorvan
