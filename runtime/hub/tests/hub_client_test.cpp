/*
 * Runs HubClient against a FakeHub and a temporary cache, then compares the snapshot folder on
 * disk with what the hub counted. The usual course is to add files, build a client with config(),
 * call downloadSnapshot for kRepo and kPatterns, and check files, links, markers or the error.
 * Tests of resuming, reuse and offline work call it twice over the same cache, since the disk is
 * what carries state from one call to the next. The last two tests need no hub: they check the
 * parsing of repository names and the reading of the environment.
 */
#include "runtime/hub/hub_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "runtime/hub/tests/fake_hub.h"
#include "tests/support/temp_dir.h"

namespace sorvan::hub {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::ScopedEnv;
using testing::TempDir;

// As "*" also matches "/", "*.json" takes "sub/dir/tokenizer.json" as well; a README.md matches
// none of these.
const std::vector<std::string> kPatterns = {"*.safetensors", "*.json", "chat_template.jinja"};

std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  // The pattern is the same on every run and repeats only after 251 bytes ('a' gives "aho..." at
  // the start), so a resume that joins the parts at a wrong offset shows up as different contents.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

HubConfig config(const FakeHub& hub, std::optional<std::string> token = std::nullopt) {
  // Passing a whole configuration keeps the endpoint and token of the machine's own environment
  // out of the tests.
  return HubConfig{hub.endpoint(), std::move(token)};
}

bool anyIncomplete(const fs::path& dir) {
  std::error_code ec;
  // Both partial blobs and the marker of an unfinished snapshot end in ".incomplete", so either
  // makes this true. A folder that does not exist sets the error code and counts as having none.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().extension() == ".incomplete") return true;
  }
  return false;
}

const RepoID kRepo{"owner", "model"};

// Starts a download and cancels it after 300 ms, partial files left behind.
void downloadThenCancel(const HubClient& client) {
  std::stop_source stop;
  // downloadSnapshot blocks its caller, so the stop has to come from a second thread. The caller
  // must throttle the hub enough for the download to outlast the 300 ms, or nothing is thrown.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  // EXPECT and not ASSERT: a return at this point would destroy a thread that has not been joined,
  // which ends the whole program.
  EXPECT_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr, stop.get_token()), Cancelled);
  canceller.join();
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
  // The link's own text is compared, not the file it leads to, so an absolute link would fail even
  // though it opens the right blob.
  EXPECT_EQ(fs::read_symlink(snapshot / "model.safetensors"),
            fs::path("../../blobs") / testing::sha256HexOf(weights));
  EXPECT_EQ(testing::readFile(repoDir / "refs" / "main"), hub.commit());
  EXPECT_FALSE(anyIncomplete(repoDir));
  // The large file came through the redirect host, which never saw the token.
  EXPECT_EQ(hub.authorizationHeadersOnRedirectHost(), 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, reports.back().second);
  // The total covers the matching files only: 300000 + 23 + 2 = 300025 bytes, without the README.
  EXPECT_EQ(reports.back().second, static_cast<std::int64_t>(weights.size() + config_json.size() + 2));

  // A second call finds every blob in place and fetches nothing.
  const int requests = hub.fileRequests();
  client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
  // fileRequests() counts requests for bodies, not for the listing, so the second call may still
  // ask the hub which files there are.
  EXPECT_EQ(hub.fileRequests(), requests);
}

TEST(HubClientTest, AccessErrorsAreSentencesWithoutTheToken) {
  FakeHub hub;
  hub.addFile({"config.json", "{}"});
  hub.setRequiredToken("right-token");
  TempDir cache;
  // No token and a wrong one both get a 401; each time the message must name the repository and
  // must not repeat the token.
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
  // The same cache is used on purpose: the refused attempts must leave nothing behind that stops a
  // later one with the right token.
  EXPECT_NO_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr));
  HubClient missing(std::make_shared<HttpSession>(), cache.path(), config(hub, "right-token"));
  // The fake hub serves one repository, so its listing answers 404 here although the token is
  // right.
  EXPECT_THROW(missing.downloadSnapshot(RepoID{"owner", "absent"}, "main", kPatterns, 8, nullptr), HubError);
}

