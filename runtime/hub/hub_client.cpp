#include "runtime/hub/hub_client.h"

#include <curl/curl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "runtime/hub/cache_files.h"
#include "runtime/hub/download_checks.h"

namespace sorvan::hub {

namespace fs = std::filesystem;

namespace {

constexpr int kAttemptsPerFile = 3;
// A file list is small; a larger answer is refused.
constexpr std::size_t kMaxListingBytes = 64u << 20;
// No model file comes near 1 TiB; a listing that claims more is not believed
// (and the sum of the sizes stays far inside 64 bits).
constexpr std::int64_t kMaxListedFileBytes = std::int64_t{1} << 40;
// The most written for a file whose size neither the listing nor the answer
// gives: more than any single file of the catalogue's models.
constexpr std::int64_t kMaxUnsizedFileBytes = std::int64_t{64} << 30;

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
  std::string gitBlobId;   // git object id, for small files (of the pointer file for a large one)
  bool lfs = false;        // stored as a large file: the git object id is not that of the contents

  // The hash the listing gives for the contents, if any.
  std::optional<BlobHash> listedHash() const {
    if (!sha256.empty()) return BlobHash{BlobHash::Kind::sha256, sha256};
    if (!lfs && gitBlobId.size() == 40) return BlobHash{BlobHash::Kind::gitBlobSha1, gitBlobId};
    return std::nullopt;
  }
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
      file.lfs = true;
      if ((lfs["sha256"].get(lfsSha) == simdjson::SUCCESS || lfs["oid"].get(lfsSha) == simdjson::SUCCESS) &&
          isHashLike(lfsSha)) {
        file.sha256 = lowerHex(std::string(lfsSha));
      }
      int64_t lfsSize = 0;
      if (lfs["size"].get(lfsSize) == simdjson::SUCCESS && lfsSize >= 0) file.size = lfsSize;
    }
    if (file.size && *file.size > kMaxListedFileBytes) throw HubError(damaged);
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

bool sameOrigin(const Endpoint& a, const Endpoint& b) {
  return a.scheme == b.scheme && equalsIgnoringCase(a.host, b.host) && a.port == b.port;
}

// `reference` resolved against `base` (as a redirect's Location is).
std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* url = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &url, 0) != CURLUE_OK) return std::nullopt;
  std::string out(url);
  curl_free(url);
  return out;
}

// A header of the answer to request `request` of a transfer (0 the first,
// -1 the latest, redirects counting).
std::optional<std::string> responseHeader(CURL* easy, const char* name, int request) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, request, &header) != CURLHE_OK || !header) return std::nullopt;
  return std::string(header->value);
}

