#include "runtime/hub/hub_client.h"

#include <curl/curl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"

namespace sorvan::hub {

namespace fs = std::filesystem;

namespace {

constexpr int kAttemptsPerFile = 3;

// --- Names ----------------------------------------------------------------------

bool isHashLike(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// Revisions name a branch, a tag or a commit: letters, digits and ". _ -", no "..".
bool isSafeRevision(std::string_view s) {
  if (s.empty() || s.size() > 256 || s.find("..") != std::string_view::npos || s[0] == '.') return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string percentEncodeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percentEncodePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out += percentEncodeSegment(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> readTokenFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return text::trimmedOrNil(ss.str());
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// --- Hashes ------------------------------------------------------------------------

// Hex digest of a file, optionally preceded by a header (for git blob ids).
std::optional<std::string> fileDigest(const fs::path& file, const EVP_MD* md, const std::string& header) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  EVP_DigestUpdate(ctx.get(), header.data(), header.size());
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// --- Repository listing -------------------------------------------------------------

struct RemoteFile {
  std::string path;
  std::optional<std::int64_t> size;
  std::string etag;        // blob name in the cache
  std::string sha256;      // of the contents, for large files
  std::string gitBlobId;   // git object id, for small files
};

struct Listing {
  std::string commit;
  std::vector<RemoteFile> files;
};

std::string lowerHex(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Listing parseListing(const std::string& body, const RepoID& repo) {
  const std::string damaged = "The Hugging Face Hub sent an unreadable file list for " + repo.text() + ".";
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) throw HubError(damaged);
  std::string_view sha;
  if (root["sha"].get(sha) != simdjson::SUCCESS || !isHashLike(sha)) throw HubError(damaged);
  Listing listing;
  listing.commit = std::string(sha);
  simdjson::dom::array siblings;
  if (root["siblings"].get(siblings) != simdjson::SUCCESS) throw HubError(damaged);
  for (simdjson::dom::element sibling : siblings) {
    std::string_view name;
    if (sibling["rfilename"].get(name) != simdjson::SUCCESS) throw HubError(damaged);
    if (!isSafeRelativePath(name)) {
      throw HubError("The Hugging Face Hub named a file that cannot be stored safely in " + repo.text() + ".");
    }
    RemoteFile file;
    file.path = std::string(name);
    int64_t size = 0;
    if (sibling["size"].get(size) == simdjson::SUCCESS && size >= 0) file.size = size;
    std::string_view blobId, lfsSha;
    if (sibling["blobId"].get(blobId) == simdjson::SUCCESS && isHashLike(blobId)) file.gitBlobId = lowerHex(std::string(blobId));
    simdjson::dom::element lfs;
    if (sibling["lfs"].get(lfs) == simdjson::SUCCESS && lfs.is_object()) {
      if ((lfs["sha256"].get(lfsSha) == simdjson::SUCCESS || lfs["oid"].get(lfsSha) == simdjson::SUCCESS) &&
          isHashLike(lfsSha)) {
        file.sha256 = lowerHex(std::string(lfsSha));
      }
      int64_t lfsSize = 0;
      if (lfs["size"].get(lfsSize) == simdjson::SUCCESS && lfsSize >= 0) file.size = lfsSize;
    }
    file.etag = !file.sha256.empty() ? file.sha256 : !file.gitBlobId.empty() ? file.gitBlobId
                                                                              : text::sha256Hex(listing.commit + "/" + file.path);
    listing.files.push_back(std::move(file));
  }
  return listing;
}

bool matchesAny(const std::string& name, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// --- curl --------------------------------------------------------------------------------

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal global; }

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Endpoint {
  std::string scheme, host;
  long port = 0;
};

std::optional<Endpoint> parseEndpoint(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Endpoint e;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) e.scheme = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) e.host = part;
  curl_free(part);
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) e.port = std::atol(part);
  curl_free(part);
  return e;
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// Common options: protocols limited to HTTP(S), certificate checks on,
// redirects followed (curl drops the Authorization header on a redirect to
// another host or port), and a stall detector.
void configure(CURL* easy, const std::string& url, curl_slist* headers, char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Sorvan/0.1");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  errorBuffer[0] = '\0';
}

bool isConnectionFailure(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_OPERATION_TIMEDOUT || code == CURLE_SSL_CONNECT_ERROR || code == CURLE_GOT_NOTHING ||
         code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
}

bool isRetryable(CURLcode code) { return isConnectionFailure(code) || code == CURLE_PARTIAL_FILE; }

const char* const kHubUnavailable =
    "The Hugging Face Hub is not available right now. Try again in a few minutes; the download continues where it "
    "stopped.";
const char* const kCheckConnection = " Check the network connection and try again.";

std::string statusSentence(long status, const RepoID& repo, bool hasToken) {
  if (status == 401 || status == 403) {
    return hasToken ? "The Hugging Face Hub refused access to " + repo.text() + " with the access token found."
                    : "The Hugging Face Hub requires an access token for " + repo.text() +
                          ": set HF_TOKEN or sign in with the Hugging Face tools.";
  }
  if (status == 404) return "The model repository " + repo.text() + " was not found on the Hugging Face Hub.";
  // A busy or stopped hub (or a proxy in front of it) is a passing state: the
  // files already fetched stay, and a later try continues from them.
  if (status == 429 || status >= 500) return kHubUnavailable;
  return "The Hugging Face Hub refused to send the files of " + repo.text() + ".";
}

// --- One file transfer ----------------------------------------------------------------------

struct Job {
  const RemoteFile* file = nullptr;
  fs::path partial;
  std::FILE* out = nullptr;
  std::int64_t offset = 0;   // bytes already in the partial file when the transfer started
  bool bodyStarted = false;
  bool writeFailed = false;
  int attempts = 0;
  Easy easy;
  Slist headers;
  std::unique_ptr<HttpSession::Transfer> transfer;
  std::stop_token stop;
  char error[CURL_ERROR_SIZE] = {};

  ~Job() {
    if (out) std::fclose(out);
  }
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* job = static_cast<Job*>(userdata);
  const size_t bytes = size * count;
  if (!job->bodyStarted) {
    job->bodyStarted = true;
    long status = 0;
    curl_easy_getinfo(job->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // A server that ignores the range request sends the whole file again.
    const bool append = status == 206 && job->offset > 0;
    job->out = std::fopen(job->partial.c_str(), append ? "ab" : "wb");
    if (!append) job->offset = 0;
    if (!job->out) {
      job->writeFailed = true;
      return 0;
    }
  }
  if (std::fwrite(data, 1, bytes, job->out) != bytes) {
    job->writeFailed = true;
    return 0;
  }
  return bytes;
}

int transferProgress(void* userdata, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* job = static_cast<Job*>(userdata);
  // The bytes of the file so far: a resumed transfer's partial file counts
  // (the offset drops to 0 when the server sends the whole file again).
  job->transfer->setBytesReceived(job->offset + static_cast<std::int64_t>(now));
  return job->stop.stop_requested() ? 1 : 0;
}

}  // namespace

// --- Public helpers -----------------------------------------------------------------------------

bool isSafeRelativePath(std::string_view name) {
  if (name.empty() || name.size() > 1024 || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    auto piece = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<RepoID> RepoID::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= text.size()) return std::nullopt;
  RepoID id{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
  // Both parts become folder names and URL segments.
  if (!isSafeRevision(id.owner) || !isSafeRevision(id.name)) return std::nullopt;
  return id;
}

HubConfig HubConfig::fromEnvironment() {
  HubConfig config;
  config.endpoint = envValue("HF_ENDPOINT").value_or("https://huggingface.co");
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  if (auto t = envValue("HF_TOKEN")) {
    config.token = text::trimmedOrNil(*t);
  } else if (auto t2 = envValue("HUGGING_FACE_HUB_TOKEN")) {
    config.token = text::trimmedOrNil(*t2);
  }
  if (!config.token) {
    std::vector<fs::path> files;
    if (auto p = envValue("HF_TOKEN_PATH")) files.emplace_back(*p);
    if (auto p = envValue("HF_HOME")) files.push_back(fs::path(*p) / "token");
    if (auto home = envValue("HOME")) {
      files.push_back(fs::path(*home) / ".cache/huggingface/token");
      files.push_back(fs::path(*home) / ".huggingface/token");
    }
    for (const auto& f : files) {
      if ((config.token = readTokenFile(f))) break;
    }
  }
  return config;
}

HttpSession::Transfer::Transfer(HttpSession& session) : session_(session) {
  std::lock_guard lock(session_.mutex_);
  session_.running_.insert(this);
}

HttpSession::Transfer::~Transfer() {
  std::lock_guard lock(session_.mutex_);
  session_.running_.erase(this);
}

std::shared_ptr<HttpSession> HttpSession::shared() {
  static std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
  return session;
}

std::vector<std::int64_t> HttpSession::runningTransferBytes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> bytes;
  for (const Transfer* t : running_) bytes.push_back(t->received_.load());
  return bytes;
}

// --- The client ------------------------------------------------------------------------------------

HubClient::HubClient(std::shared_ptr<HttpSession> session, fs::path cacheDirectory, HubConfig config)
    : session_(std::move(session)), cacheDirectory_(std::move(cacheDirectory)), config_(std::move(config)) {
  ensureCurl();
}

namespace {

class SnapshotDownload {
 public:
  SnapshotDownload(const HubConfig& config, HttpSession& session, const fs::path& cache, const RepoID& repo,
                   std::string revision, std::stop_token stop)
      : config_(config), session_(session), repo_(repo), revision_(std::move(revision)), stop_(stop),
        repoDir_(cache / repo.folderName()) {
    auto endpoint = parseEndpoint(config_.endpoint);
    if (!endpoint || (endpoint->scheme != "https" && endpoint->scheme != "http")) {
      throw HubError("The Hugging Face Hub address in HF_ENDPOINT is not a valid web address.");
    }
    // The token travels only over HTTPS, or in the clear to this machine itself.
    sendToken_ = config_.token && (endpoint->scheme == "https" || isLoopback(endpoint->host));
  }

  fs::path run(const std::vector<std::string>& patterns, int maxConcurrent, const HubClient::ProgressCallback& cb) {
    std::optional<Listing> listing;
    try {
      listing = fetchListing();
    } catch (const OfflineError&) {
      if (auto local = completeLocalSnapshot()) return *local;
      throw HubError("The Hugging Face Hub could not be reached to download " + repo_.text() + "." + kCheckConnection);
    }
    commit_ = listing->commit;
    std::vector<const RemoteFile*> wanted;
    for (const auto& f : listing->files) {
      if (matchesAny(f.path, patterns)) wanted.push_back(&f);
    }
    const fs::path snapshot = repoDir_ / "snapshots" / listing->commit;
    const fs::path marker = repoDir_ / "snapshots" / (listing->commit + ".incomplete");
    std::error_code ec;
    fs::create_directories(repoDir_ / "blobs", ec);
    fs::create_directories(snapshot, ec);
    if (ec) throw HubError("The model folder " + repoDir_.string() + " could not be created.");
    if (!fs::exists(marker) && !snapshotComplete(snapshot, wanted)) touch(marker);

    downloadAll(wanted, maxConcurrent, cb);
    for (const RemoteFile* f : wanted) link(snapshot, *f);
    writeRef(listing->commit);
    fs::remove(marker, ec);
    return snapshot;
  }

 private:
  struct OfflineError {};

  std::vector<std::string> authHeaders(bool withToken) const {
    std::vector<std::string> h;
    if (withToken && sendToken_) h.push_back("Authorization: Bearer " + *config_.token);
    return h;
  }

  static Slist makeHeaders(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
    return Slist(list);
  }

  Listing fetchListing() {
    const std::string url = config_.endpoint + "/api/models/" + percentEncodeSegment(repo_.owner) + "/" +
                            percentEncodeSegment(repo_.name) + "/revision/" + percentEncodeSegment(revision_) +
                            "?blobs=true";
    Easy easy(curl_easy_init());
    if (!easy) throw HubError("The download could not be started.");
    Slist headers = makeHeaders(authHeaders(true));
    char error[CURL_ERROR_SIZE];
    configure(easy.get(), url, headers.get(), error);
    std::string body;
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
      auto* b = static_cast<std::string*>(u);
      if (b->size() + s * n > (64u << 20)) return 0;  // a file list is small; refuse absurd answers
      b->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    struct StopCheck {
      std::stop_token stop;
    } check{stop_};
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &check);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION,
                     +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                       return static_cast<StopCheck*>(u)->stop.stop_requested() ? 1 : 0;
                     });
    CURLcode code = curl_easy_perform(easy.get());
    if (code == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) throw Cancelled();
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) throw HubError(statusSentence(status, repo_, sendToken_));
    if (isConnectionFailure(code)) throw OfflineError{};
    if (code != CURLE_OK) {
      throw HubError("The file list of " + repo_.text() + " could not be fetched." + kCheckConnection);
    }
    return parseListing(body, repo_);
  }

