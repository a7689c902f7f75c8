// The model-hub client: fetches files of a model repository from the Hugging
// Face Hub HTTP interface into a local cache in the hub's layout:
//
//   <cache>/models--<owner>--<name>/
//     blobs/<etag>                  file contents, named by their hash
//     blobs/<etag>.incomplete       a file still being written (resumed later)
//     snapshots/<commit>/<path>     relative symbolic links to ../../blobs/<etag>
//     snapshots/<commit>.incomplete present until every file of the snapshot is in place
//     refs/<revision>               the commit of a revision
//
// What is stored is what could be checked: no file is written past its size
// (the listing's, else the answer's), every 206 answer must carry the
// Content-Range asked for, and every file is verified against a hash (the
// listing's sha256 or git blob id, else the hub's X-Linked-Etag / ETag), or
// against its size alone when neither gives one. Inside the repository folder
// no symbolic link is followed but the snapshot links the client makes itself.
//
// The access token goes over HTTPS only, or in the clear to this machine
// itself (127.0.0.0/8, ::1, or localhost when it leads there), never through a
// proxy, and never to a redirect's other host.
//
// This is the only network traffic of the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace sorvan::hub {

// A failure of the hub client; the sentence never contains the access token.
class HubError : public UserFacingError {
 public:
  using UserFacingError::UserFacingError;
};

// "owner/name": a non-empty part before and after the first "/".
struct RepoID {
  std::string owner;
  std::string name;

  static std::optional<RepoID> parse(std::string_view text);
  std::string text() const { return owner + "/" + name; }
  // The repository's folder name in the cache: "models--owner--name".
  std::string folderName() const { return "models--" + owner + "--" + name; }
};

// Where the hub is and who the user is, read from the environment: the
// endpoint from HF_ENDPOINT (default https://huggingface.co) and the token
// from the first non-empty of HF_TOKEN, HUGGING_FACE_HUB_TOKEN, the file
// $HF_TOKEN_PATH, $HF_HOME/token, ~/.cache/huggingface/token and
// ~/.huggingface/token.
struct HubConfig {
  std::string endpoint;
  std::optional<std::string> token;

  static HubConfig fromEnvironment();
};

// The one HTTP session of the process. Thread-safe. Knows the bytes received
// so far by each of its running transfers; a resumed file's count includes
// the bytes it already had on disk, so it never goes back on a resume.
class HttpSession {
 public:
  // A running transfer's received-byte counter, registered while it runs.
  class Transfer {
   public:
    explicit Transfer(HttpSession& session);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    void setBytesReceived(std::int64_t bytes) { received_ = bytes; }

   private:
    friend class HttpSession;
    HttpSession& session_;
    std::atomic<std::int64_t> received_{0};
  };

  // The process-wide session, made on first use.
  static std::shared_ptr<HttpSession> shared();

  // Bytes received by each running transfer (in no particular order).
  std::vector<std::int64_t> runningTransferBytes() const;

 private:
  mutable std::mutex mutex_;
  std::set<Transfer*> running_;
};

// Thread-safe: one client may serve several downloads at once.
class HubClient {
 public:
  // Called with bytes of finished (or already present) files and the total
  // expected; may be called from any thread.
  using ProgressCallback = std::function<void(std::int64_t completed, std::int64_t total)>;

  HubClient(std::shared_ptr<HttpSession> session, std::filesystem::path cacheDirectory,
            HubConfig config = HubConfig::fromEnvironment());

  // Downloads the files of `revision` whose names match one of `patterns`
  // (shell globs; "*" also matches "/") with at most `maxConcurrentFiles`
  // transfers at once, and returns the snapshot folder. When the hub cannot be
  // reached and a complete snapshot of the revision is on disk, returns that.
  // Throws HubError on any failure (a damaged file, a link in the cache, a
  // token with control characters, an answer of the hub) and Cancelled when
  // `stop` is requested; partial files are kept and resumed by the next call.
  virtual ~HubClient() = default;

  virtual std::filesystem::path downloadSnapshot(const RepoID& repo, const std::string& revision,
                                         const std::vector<std::string>& patterns, int maxConcurrentFiles,
                                         const ProgressCallback& progress, std::stop_token stop = {}) const;

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
  const std::shared_ptr<HttpSession>& session() const { return session_; }

 private:
  std::shared_ptr<HttpSession> session_;
  std::filesystem::path cacheDirectory_;
  HubConfig config_;
};

// True when `name` is a safe relative path: not empty, no NUL or backslash,
// not absolute, and no empty, "." or ".." component.
bool isSafeRelativePath(std::string_view name);

}  // namespace sorvan::hub
