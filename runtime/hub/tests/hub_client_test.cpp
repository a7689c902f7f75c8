#include "runtime/hub/hub_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "runtime/hub/tests/fake_hub.h"
#include "tests/support/temp_dir.h"

namespace sorvan::hub {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::ScopedEnv;
using testing::TempDir;

const std::vector<std::string> kPatterns = {"*.safetensors", "*.json", "chat_template.jinja"};

std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

HubConfig config(const FakeHub& hub, std::optional<std::string> token = std::nullopt) {
  return HubConfig{hub.endpoint(), std::move(token)};
}

bool anyIncomplete(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".incomplete") return true;
  }
  return false;
}

// True when a partial file below `dir` holds at least one byte.
bool partialBytesOnDisk(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
    std::error_code sizeError;
    if (it->path().extension() == ".incomplete" && fs::file_size(it->path(), sizeError) > 0 && !sizeError) return true;
  }
  return false;
}

const RepoID kRepo{"owner", "model"};

// The HubError sentence of a download, or "" when it succeeds.
std::string downloadError(const HubClient& client, std::stop_token stop = {}) {
  try {
    client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr, stop);
  } catch (const HubError& e) {
    return e.what();
  }
  return "";
}

TEST(HubClientTest, DownloadsMatchingFilesIntoTheHubLayout) {
  FakeHub hub;
  const std::string weights = bytes(300000, 'a'), config_json = R"({"model_type":"gemma4"})";
  hub.addFile({"model.safetensors", weights, /*large=*/true});
  hub.addFile({"config.json", config_json});
  hub.addFile({"sub/dir/tokenizer.json", "{}"});
  hub.addFile({"README.md", "not wanted"});
  TempDir cache;
  HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub, "secret-token"));
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  fs::path snapshot = client.downloadSnapshot(kRepo, "main", kPatterns, 8, [&](std::int64_t c, std::int64_t t) {
    reports.emplace_back(c, t);
  });

  const fs::path repoDir = cache.path() / "models--owner--model";
  EXPECT_EQ(snapshot, repoDir / "snapshots" / hub.commit());
  EXPECT_EQ(testing::readFile(snapshot / "model.safetensors"), weights);
  EXPECT_EQ(testing::readFile(snapshot / "config.json"), config_json);
  EXPECT_EQ(testing::readFile(snapshot / "sub/dir/tokenizer.json"), "{}");
  EXPECT_FALSE(fs::exists(snapshot / "README.md"));
  EXPECT_TRUE(fs::is_symlink(snapshot / "sub/dir/tokenizer.json"));
  EXPECT_EQ(fs::read_symlink(snapshot / "model.safetensors"),
            fs::path("../../blobs") / testing::sha256HexOf(weights));
  EXPECT_EQ(testing::readFile(repoDir / "refs" / "main"), hub.commit());
  EXPECT_FALSE(anyIncomplete(repoDir));
  // The large file came through the redirect host, which never saw the token.
  EXPECT_EQ(hub.authorizationHeadersOnRedirectHost(), 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, reports.back().second);
  EXPECT_EQ(reports.back().second, static_cast<std::int64_t>(weights.size() + config_json.size() + 2));

  // A second call finds every blob in place and fetches nothing.
  const int requests = hub.fileRequests();
  client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
  EXPECT_EQ(hub.fileRequests(), requests);
}

TEST(HubClientTest, AccessErrorsAreSentencesWithoutTheToken) {
  FakeHub hub;
  hub.addFile({"config.json", "{}"});
  hub.setRequiredToken("right-token");
  TempDir cache;
  for (const std::optional<std::string>& token : {std::optional<std::string>{}, std::optional<std::string>("wrong-token")}) {
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub, token));
    try {
      client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
      FAIL() << "expected an access error";
    } catch (const HubError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("owner/model"), std::string::npos) << message;
      EXPECT_EQ(message.find("wrong-token"), std::string::npos) << message;
      EXPECT_EQ(message.back(), '.');
    }
  }
  HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub, "right-token"));
  EXPECT_NO_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr));
  HubClient missing(std::make_shared<HttpSession>(), cache.path(), config(hub, "right-token"));
  EXPECT_THROW(missing.downloadSnapshot(RepoID{"owner", "absent"}, "main", kPatterns, 8, nullptr), HubError);
}