TEST(HubClientTest, ResumesAfterADroppedConnection) {
  FakeHub hub;
  const std::string weights = bytes(200000, 'w');
  // The empty string leaves the listed checksum true; only the connection fails, after 50000 of
  // the 200000 bytes.
  hub.addFile({"model.safetensors", weights, true, "", /*dropAfterBytes=*/50000});
  TempDir cache;
  HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
  fs::path snapshot = client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
  EXPECT_EQ(testing::readFile(snapshot / "model.safetensors"), weights);
  auto ranges = hub.rangeHeaders();
  ASSERT_FALSE(ranges.empty());
  // One call survives the drop by asking again. A first range of "bytes=0-" would mean that it
  // started over instead of keeping what it had.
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
    // When the hub refuses from the start, this drop is still pending and falls into the second
    // call, which then has to resume within itself.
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
      // The whole sentence is compared, so both ways of failing must end in the same words for the
      // user.
      EXPECT_EQ(std::string(e.what()), unavailable);
    }
    hub.setRefusing(false);
    const fs::path snapshot = client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
    EXPECT_EQ(testing::readFile(snapshot / "model.safetensors"), weights);
    // After the drop the transfer went on from the bytes it had.
    if (!fromTheStart) {
      // The ranges are checked for this case alone, where a partial file was left by the failed
      // call. In the other case a range would prove nothing about resuming between calls.
      EXPECT_FALSE(hub.rangeHeaders().empty());
    }
  }
}

TEST(HubClientTest, RefusesAFileWhoseChecksumDoesNotMatch) {
  FakeHub hub;
  // The listing promises a sha256 of 64 times "a", which these contents do not have, so the size
  // is right and only the hash can expose the file.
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
  // With the hub gone the client looks for a complete snapshot on disk. The marked one must not be
  // offered, so this call fails as well.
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
  // A new client with a new session shows that the snapshot is found from the disk and not from
  // anything the first client remembered.
  HubClient offline(std::make_shared<HttpSession>(), cache.path(), HubConfig{endpoint, std::nullopt});
  EXPECT_EQ(offline.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr), first);
  try {
    // The other repository was never fetched, so there is no snapshot to fall back on and the
    // connection failure must be reported.
    offline.downloadSnapshot(RepoID{"owner", "other"}, "main", kPatterns, 8, nullptr);
    FAIL();
  } catch (const HubError& e) {
    EXPECT_NE(std::string(e.what()).find("could not be reached"), std::string::npos);
  }
}

TEST(HubClientTest, FetchesAtMostTheGivenNumberOfFilesAtOnce) {
  FakeHub hub;
  hub.setThrottleMilliseconds(5);
  // Twelve files exceed the limit of eight, so the limit is really put to use. Each body takes ten
  // chunks of 5 ms, long enough for transfers to overlap.
  for (int i = 0; i < 12; ++i) hub.addFile({"part-" + std::to_string(i) + ".safetensors", bytes(40000, char('a' + i))});
  TempDir cache;
  auto shared = std::make_shared<HttpSession>();
  HubClient client(shared, cache.path(), config(hub));
  std::atomic<bool> done{false};
  // Needs no atomic: the monitor alone writes it, and it is read only after the join.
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
  // Without this lower bound a client that fetched one file after another would pass the check
  // against eight.
  EXPECT_GT(hub.maxConcurrentTransfers(), 1);
  EXPECT_GT(maxInFlight, 0);
  // Every transfer must have left the session by the time the call returns.
  EXPECT_TRUE(shared->runningTransferBytes().empty());
}

TEST(HubClientTest, CancellationKeepsPartialFiles) {
  FakeHub hub;
  hub.setThrottleMilliseconds(20);
  hub.addFile({"model.safetensors", bytes(400000, 'c'), true});
  TempDir cache;
  HubClient client(std::make_shared<HttpSession>(), cache.path(), config(hub));
  // At 20 ms for each 4096 bytes the file needs about two seconds, so the stop after 300 ms falls
  // in the middle of it.
  downloadThenCancel(client);
  EXPECT_TRUE(anyIncomplete(cache.path() / "models--owner--model"));
}