// The blob hash the hub itself gave for a finished transfer of `url`, as its
// own clients read it: X-Linked-Etag on any answer from the hub (the redirect
// of a large file), else the ETag of the hub's final answer. Answers of other
// hosts (a storage host's ETag is its own tag) are not read.
std::optional<BlobHash> hashFromHubHeaders(CURL* easy, std::string url, const Endpoint& hub) {
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  std::optional<BlobHash> etagHash;
  for (int request = 0; request <= redirects; ++request) {
    auto endpoint = parseEndpoint(url);
    if (endpoint && sameOrigin(*endpoint, hub)) {
      if (auto linked = responseHeader(easy, "X-Linked-Etag", request)) {
        if (auto hash = blobHashFromEtag(*linked)) return hash;
      }
      if (request == redirects) {
        if (auto etag = responseHeader(easy, "ETag", request)) etagHash = blobHashFromEtag(*etag);
      }
    }
    if (request == redirects) break;
    auto location = responseHeader(easy, "Location", request);
    auto next = location ? resolveUrl(url, *location) : std::nullopt;
    if (!next) break;
    url = *next;
  }
  return etagHash;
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

// The sentence for an HTTP error status; `file` is the file asked for, or
// empty for the repository's file list.
std::string statusSentence(long status, const RepoID& repo, bool hasToken, const std::string& file = {}) {
  if (status == 401 || status == 403) {
    return hasToken ? "The Hugging Face Hub refused access to " + repo.text() + " with the access token found."
                    : "The Hugging Face Hub requires an access token for " + repo.text() +
                          ": set HF_TOKEN or sign in with the Hugging Face tools.";
  }
  if (status == 404 && !file.empty()) {
    return "The model file " + file + " of " + repo.text() + " was not found on the Hugging Face Hub.";
  }
  if (status == 404) return "The model repository " + repo.text() + " was not found on the Hugging Face Hub.";
  // A busy or stopped hub (or a proxy in front of it) is a passing state: the
  // files already fetched stay, and a later try continues from them.
  if (status == 429 || status >= 500) return kHubUnavailable;
  return "The Hugging Face Hub refused to send the files of " + repo.text() + ".";
}

// --- One file transfer ----------------------------------------------------------------------

// Why a transfer's body was refused.
enum class BodyFault {
  none,
  writeFailed,  // the disk refused the bytes
  tooLong,      // more bytes than the file's size
  wrongRange,   // a 206 whose Content-Range is not the part asked for
};

struct Job {
  const RemoteFile* file = nullptr;
  fs::path partial;          // relative to the repository folder
  UniqueFile out;            // the partial file, open while a transfer runs
  std::int64_t offset = 0;   // bytes of the partial file this transfer continues from
  std::int64_t limit = 0;    // the file's size as far as known: no byte is written past it
  std::int64_t written = 0;  // body bytes written by this transfer
  bool bodyStarted = false;
  BodyFault fault = BodyFault::none;
  int attempts = 0;
  Easy easy;
  Slist headers;
  std::string url;
  // Kept across the attempts at one file, so that its bytes in flight never go back.
  std::unique_ptr<HttpSession::Transfer> transfer;
  std::stop_token stop;
  char error[CURL_ERROR_SIZE] = {};
};

// Decides, at the first byte of an answer, where its body goes: appended to
// the partial file for a 206 whose Content-Range starts where that file ends
// (and ends at the file's size), or over it from byte 0 for a 200 (a server
// that ignores the range request sends the whole file again).
bool startBody(Job& job) {
  long status = 0;
  curl_easy_getinfo(job.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  const std::optional<std::int64_t>& size = job.file->size;
  if (status == 206) {
    auto header = responseHeader(job.easy.get(), "Content-Range", -1);
    auto range = header ? parseContentRange(*header) : std::nullopt;
    if (!range || range->first != job.offset || range->last != range->total - 1 || (size && range->total != *size)) {
      job.fault = BodyFault::wrongRange;
      return false;
    }
    job.limit = range->total;
  } else {
    job.offset = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(job.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    job.limit = size ? *size : length >= 0 ? std::min<std::int64_t>(length, kMaxUnsizedFileBytes) : kMaxUnsizedFileBytes;
  }
  std::FILE* out = job.out.get();
  if ((job.offset == 0 && ::ftruncate(::fileno(out), 0) != 0) || ::fseeko(out, job.offset, SEEK_SET) != 0) {
    job.fault = BodyFault::writeFailed;
    return false;
  }
  return true;
}

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* job = static_cast<Job*>(userdata);
  const size_t bytes = size * count;
  if (!job->bodyStarted) {
    job->bodyStarted = true;
    if (!startBody(*job)) return 0;
  }
  if (job->written + static_cast<std::int64_t>(bytes) > job->limit - job->offset) {
    job->fault = BodyFault::tooLong;
    return 0;
  }
  if (std::fwrite(data, 1, bytes, job->out.get()) != bytes) {
    job->fault = BodyFault::writeFailed;
    return 0;
  }
  job->written += static_cast<std::int64_t>(bytes);
  return bytes;
}

// The bytes in flight of a file count those already in its partial file.
int transferProgress(void* userdata, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* job = static_cast<Job*>(userdata);
  job->transfer->setBytesReceived(job->offset + static_cast<std::int64_t>(now));
  return job->stop.stop_requested() ? 1 : 0;
}

// Refuses, before a request goes out, a connection for the name "localhost"
// that did not reach this machine: the access token travels to it in the clear.
int onlyLoopbackForLocalhost(void* easy, char* primaryIp, char*, int, int) {
  char* url = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_EFFECTIVE_URL, &url);
  auto endpoint = url ? parseEndpoint(url) : std::nullopt;
  const bool toLocalhost = !endpoint || equalsIgnoringCase(endpoint->host, "localhost");
  return !toLocalhost || isLoopbackAddress(primaryIp) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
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
        repoDir_(cache / repo.folderName()), folder_(repoDir_) {
    auto endpoint = parseEndpoint(config_.endpoint);
    if (!endpoint || (endpoint->scheme != "https" && endpoint->scheme != "http")) {
      throw HubError("The Hugging Face Hub address in HF_ENDPOINT is not a valid web address.");
    }
    endpoint_ = *endpoint;
    // A line break in the token would start header lines of its own.
    if (config_.token && hasControlCharacters(*config_.token)) {
      throw HubError("The Hugging Face access token contains control characters; correct HF_TOKEN or the token file "
                     "and try again.");
    }
    // The token travels over HTTPS, or in the clear to this machine itself
    // (by its address, or the name localhost when it leads here), never
    // through a proxy.
    sendToken_ = config_.token && (endpoint_.scheme == "https" || isLoopbackHost(endpoint_.host));
    tokenInTheClear_ = sendToken_ && endpoint_.scheme == "http";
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
    folder_.makeFolders("blobs");
    const fs::path snapshot = folder_.makeFolders(fs::path("snapshots") / commit_);
    const fs::path marker = fs::path("snapshots") / (commit_ + ".incomplete");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(repoDir_ / marker, ec)) || !snapshotComplete(snapshot, wanted)) {
      folder_.touch(marker);
    }

    downloadAll(wanted, maxConcurrent, cb);
    for (const RemoteFile* f : wanted) link(*f);
    folder_.makeFolders("refs");
    folder_.writeText(fs::path("refs") / revision_, commit_);
    fs::remove(repoDir_ / marker, ec);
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

  // The common options, and for a token sent in the clear: no proxy, and
  // the name localhost only when it leads to this machine.
  void configureRequest(CURL* easy, const std::string& url, curl_slist* headers, char* errorBuffer) const {
    configure(easy, url, headers, errorBuffer);
    if (!tokenInTheClear_) return;
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onlyLoopbackForLocalhost);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, easy);
  }

  Listing fetchListing() {
    const std::string url = config_.endpoint + "/api/models/" + percentEncodeSegment(repo_.owner) + "/" +
                            percentEncodeSegment(repo_.name) + "/revision/" + percentEncodeSegment(revision_) +
                            "?blobs=true";
    Easy easy(curl_easy_init());
    if (!easy) throw HubError("The download could not be started.");
    Slist headers = makeHeaders(authHeaders(true));
    char error[CURL_ERROR_SIZE];
    configureRequest(easy.get(), url, headers.get(), error);
    struct Body {
      std::string text;
      bool tooLarge = false;
    } body;
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
      auto* b = static_cast<Body*>(u);
      if (b->text.size() + s * n > kMaxListingBytes) {
        b->tooLarge = true;
        return 0;
      }
      b->text.append(d, s * n);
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
    if (body.tooLarge) {
      throw HubError("The Hugging Face Hub sent a file list for " + repo_.text() +
                     " that is too large to read (over 64 MiB).");
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) throw HubError(statusSentence(status, repo_, sendToken_));
    if (isConnectionFailure(code)) throw OfflineError{};
    if (code != CURLE_OK) {
      throw HubError("The file list of " + repo_.text() + " could not be fetched." + kCheckConnection);
    }
    return parseListing(body.text, repo_);
  }

  std::optional<fs::path> completeLocalSnapshot() const {
    auto commit = folder_.readFirstLine(fs::path("refs") / revision_);
    if (!commit || !isHashLike(*commit)) return std::nullopt;
    std::error_code ec;
    if (!folder_.isRealFolder("snapshots") || !folder_.isRealFolder(fs::path("snapshots") / *commit) ||
        fs::exists(fs::symlink_status(repoDir_ / "snapshots" / (*commit + ".incomplete"), ec))) {
      return std::nullopt;
    }
    return repoDir_ / "snapshots" / *commit;
  }

  bool snapshotComplete(const fs::path& snapshot, const std::vector<const RemoteFile*>& wanted) const {
    std::error_code ec;
    for (const RemoteFile* f : wanted) {
      if (!fs::exists(snapshot / f->path, ec)) return false;
    }
    return true;
  }

  static fs::path blobName(const RemoteFile& f) { return fs::path("blobs") / f.etag; }

  // A blob counts only as a regular file of the listed size (a link the
  // client did not make is replaced, not read).
  bool blobPresent(const RemoteFile& f) const {
    auto size = folder_.regularFileSize(blobName(f));
    return size && (!f.size || *size == *f.size);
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
      job->partial = blobName(*job->file);
      job->partial += ".incomplete";
      job->out = folder_.openForWriting(job->partial);
      struct stat info {};
      job->offset = ::fstat(::fileno(job->out.get()), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
      job->limit = job->file->size.value_or(kMaxUnsizedFileBytes);
      job->written = 0;
      job->bodyStarted = false;
      job->fault = BodyFault::none;
      auto lines = authHeaders(true);
      if (job->offset > 0) lines.push_back("Range: bytes=" + std::to_string(job->offset) + "-");
      job->headers = makeHeaders(lines);
      job->easy.reset(curl_easy_init());
      if (!job->easy) throw HubError("The download could not be started.");
      job->url = config_.endpoint + "/" + percentEncodeSegment(repo_.owner) + "/" + percentEncodeSegment(repo_.name) +
                 "/resolve/" + commit_ + "/" + percentEncodePath(job->file->path);
      configureRequest(job->easy.get(), job->url, job->headers.get(), job->error);
      if (!job->transfer) job->transfer = std::make_unique<HttpSession::Transfer>(session_);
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
          if (finishJob(std::move(job), code, start, completed) && progress) progress(completed, total);
        }
        if (stop_.stop_requested()) throw Cancelled();
        if (!running.empty()) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
      }
    } catch (...) {
      cleanupAll();
      throw;
    }
  }

  // Closes the partial file of a finished transfer; false when its last
  // bytes could not be written.
  static bool closePartial(Job& job, CURLcode code) {
    std::FILE* out = job.out.release();
    bool ok = true;
    if (code == CURLE_OK && !job.bodyStarted) {
      // An empty answer: an empty file, unless a 206 (which has no empty form) left the partial one as it was.
      long status = 0;
      curl_easy_getinfo(job.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status != 206) ok = ::ftruncate(::fileno(out), 0) == 0;
    }
    return std::fclose(out) == 0 && ok;
  }

  [[noreturn]] void throwDamaged(const RemoteFile& f, const fs::path& partial, const std::string& what) const {
    std::error_code ec;
    fs::remove(repoDir_ / partial, ec);
    throw HubError("The downloaded model file " + f.path + " is damaged (" + what + "). Try the download again.");
  }

  // Ends one transfer: the file is verified and in place (true), or its next
  // attempt has started (false); throws HubError when it failed for good.
  template <class Start>
  bool finishJob(std::unique_ptr<Job> job, CURLcode code, Start& start, std::int64_t& completed) {
    const RemoteFile& f = *job->file;
    const bool closed = closePartial(*job, code);
    if (code == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) throw Cancelled();
    if (job->fault == BodyFault::writeFailed || (code == CURLE_OK && !closed)) {
      throw HubError("The model file " + f.path + " could not be written to disk.");
    }
    if (job->fault == BodyFault::tooLong) {
      throwDamaged(f, job->partial, "the hub sent more than its " + std::to_string(job->limit) + " bytes");
    }
    if (job->fault == BodyFault::wrongRange) {
      // The bytes on disk are sound; the answer was not the rest of them.
      // Fetch the whole file once more.
      std::error_code ec;
      fs::remove(repoDir_ / job->partial, ec);
      if (job->attempts < kAttemptsPerFile) return start(std::move(job)), false;
      throwDamaged(f, job->partial, "the hub sent a part of it other than the one asked for");
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(job->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status == 416) {  // the partial file is already whole (or longer): fetch it again
        std::error_code ec;
        fs::remove(repoDir_ / job->partial, ec);
        if (job->attempts < kAttemptsPerFile) return start(std::move(job)), false;
      }
      throw HubError(statusSentence(status, repo_, sendToken_, f.path));
    }
    if (code != CURLE_OK) {
      if (isRetryable(code) && job->attempts < kAttemptsPerFile) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * job->attempts));
        return start(std::move(job)), false;
      }
      throw HubError("The download of the model file " + f.path + " broke off." + kCheckConnection);
    }
    verify(f, job->partial, hashFromHubHeaders(job->easy.get(), job->url, endpoint_));
    dropFromPageCache(repoDir_ / job->partial);
    std::error_code ec;
    fs::rename(repoDir_ / job->partial, repoDir_ / blobName(f), ec);
    if (ec) throw HubError("The model file " + f.path + " could not be written to disk.");
    completed += f.size.value_or(0);
    return true;
  }

  // Checks the file's size when known and its hash: the listing's, else the
  // one the hub's headers gave. Only with no hash from either is the size
  // check all there is.
  void verify(const RemoteFile& f, const fs::path& partial, const std::optional<BlobHash>& headerHash) const {
    const fs::path file = repoDir_ / partial;
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    bool ok = !ec && (!f.size || static_cast<std::int64_t>(size) == *f.size);
    std::optional<BlobHash> hash = f.listedHash();
    if (!hash) hash = headerHash;
    if (ok && hash && hash->kind == BlobHash::Kind::sha256) {
      ok = fileDigest(file, EVP_sha256(), "") == hash->hex;
    } else if (ok && hash) {
      ok = fileDigest(file, EVP_sha1(), "blob " + std::to_string(size) + std::string(1, '\0')) == hash->hex;
    }
    if (!ok) throwDamaged(f, partial, "its contents do not match the hub's checksum");
  }

  void link(const RemoteFile& f) const {
    const fs::path relativeTarget = fs::path("snapshots") / commit_ / f.path;
    folder_.makeFolders(relativeTarget.parent_path());
    const fs::path target = repoDir_ / relativeTarget;
    // ../../blobs/<etag>, one more ".." for every folder of the file's path.
    fs::path relative = "..";
    relative /= "..";
    for (char c : f.path) {
      if (c == '/') relative /= "..";
    }
    relative /= "blobs";
    relative /= f.etag;
    std::error_code ec;
    fs::remove(target, ec);
    fs::create_symlink(relative, target, ec);
    if (ec) throw HubError("The model file " + f.path + " could not be linked into its snapshot folder.");
  }

  const HubConfig& config_;
  HttpSession& session_;
  RepoID repo_;
  std::string revision_;
  std::stop_token stop_;
  fs::path repoDir_;
  RepositoryFolder folder_;
  Endpoint endpoint_;
  bool sendToken_ = false;
  bool tokenInTheClear_ = false;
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
