/*
 * Runs two HTTP servers on loopback ports: the first answers the file listing and the resolve
 * URLs, the second sends the bodies of large files after a redirect. A request first passes the
 * pre-routing handler, which counts it and may refuse it, then a route that copies the file's
 * entry under the mutex, and then serveFile, which chooses between an honest body, a dropped one,
 * an endless one and a wrong range. Handlers run on the servers' own threads, so the counters are
 * atomic and the maps and recorded ranges are guarded by mutex_. Plain settings such as the
 * throttle are to be set before requests run.
 */
#include "runtime/hub/tests/fake_hub.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace sorvan::testing {

namespace {

// Writes two lower-case digits per byte, high half first, so the byte 0xAF becomes "af". The
// digest length comes from the algorithm: 20 bytes of SHA-1 give 40 digits, 32 bytes of SHA-256
// give 64.
std::string digestHex(const EVP_MD* md, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Counts one running call of a body provider for as long as the object lives, so an early return
// from the provider also counts down. It spans a single chunk, not a whole transfer; the maximum
// is therefore the most chunks ever in progress at the same moment.
struct Counter {
  std::atomic<int>& current;
  explicit Counter(std::atomic<int>& c, std::atomic<int>& max) : current(c) {
    int now = ++current;
    int seen = max.load();
    // A failed exchange reloads `seen`, so the loop ends once this value is stored or another
    // thread has stored one at least as high. With now 3 and seen 2, a rival's 4 makes the
    // exchange fail, seen becomes 4 and nothing is overwritten.
    while (now > seen && !max.compare_exchange_weak(seen, now)) {
    }
  }
  ~Counter() { --current; }
};

}  // namespace

std::string sha256HexOf(const std::string& bytes) { return digestHex(EVP_sha256(), bytes); }

std::string gitBlobIdOf(const std::string& bytes) {
  // Git hashes a header before the contents: "{}" is hashed as "blob 2", a NUL and then "{}". The
  // NUL is added as a string of length one, because the literal "\0" would append nothing.
  return digestHex(EVP_sha1(), "blob " + std::to_string(bytes.size()) + std::string(1, '\0') + bytes);
}

FakeHub::FakeHub() : main_(std::make_unique<httplib::Server>()), second_(std::make_unique<httplib::Server>()) {
  for (httplib::Server* server : {main_.get(), second_.get()}) {
    const bool isMain = server == main_.get();
    // Runs before any route is matched, so requests for unknown paths and refused ones are counted
    // too. Both servers share refusing_, and Handled ends the request there with the 503.
    server->set_pre_routing_handler([this, isMain](const httplib::Request& req, httplib::Response& res) {
      if (isMain) {
        ++requests_;
        if (req.has_header("Authorization")) ++requestsWithAuthorization_;
      }
      if (!refusing_) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  main_->Get(R"(/api/models/([^/]+)/([^/]+)/revision/([^/]+))", [this](const httplib::Request& req,
                                                                       httplib::Response& res) {
    // A request without the header yields an empty value, so a missing token and a wrong one get
    // the same 401.
    if (!requiredToken_.empty() && req.get_header_value("Authorization") != "Bearer " + requiredToken_) {
      res.status = 401;
      return;
    }
    if (std::string(req.matches[1]) + "/" + std::string(req.matches[2]) != repository_) {
      res.status = 404;
      return;
    }
    nlohmann::json siblings = nlohmann::json::array();
    std::lock_guard lock(mutex_);
    for (const auto& [path, f] : files_) {
      // Any negative listedSize means the true size; 0 is a real override.
      const std::int64_t size = f.listedSize >= 0 ? f.listedSize : static_cast<std::int64_t>(f.contents.size());
      nlohmann::json s = {{"rfilename", path}, {"size", size}};
      if (f.listHashes) {
        s["blobId"] = gitBlobIdOf(f.contents);
        if (f.large) {
          s["lfs"] = {{"sha256", f.listedSha256.empty() ? sha256HexOf(f.contents) : f.listedSha256}, {"size", size}};
        }
      }
      siblings.push_back(s);
    }
    nlohmann::json listing{{"sha", commit_}, {"siblings", siblings}};
    if (listingPadding_ > 0) listing["padding"] = std::string(listingPadding_, 'p');
    res.set_content(listing.dump(), "application/json");
  });
  // The last group also takes slashes, so "sub/dir/tokenizer.json" arrives as one path. The third
  // must equal the commit: a branch name such as "main" gets a 404 here, though the listing route
  // accepts any revision.
  main_->Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req,
                                                              httplib::Response& res) {
    if (!requiredToken_.empty() && req.get_header_value("Authorization") != "Bearer " + requiredToken_) {
      res.status = 401;
      return;
    }
    std::string path = req.matches[4];
    // The entry is copied so that the lock can be released before the body is served: serveFile
    // takes mutex_ itself, and a std::mutex must not be locked twice by one thread.
    File file;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(path);
      if (it == files_.end() || req.matches[3] != commit_ ||
          std::string(req.matches[1]) + "/" + std::string(req.matches[2]) != repository_) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    if (file.missing) {
      res.status = 404;
      return;
    }
    if (file.large) {
      // As the hub does: the blob's sha256 in X-Linked-Etag, beside an ETag of its own.
      if (file.hashHeaders) {
        res.set_header("X-Linked-Etag", "\"" + sha256HexOf(file.contents) + "\"");
        res.set_header("ETag", "W/\"" + gitBlobIdOf("pointer of " + path) + "\"");
      }
      res.set_redirect("http://localhost:" + std::to_string(secondPort_) + "/blobs/" + path);
      return;
    }
    if (file.hashHeaders) res.set_header("ETag", "\"" + gitBlobIdOf(file.contents) + "\"");
    serveFile(file, req.get_header_value("Range"), &res);
  });
  second_->Get(R"(/blobs/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Stays at zero as long as the client drops its token when it follows the redirect.
    if (req.has_header("Authorization")) ++authOnSecondHost_;
    File file;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    // A storage host's ETag is its own business, not the blob's hash.
    res.set_header("ETag", "\"" + sha256HexOf("storage " + file.path) + "\"");
    serveFile(file, req.get_header_value("Range"), &res);
  });
  // Both ports are fixed before the threads start, since the redirect is built from secondPort_
  // and endpoint() must be valid once the constructor returns.
  mainPort_ = main_->bind_to_any_port("127.0.0.1");
  secondPort_ = second_->bind_to_any_port("127.0.0.1");
  mainThread_ = std::thread([this] { main_->listen_after_bind(); });
  secondThread_ = std::thread([this] { second_->listen_after_bind(); });
  // A stop before the servers listen would be lost, and the join would wait for ever.
  while (!main_->is_running() || !second_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() { stop(); }

// May be called again, as the destructor does after a test has stopped the hub: the joinable
// checks skip threads already joined. The servers must stop first, because the threads return only
// when listening ends.
void FakeHub::stop() {
  main_->stop();
  second_->stop();
  if (mainThread_.joinable()) mainThread_.join();
  if (secondThread_.joinable()) secondThread_.join();
}

void FakeHub::addFile(File file) {
  std::lock_guard lock(mutex_);
  // The move is a mere cast until the assignment runs, and by then the key has been looked up, so
  // file.path is still whole. A second file with the same path replaces the first.
  files_[file.path] = std::move(file);
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(mainPort_); }

std::vector<std::string> FakeHub::rangeHeaders() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

void FakeHub::serveFile(const File& file, const std::string& range, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  ++fileRequests_;
  if (!range.empty()) {
    std::lock_guard lock(mutex_);
    ranges_.push_back(range);
  }
  // An endless file wins over wrongRanges, and neither fault reaches the drop logic below.
  if (file.endless) return serveEndless(file, response);
  if (file.wrongRanges && !range.empty()) return serveWrongRange(file, range, response);
  bool drop = false;
  {
    std::lock_guard lock(mutex_);
    // The old count is 0 only for the first transfer of a path, so a retry gets its whole body.
    // Files without a drop are never entered in the map.
    drop = file.dropAfterBytes >= 0 && dropped_[file.path]++ == 0;
  }
  // The server answers range requests itself (206 with the asked-for bytes).
  std::string body = file.served.empty() ? file.contents : file.served;
  const int throttle = throttleMs_;
  const int dropAt = drop ? file.dropAfterBytes : -1;
  // The provider runs after this function has returned, so it shares ownership of the body and
  // takes the throttle and drop point by value.
  auto shared = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(shared->size(), "application/octet-stream",
                           [this, shared, throttle, dropAt](size_t offset, size_t length, httplib::DataSink& sink) {
                             Counter counter(concurrent_, maxConcurrent_);
                             if (throttle > 0) std::this_thread::sleep_for(std::chrono::milliseconds(throttle));
                             // Small chunks let the throttle set the pace: 400000 bytes take 98
                             // calls, about two seconds at 20 ms each.
                             size_t n = std::min<size_t>(length, 4096);
                             // With a drop at 50000, twelve chunks reach 49152; the thirteenth
                             // would pass the mark, so only 848 more bytes go out before the
                             // connection closes. Refusal is switched on before that, so the
                             // client's next attempt already meets the 503.
                             if (dropAt >= 0 && offset + n > static_cast<size_t>(dropAt)) {
                               if (offset < static_cast<size_t>(dropAt)) sink.write(shared->data() + offset, dropAt - offset);
                               if (refuseAfterDrop_) refusing_ = true;
                               return false;  // close the connection mid-body
                             }
                             sink.write(shared->data() + offset, n);
                             bytesSent_ += static_cast<std::int64_t>(n);
                             return true;
                           });
}

// A body without a length that runs on until the client hangs up (or
// kEndlessBytes have gone out).
void FakeHub::serveEndless(const File& file, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  auto chunk = std::make_shared<std::string>(file.contents.substr(0, 4096) + std::string(4096, 'e'));
  res.set_chunked_content_provider("application/octet-stream", [this, chunk](size_t offset, httplib::DataSink& sink) {
    if (static_cast<std::int64_t>(offset) >= kEndlessBytes) {
      sink.done();
      return true;
    }
    // A failed write is how the client's hanging up is noticed; returning false ends the body.
    if (!sink.write(chunk->data(), chunk->size())) return false;
    bytesSent_ += static_cast<std::int64_t>(chunk->size());
    return true;
  });
}

// Answers "Range: bytes=N-" with a 206 of the right length that claims, and
// holds, the file's first bytes instead.
void FakeHub::serveWrongRange(const File& file, const std::string& range, void* response) {
  auto& res = *static_cast<httplib::Response*>(response);
  // For "bytes=50000-" the number is read up to the dash. With 200000 bytes of contents the length
  // becomes 150000, and the header claims 0-149999/200000 where 50000-199999 was asked for.
  const std::size_t from = std::stoul(range.substr(range.find('=') + 1));
  const std::size_t length = file.contents.size() - std::min(from, file.contents.size());
  auto body = std::make_shared<std::string>(file.contents.substr(0, length));
  res.status = 206;
  res.set_header("Content-Range", "bytes 0-" + std::to_string(length - 1) + "/" + std::to_string(file.contents.size()));
  // A chunked body, so that the server does not cut it to the asked-for range.
  res.set_chunked_content_provider("application/octet-stream", [this, body](size_t offset, httplib::DataSink& sink) {
    if (offset >= body->size()) {
      sink.done();
      return true;
    }
    const std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
    if (!sink.write(body->data() + offset, n)) return false;
    bytesSent_ += static_cast<std::int64_t>(n);
    return true;
  });
}

}  // namespace sorvan::testing
