#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalServer>
#include <QLockFile>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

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
// socket, as a running copy of the previous version, which locked with
// QLockFile, holds it): the later launch says so and never takes the folder.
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

std::string thisHost() { return QSysInfo::machineHostName().toStdString(); }

std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void overwrite(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A process id that no process has (above any pid_max Linux allows).
constexpr char kDeadPid[] = "2147483646";

// A lock file is only what was written into it; nothing holds its kernel
// lock. Whatever it names (another machine, a process that is gone, even
// this very process), the launch takes it over at once and writes itself in.
struct LeftLockFile {
  const char* name;
  std::string contents;
};

class ALockFileWithNoLiveHolder : public SingleInstanceTest, public ::testing::WithParamInterface<LeftLockFile> {};

TEST_P(ALockFileWithNoLiveHolder, IsTakenOver) {
  const auto folder = dir.path() / "Sorvan";
  std::filesystem::create_directories(folder);
  overwrite(folder / "instance.lock", GetParam().contents);

  SingleInstance next(folder);
  ASSERT_EQ(next.start(0ms), Outcome::first);
  std::istringstream written(contentsOf(next.lockFilePath()));
  std::string pid, app, host;
  std::getline(written, pid);
  std::getline(written, app);
  std::getline(written, host);
  EXPECT_EQ(pid, std::to_string(getpid()));
  EXPECT_EQ(app, "single_instance_test");
  EXPECT_EQ(host, thisHost());

  QSignalSpy activations(&next, &SingleInstance::activationRequested);
  auto later = launchElsewhere(folder, 10s);
  EXPECT_EQ(waitWithEvents(later), Outcome::handedOver);
  EXPECT_EQ(activations.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ALockFileWithNoLiveHolder,
    ::testing::Values(
        // The previous version's QLockFile layout, left by a copy that crashed on another machine.
        LeftLockFile{"AnotherMachine", "4242\nsorvan\nother-workstation\n"},
        LeftLockFile{"AnotherMachineWithItsIds", "4242\nsorvan\nother-workstation\n0123abcd\n4567ef89\n"},
        LeftLockFile{"AProcessGoneHere", std::string(kDeadPid) + "\nsorvan\n" + thisHost() + "\n"},
        // A live process of the same name: the previous version would have waited for it for good.
        LeftLockFile{"ALiveProcessHereThatHoldsNoLock",
                     std::to_string(getpid()) + "\nsingle_instance_test\n" + thisHost() + "\n"},
        LeftLockFile{"Empty", ""}, LeftLockFile{"NotText", std::string("\xff\0\x01\n\n\n\x7f", 7)}),
    [](const auto& info) { return std::string(info.param.name); });

// The same data folder reached through another spelling: a linked folder or
// parent, a trailing slash, "." and ".." (after a link, ".." leaves the
// link's target, not the link), a relative path. The later launch finds the
// running one's socket and hands over at once, wherever sockets live.
struct Spelling {
  const char* name;
  std::string first, later;  // below the test folder, or from the working folder when `relative`
  bool relative = false;
};

class ASecondLaunchThroughAnotherSpelling
    : public SingleInstanceTest,
      public ::testing::WithParamInterface<std::tuple<Spelling, bool /* runtime folder */>> {};

TEST_P(ASecondLaunchThroughAnotherSpelling, HandsOverAtOnce) {
  const auto& [spelling, withRuntimeFolder] = GetParam();
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "home" / "Sorvan");
  fs::create_directories(dir.path() / "home" / "nested" / "deeper");
  fs::create_directories(dir.path() / "run");
  fs::create_directory_symlink(dir.path() / "home", dir.path() / "home-link");
  fs::create_directory_symlink(dir.path() / "home" / "Sorvan", dir.path() / "sorvan-link");
  fs::create_directory_symlink(dir.path() / "home" / "nested" / "deeper", dir.path() / "deeper-link");
  ScopedEnv socketsIn("XDG_RUNTIME_DIR",
                      withRuntimeFolder ? std::optional<std::string>((dir.path() / "run").string()) : std::nullopt);
  const auto spelled = [&](const std::string& below) {
    const fs::path path = dir.path().string() + "/" + below;
    return spelling.relative ? fs::relative(path, fs::current_path()) : path;
  };

  SingleInstance first(spelled(spelling.first));
  ASSERT_EQ(first.start(), Outcome::first);
  QSignalSpy activations(&first, &SingleInstance::activationRequested);
  const fs::path later = spelled(spelling.later);
  EXPECT_EQ(SingleInstance(later).socketPath(), first.socketPath());
  auto launch = launchElsewhere(later, 10s);
  EXPECT_EQ(waitWithEvents(launch), Outcome::handedOver) << later;
  EXPECT_EQ(activations.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASecondLaunchThroughAnotherSpelling,
    ::testing::Combine(
        ::testing::Values(Spelling{"LinkedParent", "home/Sorvan", "home-link/Sorvan"},
                          Spelling{"FirstThroughTheLink", "home-link/Sorvan", "home/Sorvan"},
                          Spelling{"LinkedFolder", "home/Sorvan", "sorvan-link"},
                          Spelling{"TrailingSlash", "home/Sorvan", "home/Sorvan/"},
                          Spelling{"Dot", "home/Sorvan", "./home/./Sorvan"},
                          Spelling{"DotDot", "home/Sorvan", "home/nested/../Sorvan"},
                          Spelling{"DotDotAfterALink", "home/Sorvan", "deeper-link/../../Sorvan"},
                          Spelling{"Relative", "home/Sorvan", "home/Sorvan", true}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_SocketInRuntimeFolder" : "_SocketInDataFolder");
    });

// A holder that is alive keeps the folder whatever its lock file says; the
// later launch reports it (naming the holder's machine and the lock file
// when that is another one) and leaves the file as it is. Once the holder
// ends, the folder is free at once.
enum class Holder { anotherProcess, thisProcess };

struct LiveLock {
  const char* name;
  std::optional<std::string> contents;  // written over the holder's own; none: as it wrote them
  bool namesAnotherMachine = false;
};

class ALiveHolder : public SingleInstanceTest, public ::testing::WithParamInterface<std::tuple<LiveLock, Holder>> {};

// A holding instance in a child process, which never runs an event loop
// and so never answers; it ends when the returned pipe's write end closes.
struct ChildHolder {
  pid_t pid = -1;
  int release = -1;
};

ChildHolder holdInChild(const std::filesystem::path& folder) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    SingleInstance holder(folder);
    const char started = holder.start(0ms) == Outcome::first ? 'y' : 'n';
    if (write(ready[1], &started, 1) != 1) _exit(2);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    _exit(0);  // no clean-up, as if killed
  }
  close(ready[1]);
  close(release[0]);
  char started = 'n';
  if (child < 0 || read(ready[0], &started, 1) != 1 || started != 'y') {
    close(release[1]);
    close(ready[0]);
    return {};
  }
  close(ready[0]);
  return {child, release[1]};
}

TEST_P(ALiveHolder, IsNeverTakenOver) {
  const auto& [lock, holderKind] = GetParam();
  const auto folder = dir.path() / "Sorvan";
  ChildHolder child;
  std::optional<SingleInstance> inThisProcess;
  if (holderKind == Holder::anotherProcess) {
    child = holdInChild(folder);
    ASSERT_GT(child.pid, 0);
  } else {
    inThisProcess.emplace(folder);
    ASSERT_EQ(inThisProcess->start(0ms), Outcome::first);  // answers only from the event loop, which is busy below
  }
  const auto lockFile = folder / "instance.lock";
  if (lock.contents) overwrite(lockFile, *lock.contents);
  const std::string held = contentsOf(lockFile);

  SingleInstance later(folder);
  EXPECT_EQ(later.start(300ms), Outcome::handOverFailed);
  EXPECT_EQ(contentsOf(lockFile), held);
  const std::string message = later.failureMessage(Outcome::handOverFailed);
  EXPECT_NE(message.find("already running"), std::string::npos) << message;
  EXPECT_EQ(message.find("other-workstation") != std::string::npos, lock.namesAnotherMachine) << message;
  EXPECT_EQ(message.find(lockFile.string()) != std::string::npos, lock.namesAnotherMachine) << message;

  if (child.pid > 0) {
    close(child.release);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  }
  inThisProcess.reset();
  SingleInstance next(folder);
  EXPECT_EQ(next.start(0ms), Outcome::first);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ALiveHolder,
    ::testing::Combine(
        ::testing::Values(LiveLock{"AsWritten", std::nullopt},
                          LiveLock{"NamingAnotherMachine", "4242\nsorvan\nother-workstation\n", true},
                          LiveLock{"NamingAProcessGoneHere", std::string(kDeadPid) + "\nsorvan\n" + thisHost() + "\n"},
                          LiveLock{"Emptied", ""}),
        ::testing::Values(Holder::anotherProcess, Holder::thisProcess)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Holder::anotherProcess ? "_InAnotherProcess" : "_InThisProcess");
    });