TEST(HubClientTest, ResumesAfterADroppedConnection) {
  FakeHub hub;
  const std::string weights = bytes(200000, 'w');
  hub.addFile({"model.safetensors", weights, true, "", /*dropAfterBytes=*/50000});
  TempDir cache;
  HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
  fs::path snapshot = client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
  EXPECT_EQ(testing::readFile(snapshot / "model.safetensors"), weights);
  auto ranges = hub.rangeHeaders();
  ASSERT_FALSE(ranges.empty());
  EXPECT_NE(ranges.front(), "bytes=0-");
}

TEST(HubClientTest, AHubThatStopsAnsweringIsReportedInPlainWordsAndResumedLater) {
  const std::string unavailable =
      "The Hugging Face Hub is not available right now. Try again in a few minutes; the download continues where it "
      "stopped.";
  // The hub refuses from the start (the file list), or after dropping the
  // first transfer of the weights half-way.
  for (const bool fromTheStart : {true, false}) {
    SCOPED_TRACE(fromTheStart ? "from the start" : "after a drop");
    FakeHub hub;
    const std::string weights = bytes(200000, 'w');
    hub.addFile({"model.safetensors", weights, true, "", /*dropAfterBytes=*/50000});
    if (fromTheStart) {
      hub.setRefusing(true);
    } else {
      hub.refuseAfterFirstDrop();
    }
    TempDir cache;
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
    try {
      client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
      FAIL() << "expected the hub's refusal";
    } catch (const HubError& e) {
      EXPECT_EQ(std::string(e.what()), unavailable);
    }
    hub.setRefusing(false);
    const fs::path snapshot = client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
    EXPECT_EQ(testing::readFile(snapshot / "model.safetensors"), weights);
    // After the drop the transfer went on from the bytes it had.
    if (!fromTheStart) {
      EXPECT_FALSE(hub.rangeHeaders().empty());
    }
  }
}

TEST(HubClientTest, RefusesAFileWhoseChecksumDoesNotMatch) {
  FakeHub hub;
  hub.addFile({"model.safetensors", bytes(5000, 'x'), true, std::string(64, 'a')});
  hub.addFile({"config.json", "{}"});
  TempDir cache;
  HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
  EXPECT_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr), HubError);
  const fs::path repoDir = cache.path() / "models--owner--model";
  EXPECT_FALSE(fs::exists(repoDir / "blobs" / std::string(64, 'a')));
  // The snapshot stays marked incomplete, so it never counts as a model.
  EXPECT_TRUE(anyIncomplete(repoDir));
  hub.stop();
  EXPECT_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr), HubError);
}

TEST(HubClientTest, WorksOfflineFromACompleteSnapshot) {
  TempDir cache;
  fs::path first;
  std::string endpoint;
  {
    FakeHub hub;
    hub.addFile({"config.json", "{}"});
    endpoint = hub.endpoint();
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
    first = client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
  }
  HubClient offline(std::make_shared<HttpSession>(), cache.path(), HubConfig{endpoint, std::nullopt});
  EXPECT_EQ(offline.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr), first);
  try {
    offline.downloadSnapshot(RepoID{"owner", "other"}, "main", kPatterns, 8, nullptr);
    FAIL();
  } catch (const HubError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be reached"), std::string::npos);
  }
}

TEST(HubClientTest, FetchesAtMostTheGivenNumberOfFilesAtOnce) {
  FakeHub hub;
  hub.setThrottleMilliseconds(5);
  for (int i = 0; i < 12; ++i) hub.addFile({"part-" + std::to_string(i) + ".safetensors", bytes(40000, char('a' + i))});
  TempDir cache;
  auto shared = std::make_shared<HttpSession>();
  HubClient client(shared, cache.path(), config(hub));
  std::atomic<bool> done{false};
  std::int64_t maxInFlight = 0;
  std::thread monitor([&] {
    while (!done) {
      std::int64_t sum = 0;
      for (auto b : shared->runningTransferBytes()) sum += std::max<std::int64_t>(0, b);
      maxInFlight = std::max(maxInFlight, sum);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
  done = true;
  monitor.join();
  EXPECT_LE(hub.maxConcurrentTransfers(), 8);
  EXPECT_GT(hub.maxConcurrentTransfers(), 1);
  EXPECT_GT(maxInFlight, 0);
  EXPECT_TRUE(shared->runningTransferBytes().empty());
}

TEST(HubClientTest, CancellationKeepsPartialFiles) {
  FakeHub hub;
  hub.setThrottleMilliseconds(20);
  hub.addFile({"model.safetensors", bytes(400000, 'c'), true});
  TempDir cache;
  HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
  std::stop_source stop;
  // Cancels once the first bytes are on disk, however slow the machine.
  std::thread canceller([&] {
    const fs::path blobs = cache.path() / "models--owner--model" / "blobs";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!partialBytesOnDisk(blobs) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.request_stop();
  });
  EXPECT_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr, stop.get_token()), Cancelled);
  canceller.join();
  EXPECT_TRUE(anyIncomplete(cache.path() / "models--owner--model"));
}

TEST(HubClientTest, RejectsNamesThatEscapeTheRepositoryFolder) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {{"model.safetensors", true}, {"a/b/c.json", true}, {"", false},
                        {"/etc/passwd", false},      {"../x.json", false}, {"a/../../x", false},
                        {"a//b", false},             {"./a", false},       {"a\\b", false},
                        {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(isSafeRelativePath(c.name), c.safe) << c.name;

  FakeHub hub;
  hub.addFile({"../escape.json", "{}"});
  TempDir cache;
  HubClient client(std::make_shared<HttpSession>(), cache.path() / "models", config(hub));
  EXPECT_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr), HubError);
  EXPECT_FALSE(fs::exists(cache.path() / "models" / "escape.json"));
  EXPECT_THROW(client.downloadSnapshot(kRepo, "../../etc", kPatterns, 8, nullptr), HubError);
}

