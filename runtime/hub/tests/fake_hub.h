// A small Hugging Face Hub on 127.0.0.1 for tests: the model API, resolve URLs
// with range requests, a redirect to a second server, access control, a
// dropped connection and a counter of simultaneous transfers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace sorvan::testing {

class FakeHub {
 public:
  struct File {
    std::string path;
    std::string contents;
    bool large = false;           // listed with an lfs block (sha256) and served through the redirect host
    std::string listedSha256;     // overrides the listed checksum (to fake corruption)
    int dropAfterBytes = -1;      // the first transfer closes the connection after this many bytes
  };

  FakeHub();
  ~FakeHub();

  void addFile(File file);
  void setCommit(std::string commit) { commit_ = std::move(commit); }
  // While refusing, the hub answers every request with 503, as a stopped one
  // behind a proxy would. With `afterFirstDrop` it starts refusing by itself
  // when a transfer is dropped (dropAfterBytes).
  void setRefusing(bool refusing) { refusing_ = refusing; }
  void refuseAfterFirstDrop() { refuseAfterDrop_ = true; }
  bool refusing() const { return refusing_; }
  // The one repository served; "owner/model" unless set.
  void setRepository(std::string id) { repository_ = std::move(id); }
  void setRequiredToken(std::string token) { requiredToken_ = std::move(token); }
  // Slows every body down so that transfers overlap.
  void setThrottleMilliseconds(int ms) { throttleMs_ = ms; }

  std::string endpoint() const;
  const std::string& commit() const { return commit_; }
  int maxConcurrentTransfers() const { return maxConcurrent_; }
  int fileRequests() const { return fileRequests_; }
  // Authorization headers seen by the second (redirect target) server.
  int authorizationHeadersOnRedirectHost() const { return authOnSecondHost_; }
  std::vector<std::string> rangeHeaders() const;
  void stop();

 private:
  void serveFile(const File& file, const std::string& range, void* response);

  std::unique_ptr<httplib::Server> main_, second_;
  std::thread mainThread_, secondThread_;
  int mainPort_ = 0, secondPort_ = 0;
  std::string commit_ = "0123456789abcdef0123456789abcdef01234567";
  std::string repository_ = "owner/model";
  std::string requiredToken_;
  int throttleMs_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, int> dropped_;
  std::vector<std::string> ranges_;
  std::atomic<bool> refusing_{false}, refuseAfterDrop_{false};
  std::atomic<int> concurrent_{0}, maxConcurrent_{0}, fileRequests_{0}, authOnSecondHost_{0};
};

// Hex digests for listing files.
std::string sha256HexOf(const std::string& bytes);
std::string gitBlobIdOf(const std::string& bytes);

}  // namespace sorvan::testing