// A launch that comes while the running instance ends must never have its
// fresh socket removed by the ending one: the listener (whose closing
// removes the socket file) goes before the lock does. A launch made at the
// very moment the listener goes still finds the folder locked; the next one
// takes it and keeps its socket.
class TheEndingInstance : public SingleInstanceTest, public ::testing::WithParamInterface<bool /* runtime folder */> {};

TEST_P(TheEndingInstance, ClosesItsListenerBeforeReleasingTheLock) {
  const auto folder = dir.path() / "Sorvan";
  std::filesystem::create_directories(dir.path() / "run");
  ScopedEnv socketsIn("XDG_RUNTIME_DIR",
                      GetParam() ? std::optional<std::string>((dir.path() / "run").string()) : std::nullopt);
  auto ending = std::make_unique<SingleInstance>(folder);
  ASSERT_EQ(ending->start(0ms), Outcome::first);
  const auto socket = ending->socketPath();
  auto* listener = ending->findChild<QLocalServer*>();
  ASSERT_NE(listener, nullptr);
  std::optional<Outcome> racing;
  std::unique_ptr<SingleInstance> racer;
  QObject::connect(listener, &QObject::destroyed, [&] {
    EXPECT_FALSE(std::filesystem::exists(socket));
    racer = std::make_unique<SingleInstance>(folder);
    racing = racer->start(0ms);
  });
  ending.reset();
  ASSERT_TRUE(racing.has_value());
  EXPECT_EQ(*racing, Outcome::handOverFailed);
  racer.reset();

  SingleInstance next(folder);
  ASSERT_EQ(next.start(0ms), Outcome::first);
  EXPECT_TRUE(std::filesystem::exists(socket));
  auto later = launchElsewhere(folder, 10s);
  EXPECT_EQ(waitWithEvents(later), Outcome::handedOver);
}

INSTANTIATE_TEST_SUITE_P(Cases, TheEndingInstance, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "SocketInRuntimeFolder" : "SocketInDataFolder");
});

}  // namespace
}  // namespace sorvan
