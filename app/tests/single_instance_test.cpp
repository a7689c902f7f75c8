#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLockFile>
#include <QSignalSpy>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "tests/support/temp_dir.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;
using testing::TempDir;
using testing::ScopedEnv;

void ensureCoreApplication() {
  static int argc = 1;
  static char name[] = "single_instance_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// A later launch, started on its own thread: the running instance answers
// from this thread's event loop, as the application's does.
std::future<Outcome> launchElsewhere(const std::filesystem::path& folder, std::chrono::milliseconds timeout,
                                     QString token = {}) {
  return std::async(std::launch::async,
                    [folder, timeout, token] { return SingleInstance(folder).start(timeout, token); });
}

Outcome waitWithEvents(std::future<Outcome>& launch) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return launch.wait_for(0s) == std::future_status::ready; }, 20000));
  return launch.get();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureCoreApplication(); }
  TempDir dir;
  // Sockets go to the data folder, whatever the machine's runtime folder.
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverAndTheFirstIsAskedToComeForward) {
  const auto folder = dir.path() / "Sorvan";
  SingleInstance first(folder);
  ASSERT_EQ(first.start(), Outcome::first);
  EXPECT_TRUE(std::filesystem::exists(first.lockFilePath()));
  QSignalSpy activations(&first, &SingleInstance::activationRequested);

  auto second = launchElsewhere(folder, 10s);
  EXPECT_EQ(waitWithEvents(second), Outcome::handedOver);
  ASSERT_EQ(activations.count(), 1);
  EXPECT_EQ(activations.at(0).at(0).toString(), "");

  // And again: the first instance keeps listening.
  auto third = launchElsewhere(folder, 10s);
  EXPECT_EQ(waitWithEvents(third), Outcome::handedOver);
  EXPECT_EQ(activations.count(), 2);
}

// A later launch's activation token travels with the hand-over; one that
// could change the request (a space, a line end) or is far too long does not.
TEST_F(SingleInstanceTest, TheActivationTokenIsHandedOver) {
  const auto folder = dir.path() / "Sorvan";
  SingleInstance first(folder);
  ASSERT_EQ(first.start(), Outcome::first);
  QSignalSpy activations(&first, &SingleInstance::activationRequested);
  const std::pair<QString, QString> cases[] = {{"kwin-42_x.Y", "kwin-42_x.Y"},
                                               {"two words", ""},
                                               {"line\nactivate", ""},
                                               {QString(300, 'a'), ""}};
  for (const auto& [sent, received] : cases) {
    auto later = launchElsewhere(folder, 10s, sent);
    EXPECT_EQ(waitWithEvents(later), Outcome::handedOver) << sent.toStdString();
    ASSERT_FALSE(activations.isEmpty());
    EXPECT_EQ(activations.takeLast().at(0).toString(), received) << sent.toStdString();
  }
}

TEST_F(SingleInstanceTest, EachDataFolderHasItsOwnInstance) {
  SingleInstance a(dir.path() / "one");
  SingleInstance b(dir.path() / "two");
  EXPECT_EQ(a.start(), Outcome::first);
  EXPECT_EQ(b.start(), Outcome::first);
  EXPECT_NE(a.socketPath(), b.socketPath());
}

// The lock's holder is alive but never answers (here: a bare lock, no
// socket): the later launch says so and never takes the folder.
TEST_F(SingleInstanceTest, AHolderThatDoesNotAnswerFailsTheHandOver) {
  const auto folder = dir.path() / "Sorvan";
  std::filesystem::create_directories(folder);
  SingleInstance probe(folder);
  QLockFile held(QString::fromStdString(probe.lockFilePath().string()));
  ASSERT_TRUE(held.tryLock(0));

  SingleInstance later(folder);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(later.start(300ms), Outcome::handOverFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(later.failureMessage(Outcome::handOverFailed).find("already running"), std::string::npos);
  EXPECT_TRUE(held.isLocked());
}

// An instance killed outright leaves its lock file and socket behind; the
// next launch takes both over instead of waiting for an answer.
TEST_F(SingleInstanceTest, ALockLeftByACrashedInstanceIsTakenOver) {
  const auto folder = dir.path() / "Sorvan";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SingleInstance crashed(folder);
    _exit(crashed.start(0ms) == Outcome::first ? 0 : 1);  // no unlock, no clean-up
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(folder / "instance.lock"));

  SingleInstance next(folder);
  EXPECT_EQ(next.start(1s), Outcome::first);
  QSignalSpy activations(&next, &SingleInstance::activationRequested);
  auto later = launchElsewhere(folder, 10s);
  EXPECT_EQ(waitWithEvents(later), Outcome::handedOver);
  EXPECT_EQ(activations.count(), 1);
}

TEST_F(SingleInstanceTest, AFolderThatCannotBeWrittenFailsToLock) {
  const auto file = dir.write("plain-file", "x");
  SingleInstance instance(file / "Sorvan");
  EXPECT_EQ(instance.start(100ms), Outcome::lockFailed);
  EXPECT_NE(instance.failureMessage(Outcome::lockFailed).find("could not lock"), std::string::npos);
}

}  // namespace
}  // namespace sorvan