TEST(HubClientTest, RepositoryIdentifiers) {
  EXPECT_EQ(RepoID::parse("mlx-community/gemma-4-e2b-it-4bit")->name, "gemma-4-e2b-it-4bit");
  for (const char* bad : {"gemma-4-e2b-it-4bit", "", "/name", "owner/", "a/b/c", "../x", "a/.."}) {
    EXPECT_FALSE(RepoID::parse(bad)) << bad;
  }
}

TEST(HubClientTest, ConfigurationFromTheEnvironment) {
  TempDir home;
  home.write(".cache/huggingface/token", "  file-token\n");
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv e("HF_ENDPOINT", std::string("https://hub.example/"));
  ScopedEnv t1("HF_TOKEN", std::nullopt), t2("HUGGING_FACE_HUB_TOKEN", std::nullopt);
  ScopedEnv t3("HF_TOKEN_PATH", std::nullopt), t4("HF_HOME", std::nullopt);
  HubConfig c = HubConfig::fromEnvironment();
  EXPECT_EQ(c.endpoint, "https://hub.example");
  EXPECT_EQ(c.token, "file-token");
  {
    ScopedEnv path("HF_TOKEN_PATH", home.write("other", "path-token").string());
    EXPECT_EQ(HubConfig::fromEnvironment().token, "path-token");
    ScopedEnv env2("HUGGING_FACE_HUB_TOKEN", std::string("env2-token"));
    EXPECT_EQ(HubConfig::fromEnvironment().token, "env2-token");
    ScopedEnv env1("HF_TOKEN", std::string("env1-token"));
    EXPECT_EQ(HubConfig::fromEnvironment().token, "env1-token");
  }
  ScopedEnv unset("HF_ENDPOINT", std::nullopt);
  EXPECT_EQ(HubConfig::fromEnvironment().endpoint, "https://huggingface.co");
}


// Regular files below `dir`, links not followed, with their sizes.
std::map<std::string, std::uintmax_t> regularFiles(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) files[fs::relative(it->path(), dir).string()] = it->file_size();
  }
  return files;
}

std::string flippedByte(std::string s) {
  s[s.size() / 2] = static_cast<char>(s[s.size() / 2] ^ 0x55);
  return s;
}

// A hub that goes on sending after the listed size: the client hangs up at the
// size and stores nothing. The hub's counter of sent bytes shows the client
// stopped reading long before the endless body's end (what the sockets buffer
// aside), and no file in the cache ever grew past the listed size.
TEST(HubClientTest, AnEndlessBodyStopsAtTheListedSize) {
  struct Case {
    const char* name;
    bool large;
    std::size_t size;
  };
  for (const Case& c : {Case{"small file", false, 1024}, Case{"large file through the redirect", true, 200000}}) {
    SCOPED_TRACE(c.name);
    FakeHub hub;
    hub.addFile({.path = "model.safetensors", .contents = bytes(c.size, 'e'), .large = c.large, .endless = true});
    TempDir cache;
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
    const std::string error = downloadError(client);
    EXPECT_EQ(error,
              "The downloaded model file model.safetensors is damaged (the hub sent more than its " +
                  std::to_string(c.size) + " bytes). Try the download again.");
    EXPECT_LT(hub.bytesSent(), FakeHub::kEndlessBytes / 4);
    for (const auto& [name, size] : regularFiles(cache.path())) EXPECT_LE(size, c.size) << name;
    EXPECT_FALSE(fs::exists(cache.path() / "models--owner--model" / "snapshots" / hub.commit() / "model.safetensors"));
  }
}