// A resumed transfer counts the bytes already in its partial file: progress
// after a resume starts where the stopped download left off.
TEST(HubClientTest, AResumedTransferCountsTheBytesAlreadyOnDisk) {
  FakeHub hub;
  hub.setThrottleMilliseconds(20);
  hub.addFile({"model.safetensors", bytes(400000, 'c'), true});
  TempDir cache;
  auto session = std::make_shared<HttpSession>();
  HubClient client(session, cache.path(), config(hub));
  downloadThenCancel(client);
  std::int64_t onDisk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache.path())) {
    if (entry.path().extension() == ".incomplete" && entry.is_regular_file()) {
      onDisk = static_cast<std::int64_t>(entry.file_size());
    }
  }
  // This check may leave the test early, so it has to come before the monitor thread is started.
  ASSERT_GT(onDisk, 0);

  std::atomic<bool> done{false};
  std::vector<std::int64_t> samples;
  std::thread monitor([&] {
    while (!done) {
      for (auto b : session->runningTransferBytes()) samples.push_back(b);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr);
  done = true;
  monitor.join();
  ASSERT_FALSE(samples.empty());
  // The smallest sample decides: a count that began again at zero would fall below the bytes on
  // disk. The upper bound catches the opposite error, counting the kept bytes twice.
  EXPECT_GE(*std::min_element(samples.begin(), samples.end()), onDisk);
  EXPECT_LE(*std::max_element(samples.begin(), samples.end()), 400000);
}

TEST(HubClientTest, RejectsNamesThatEscapeTheRepositoryFolder) {
  struct Case {
    std::string name;
    bool safe;
  };
  // Names are refused and not repaired: "a/../../x" is turned down for its ".." parts, and "a//b"
  // for its empty one. The last row carries its length because a NUL would otherwise cut it to the
  // harmless "a".
  const Case cases[] = {{"model.safetensors", true}, {"a/b/c.json", true}, {"", false},
                        {"/etc/passwd", false},      {"../x.json", false}, {"a/../../x", false},
                        {"a//b", false},             {"./a", false},       {"a\\b", false},
                        {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(isSafeRelativePath(c.name), c.safe) << c.name;

  FakeHub hub;
  // The name matches "*.json", so it is not filtered out by the patterns and must be refused for
  // its path.
  hub.addFile({"../escape.json", "{}"});
  TempDir cache;
  // The cache sits one level down, so a file written just outside it would still land in the
  // temporary folder.
  HubClient client(std::make_shared<HttpSession>(), cache.path() / "models", config(hub));
  EXPECT_THROW(client.downloadSnapshot(kRepo, "main", kPatterns, 8, nullptr), HubError);
  EXPECT_FALSE(fs::exists(cache.path() / "models" / "escape.json"));
  // A revision becomes a file name under refs/, so it must not climb out of the repository folder
  // either.
  EXPECT_THROW(client.downloadSnapshot(kRepo, "../../etc", kPatterns, 8, nullptr), HubError);
}

TEST(HubClientTest, RepositoryIdentifiers) {
  EXPECT_EQ(RepoID::parse("mlx-community/gemma-4-e2b-it-4bit")->name, "gemma-4-e2b-it-4bit");
  // Exactly one slash with something on both sides is required, and since the parts form a folder
  // name, ".." is refused on either side.
  for (const char* bad : {"gemma-4-e2b-it-4bit", "", "/name", "owner/", "a/b/c", "../x", "a/.."}) {
    EXPECT_FALSE(RepoID::parse(bad)) << bad;
  }
}

TEST(HubClientTest, ConfigurationFromTheEnvironment) {
  TempDir home;
  home.write(".cache/huggingface/token", "  file-token\n");
  // HOME points to the temporary folder and the token variables are cleared, so a token that the
  // user of this machine really has can neither be read nor decide the result.
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv e("HF_ENDPOINT", std::string("https://hub.example/"));
  ScopedEnv t1("HF_TOKEN", std::nullopt), t2("HUGGING_FACE_HUB_TOKEN", std::nullopt);
  ScopedEnv t3("HF_TOKEN_PATH", std::nullopt), t4("HF_HOME", std::nullopt);
  HubConfig c = HubConfig::fromEnvironment();
  // The slash at the end is dropped, and below the blanks and line break around the token in the
  // file.
  EXPECT_EQ(c.endpoint, "https://hub.example");
  EXPECT_EQ(c.token, "file-token");
  {
    // Each source is added while the weaker ones stay set, so every step proves precedence: the
    // named file beats the one under HOME, HUGGING_FACE_HUB_TOKEN beats the file, and HF_TOKEN
    // beats them all.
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

}  // namespace
}  // namespace sorvan::hub