  std::optional<fs::path> completeLocalSnapshot() const {
    std::ifstream in(repoDir_ / "refs" / revision_);
    std::string commit;
    if (!in || !std::getline(in, commit) || !isHashLike(commit)) return std::nullopt;
    fs::path snapshot = repoDir_ / "snapshots" / commit;
    std::error_code ec;
    if (!fs::is_directory(snapshot, ec) || fs::exists(repoDir_ / "snapshots" / (commit + ".incomplete"), ec)) {
      return std::nullopt;
    }
    return snapshot;
  }

  bool snapshotComplete(const fs::path& snapshot, const std::vector<const RemoteFile*>& wanted) const {
    std::error_code ec;
    for (const RemoteFile* f : wanted) {
      if (!fs::exists(snapshot / f->path, ec)) return false;
    }
    return true;
  }

  static void touch(const fs::path& file) { std::ofstream(file, std::ios::binary); }

  fs::path blobPath(const RemoteFile& f) const { return repoDir_ / "blobs" / f.etag; }

  bool blobPresent(const RemoteFile& f) const {
    std::error_code ec;
    auto size = fs::file_size(blobPath(f), ec);
    return !ec && (!f.size || static_cast<std::int64_t>(size) == *f.size);
  }

  void downloadAll(const std::vector<const RemoteFile*>& wanted, int maxConcurrent,
                   const HubClient::ProgressCallback& progress) {
    std::int64_t total = 0, completed = 0;
    std::deque<const RemoteFile*> queue;
    for (const RemoteFile* f : wanted) {
      total += f->size.value_or(0);
      if (blobPresent(*f)) {
        completed += f->size.value_or(0);
      } else {
        queue.push_back(f);
      }
    }
    if (progress) progress(completed, total);
    if (queue.empty()) return;

    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi) throw HubError("The download could not be started.");
    std::vector<std::unique_ptr<Job>> running;
    const int limit = std::max(1, maxConcurrent);