// When the listing names no hash, the hub's own headers do: the git blob id in
// the ETag of a small file, the sha256 in the X-Linked-Etag of the redirect
// for a large one (the storage host's ETag is not a hash of ours). Bytes of
// the right size that do not match are refused.
TEST(HubClientTest, VerifiesEveryFileAgainstAHash) {
  struct Case {
    const char* name;
    bool large;
    bool listHashes;
    bool corrupt;
  };
  const Case cases[] = {
      {"small file, hash from the ETag, wrong bytes", false, false, true},
      {"large file, hash from the X-Linked-Etag, wrong bytes", true, false, true},
      {"small file, listed hash, wrong bytes", false, true, true},
      {"small file, hash from the ETag, right bytes", false, false, false},
      {"large file, hash from the X-Linked-Etag, right bytes", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub;
    const std::string weights = bytes(c.large ? 120000 : 3000, 'v');
    hub.addFile({.path = "model.safetensors",
                 .contents = weights,
                 .large = c.large,
                 .listHashes = c.listHashes,
                 .served = c.corrupt ? flippedByte(weights) : ""});
    TempDir cache;
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
    const std::string error = downloadError(client);
    const fs::path repoDir = cache.path() / "models--owner--model";
    if (c.corrupt) {
      EXPECT_EQ(error,
                "The downloaded model file model.safetensors is damaged (its contents do not match the hub's "
                "checksum). Try the download again.");
      EXPECT_FALSE(fs::exists(repoDir / "snapshots" / hub.commit() / "model.safetensors"));
      for (const auto& [name, size] : regularFiles(repoDir / "blobs")) ADD_FAILURE() << "kept " << name;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(testing::readFile(repoDir / "snapshots" / hub.commit() / "model.safetensors"), weights);
    }
  }
}

// After a dropped transfer the resume asks for the rest, and the hub answers
// with a 206 of the right length that holds the file's first bytes. With no
// hash anywhere only the Content-Range can tell: the client does not append
// those bytes and fetches the whole file again.
TEST(HubClientTest, AWrongRangeIsNeverAppended) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large file" : "small file");
    FakeHub hub;
    const std::string weights = bytes(200000, 'r');
    hub.addFile({.path = "model.safetensors",
                 .contents = weights,
                 .large = large,
                 .dropAfterBytes = 50000,
                 .listHashes = false,
                 .hashHeaders = false,
                 .wrongRanges = true});
    TempDir cache;
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
    const fs::path snapshot = client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
    EXPECT_FALSE(hub.rangeHeaders().empty());
    EXPECT_TRUE(testing::readFile(snapshot / "model.safetensors") == weights);
  }
}

// A proxy that records what reaches it: the token of a plain-HTTP loopback hub
// never goes through it, and a host whose name merely starts with "127." is
// not this machine, so it gets no token in the clear.
TEST(HubClientTest, TheTokenTravelsInTheClearOnlyToThisMachine) {
  FakeHub hub, proxy;
  hub.addFile({"config.json", "{}"});
  ScopedEnv httpProxy("http_proxy", proxy.endpoint());
  ScopedEnv allProxy("all_proxy", std::nullopt), allProxyUpper("ALL_PROXY", std::nullopt);
  ScopedEnv noProxy("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);
  TempDir cache;
  {
    SCOPED_TRACE("loopback hub with http_proxy set");
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub, "secret-token"));
    EXPECT_EQ(downloadError(client), "");
    EXPECT_GT(hub.requestsWithAuthorization(), 0);
    EXPECT_EQ(proxy.requests(), 0);
  }
  {
    SCOPED_TRACE("a host named 127.example.invalid");
    std::string endpoint = hub.endpoint();
    endpoint.replace(endpoint.find("127.0.0.1"), 9, "127.example.invalid");
    HubClient client(std::make_shared<HttpSession>(), cache.path() / "other", HubConfig{endpoint, "secret-token"});
    const std::string error = downloadError(client);
    EXPECT_EQ(error.find("secret-token"), std::string::npos);
    // The request went out (through the proxy, as any plain request may), without the token.
    EXPECT_GT(proxy.requests(), 0);
    EXPECT_EQ(proxy.requestsWithAuthorization(), 0);
  }
}

