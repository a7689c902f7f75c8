// A small Hugging Face Hub on 127.0.0.1 for tests: the model API, resolve URLs
// with range requests and the hub's ETag / X-Linked-Etag headers, a redirect to
// a second server, access control, a dropped connection, a counter of
// simultaneous transfers, and the faults of a hostile hub (endless bodies,
// wrong ranges, bytes that differ from the listed hash). It also serves as a
// recording plain-HTTP proxy: every request it sees is counted.
#pragma once

#include <atomic>
#include <cstdint>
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
    bool listHashes = true;       // false: the listing gives the size only (no blobId, no lfs block)
    bool hashHeaders = true;      // the hub's ETag (git blob id) or X-Linked-Etag (sha256) headers
    std::string served;           // when set, the bytes sent instead of `contents` (the hashes stay those of `contents`)
    bool endless = false;         // the body goes on far past the listed size (up to kEndlessBytes)
    bool wrongRanges = false;     // a range request gets a 206 that starts at byte 0, with the asked-for length
    bool missing = false;         // listed, but its resolve URL answers 404
    std::int64_t listedSize = -1; // overrides the listed size
  };

  static constexpr std::int64_t kEndlessBytes = 64 << 20;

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
  // Pads the file list with this many bytes of an unknown field.
  void setListingPadding(std::size_t bytes) { listingPadding_ = bytes; }

  std::string endpoint() const;
  const std::string& commit() const { return commit_; }
  int maxConcurrentTransfers() const { return maxConcurrent_; }
  int fileRequests() const { return fileRequests_; }
  // Authorization headers seen by the second (redirect target) server.
  int authorizationHeadersOnRedirectHost() const { return authOnSecondHost_; }
  std::vector<std::string> rangeHeaders() const;
  // Requests seen by the main server (as a hub or as a proxy), and those of
  // them that carried an Authorization header.
  int requests() const { return requests_; }
  int requestsWithAuthorization() const { return requestsWithAuthorization_; }
  // Body bytes sent so far.
  std::int64_t bytesSent() const { return bytesSent_; }
  void stop();

 private:
  void serveFile(const File& file, const std::string& range, void* response);
  void serveEndless(const File& file, void* response);
  void serveWrongRange(const File& file, const std::string& range, void* response);

  std::unique_ptr<httplib::Server> main_, second_;
  std::thread mainThread_, secondThread_;
  int mainPort_ = 0, secondPort_ = 0;
  std::string commit_ = "0123456789abcdef0123456789abcdef01234567";
  std::string repository_ = "owner/model";
  std::string requiredToken_;
  int throttleMs_ = 0;
  std::size_t listingPadding_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::string, int> dropped_;
  std::vector<std::string> ranges_;
  std::atomic<bool> refusing_{false}, refuseAfterDrop_{false};
  std::atomic<int> concurrent_{0}, maxConcurrent_{0}, fileRequests_{0}, authOnSecondHost_{0};
  std::atomic<int> requests_{0}, requestsWithAuthorization_{0};
  std::atomic<std::int64_t> bytesSent_{0};
};

// Hex digests for listing files.
std::string sha256HexOf(const std::string& bytes);
std::string gitBlobIdOf(const std::string& bytes);

}  // namespace sorvan::testing