    auto start = [&](std::unique_ptr<Job> job) {
      job->partial = blobPath(*job->file);
      job->partial += ".incomplete";
      std::error_code ec;
      auto existing = fs::file_size(job->partial, ec);
      job->offset = ec ? 0 : static_cast<std::int64_t>(existing);
      job->bodyStarted = false;
      job->writeFailed = false;
      if (job->out) {
        std::fclose(job->out);
        job->out = nullptr;
      }
      auto lines = authHeaders(true);
      if (job->offset > 0) lines.push_back("Range: bytes=" + std::to_string(job->offset) + "-");
      job->headers = makeHeaders(lines);
      job->easy.reset(curl_easy_init());
      if (!job->easy) throw HubError("The download could not be started.");
      const std::string url = config_.endpoint + "/" + percentEncodeSegment(repo_.owner) + "/" +
                              percentEncodeSegment(repo_.name) + "/resolve/" + commit_ + "/" +
                              percentEncodePath(job->file->path);
      configure(job->easy.get(), url, job->headers.get(), job->error);
      job->transfer = std::make_unique<HttpSession::Transfer>(session_);
      job->transfer->setBytesReceived(job->offset);
      job->stop = stop_;
      curl_easy_setopt(job->easy.get(), CURLOPT_WRITEFUNCTION, writeBody);
      curl_easy_setopt(job->easy.get(), CURLOPT_WRITEDATA, job.get());
      curl_easy_setopt(job->easy.get(), CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(job->easy.get(), CURLOPT_XFERINFOFUNCTION, transferProgress);
      curl_easy_setopt(job->easy.get(), CURLOPT_XFERINFODATA, job.get());
      curl_easy_setopt(job->easy.get(), CURLOPT_PRIVATE, job.get());
      ++job->attempts;
      curl_multi_add_handle(multi.get(), job->easy.get());
      running.push_back(std::move(job));
    };

    auto cleanupAll = [&] {
      for (auto& job : running) curl_multi_remove_handle(multi.get(), job->easy.get());
      running.clear();
    };

    try {
      while (!queue.empty() || !running.empty()) {
        while (!queue.empty() && static_cast<int>(running.size()) < limit) {
          auto job = std::make_unique<Job>();
          job->file = queue.front();
          queue.pop_front();
          start(std::move(job));
        }
        int active = 0;
        curl_multi_perform(multi.get(), &active);
        int pending = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &pending)) {
          if (msg->msg != CURLMSG_DONE) continue;
          Job* raw = nullptr;
          curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
          CURLcode code = msg->data.result;
          curl_multi_remove_handle(multi.get(), msg->easy_handle);
          auto it = std::find_if(running.begin(), running.end(), [&](const auto& j) { return j.get() == raw; });
          std::unique_ptr<Job> job = std::move(*it);
          running.erase(it);
          if (job->out) {
            std::fclose(job->out);
            job->out = nullptr;
          }
          job->transfer.reset();
          finishJob(std::move(job), code, start, completed);
          if (progress) progress(completed, total);
        }
        if (stop_.stop_requested()) throw Cancelled();
        if (!running.empty()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
      }
    } catch (...) {
      cleanupAll();
      throw;
    }
  }

  template <class Start>
  void finishJob(std::unique_ptr<Job> job, CURLcode code, Start& start, std::int64_t& completed) {
    const RemoteFile& f = *job->file;
    if (code == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) throw Cancelled();
    if (job->writeFailed) throw HubError("The model file " + f.path + " could not be written to disk.");
    if (code == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(job->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status == 416) {  // the partial file is already whole (or longer): fetch it again
        std::error_code ec;
        fs::remove(job->partial, ec);
        if (job->attempts < kAttemptsPerFile) return start(std::move(job));
      }
      throw HubError(statusSentence(status, repo_, sendToken_));
    }
    if (code != CURLE_OK) {
      if (isRetryable(code) && job->attempts < kAttemptsPerFile) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * job->attempts));
        return start(std::move(job));
      }
      throw HubError("The download of the model file " + f.path + " broke off." + kCheckConnection);
    }
    if (!job->bodyStarted) touch(job->partial);  // an empty file
    verify(f, job->partial);
    std::error_code ec;
    fs::rename(job->partial, blobPath(f), ec);
    if (ec) throw HubError("The model file " + f.path + " could not be written to disk.");
    completed += f.size.value_or(0);
  }

  void verify(const RemoteFile& f, const fs::path& file) const {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    bool ok = !ec && (!f.size || static_cast<std::int64_t>(size) == *f.size);
    if (ok && !f.sha256.empty()) {
      ok = fileDigest(file, EVP_sha256(), "") == f.sha256;
    } else if (ok && f.gitBlobId.size() == 40) {
      ok = fileDigest(file, EVP_sha1(), "blob " + std::to_string(size) + std::string(1, '\0')) == f.gitBlobId;
    }
    if (!ok) {
      fs::remove(file, ec);
      throw HubError("The downloaded model file " + f.path + " is damaged (its contents do not match the hub's "
                     "checksum). Try the download again.");
    }
  }

  void link(const fs::path& snapshot, const RemoteFile& f) const {
    fs::path target = snapshot / f.path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // ../../blobs/<etag>, one more ".." for every folder of the file's path.
    fs::path relative = "..";
    relative /= "..";
    for (char c : f.path) {
      if (c == '/') relative /= "..";
    }
    relative /= "blobs";
    relative /= f.etag;
    fs::remove(target, ec);
    fs::create_symlink(relative, target, ec);
    if (ec) throw HubError("The model file " + f.path + " could not be linked into its snapshot folder.");
  }

  void writeRef(const std::string& commit) const {
    std::error_code ec;
    fs::create_directories(repoDir_ / "refs", ec);
    std::ofstream(repoDir_ / "refs" / revision_, std::ios::binary | std::ios::trunc) << commit;
  }

  const HubConfig& config_;
  HttpSession& session_;
  RepoID repo_;
  std::string revision_;
  std::stop_token stop_;
  fs::path repoDir_;
  bool sendToken_ = false;
  std::string commit_;
};

}  // namespace

fs::path HubClient::downloadSnapshot(const RepoID& repo, const std::string& revision,
                                     const std::vector<std::string>& patterns, int maxConcurrentFiles,
                                     const ProgressCallback& progress, std::stop_token stop) const {
  if (!isSafeRevision(revision)) throw HubError("The model revision \"" + revision + "\" is not valid.");
  SnapshotDownload download(config_, *session_, cacheDirectory_, repo, revision, stop);
  return download.run(patterns, maxConcurrentFiles, progress);
}

}  // namespace sorvan::hub