// A token with a line break would become extra header lines; the client
// refuses it before any request, in a sentence without the token.
TEST(HubClientTest, RefusesATokenWithControlCharacters) {
  FakeHub hub;
  hub.addFile({"config.json", "{}"});
  TempDir cache;
  for (const std::string& token : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\nen", "tok\ten",
                                                          std::string("tok\0en", 6), "tok\x7f"}) {
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub, token));
    EXPECT_EQ(downloadError(client),
              "The Hugging Face access token contains control characters; correct HF_TOKEN or the token file and "
              "try again.");
  }
  EXPECT_EQ(hub.requests(), 0);
}

// A symbolic link the client did not make, at each place of the cache where it
// writes, pointing outside: the client refuses to go through it, and nothing
// outside changes.
TEST(HubClientTest, NeverFollowsALinkInsideTheCache) {
  const std::string config_json = bytes(5000, 'k');
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string at;
    bool toFile;  // the link points at a file outside (otherwise at a folder)
  };
  const Case cases[] = {
      {"blobs/" + testing::gitBlobIdOf(config_json) + ".incomplete", true},
      {"refs/main", true},
      {"snapshots/" + commit + ".incomplete", true},
      {"blobs", false},
      {"refs", false},
      {"snapshots", false},
      {"snapshots/" + commit, false},
      {"snapshots/" + commit + "/sub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    FakeHub hub;
    hub.setCommit(commit);
    hub.addFile({"config.json", config_json});
    hub.addFile({"sub/tokenizer.json", "{}"});
    TempDir cache, outside;
    const fs::path victim = outside.write("victim.txt", "precious");
    const fs::path repoDir = cache.path() / "models--owner--model";
    fs::create_directories((repoDir / c.at).parent_path());
    fs::create_symlink(c.toFile ? victim : outside.path(), repoDir / c.at);
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
    EXPECT_EQ(downloadError(client), "The model folder " + repoDir.string() + " holds a symbolic link at " + c.at +
                                         " that downloads do not follow. Remove the link and try again.");
    EXPECT_EQ(regularFiles(outside.path()), (std::map<std::string, std::uintmax_t>{{"victim.txt", 8}}));
    EXPECT_EQ(testing::readFile(victim), "precious");
  }
}

// Each failure is told as what happened.
TEST(HubClientTest, FailuresSayWhatHappened) {
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> setUp;
    std::string sentence;
  };
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2 + 1;
  const Case cases[] = {
      {"a file list over 64 MiB", [](FakeHub& hub) { hub.setListingPadding(65u << 20); },
       "The Hugging Face Hub sent a file list for owner/model that is too large to read (over 64 MiB)."},
      {"a listed file the hub does not have",
       [](FakeHub& hub) { hub.addFile({.path = "config.json", .contents = "{}", .missing = true}); },
       "The model file config.json of owner/model was not found on the Hugging Face Hub."},
      {"sizes whose sum overflows",
       [huge](FakeHub& hub) {
         hub.addFile({.path = "a.safetensors", .contents = "a", .listedSize = huge});
         hub.addFile({.path = "b.safetensors", .contents = "b", .listedSize = huge});
       },
       "The Hugging Face Hub sent an unreadable file list for owner/model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub;
    hub.addFile({"tokenizer.json", "{}"});
    c.setUp(hub);
    TempDir cache;
    HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
    EXPECT_EQ(downloadError(client), c.sentence);
  }
}

// The bytes in flight of a resumed file count the bytes already on disk: they
// never go back when a dropped transfer resumes in the same call, and start at
// the partial file's size in a later call.
TEST(HubClientTest, BytesInFlightCountTheBytesAlreadyOnDisk) {
  for (const bool laterCall : {false, true}) {
    SCOPED_TRACE(laterCall ? "resumed in a later call" : "resumed in the same call");
    FakeHub hub;
    hub.setThrottleMilliseconds(2);
    const std::string weights = bytes(200000, 'p');
    hub.addFile({.path = "model.safetensors", .contents = weights, .dropAfterBytes = 50000});
    TempDir cache;
    auto session = std::make_shared<HttpSession>();
    HubClient client(session, cache.path(), config(hub));
    if (laterCall) {
      hub.refuseAfterFirstDrop();
      EXPECT_NE(downloadError(client), "");
      hub.setRefusing(false);
    }
    std::atomic<bool> done{false};
    std::vector<std::int64_t> samples;
    std::thread monitor([&] {
      while (!done) {
        for (std::int64_t b : session->runningTransferBytes()) samples.push_back(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_EQ(downloadError(client), "");
    done = true;
    monitor.join();
    ASSERT_FALSE(samples.empty());
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
    if (laterCall) {
      EXPECT_GE(samples.front(), 50000);
    }
  }
}

}  // namespace
}  // namespace sorvan::hub
