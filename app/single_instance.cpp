#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSysInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

namespace sorvan {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The one request, "activate" with an optional activation token after a
// space, and its answer, each a line.
constexpr char kRequest[] = "activate";
constexpr char kAnswer[] = "activated\n";
// A peer that sends more than this without a line end is not a later launch.
constexpr qint64 kLongestLine = 512;
constexpr qsizetype kLongestToken = 256;

// Activation tokens are opaque, but never hold spaces or control characters.
bool isPlausibleToken(const QByteArray& token) {
  if (token.isEmpty() || token.size() > kLongestToken) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

QString qPath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The rest of the time to `deadline`, at least 1 ms and at most `cap`.
int remainingMs(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp(left, 1ms, cap).count());
}

// One attempt to reach the running instance and have it come forward.
bool askToComeForward(const fs::path& socket, const QByteArray& token,
                      std::chrono::steady_clock::time_point deadline) {
  QLocalSocket peer;
  peer.connectToServer(qPath(socket));
  if (!peer.waitForConnected(remainingMs(deadline, 1000ms))) return false;
  peer.write(QByteArray(kRequest) + (isPlausibleToken(token) ? " " + token : QByteArray()) + "\n");
  if (!peer.waitForBytesWritten(remainingMs(deadline, 1000ms))) return false;
  // The running instance answers from its event loop, which may still be
  // busy starting up (opening the library), so the answer may take a while.
  while (!peer.canReadLine()) {
    if (peer.bytesAvailable() > kLongestLine || std::chrono::steady_clock::now() >= deadline) return false;
    if (!peer.waitForReadyRead(remainingMs(deadline, 1000ms)) && peer.state() == QLocalSocket::UnconnectedState &&
        !peer.canReadLine()) {
      return false;
    }
  }
  return peer.readLine(kLongestLine) == kAnswer;
}

std::string systemError(int error) { return std::error_code(error, std::generic_category()).message(); }

// True when `fd` is still the file at `path` (not one removed, or replaced, since it was opened).
bool isFileAt(int fd, const fs::path& path) {
  struct stat open = {}, named = {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// What a lock file says of its holder, in the layout QLockFile also writes
// (so earlier versions read it too): process id, program name and machine,
// a line each.
std::string holderLines() {
  std::error_code ec;
  std::string program = fs::read_symlink("/proc/self/exe", ec).filename().string();
  if (program.empty()) program = "sorvan";
  return std::to_string(::getpid()) + "\n" + program + "\n" + QSysInfo::machineHostName().toStdString() + "\n";
}

// The machine a lock file names when that is not this one; empty when it
// names this one, none, or nothing that reads as a machine's name.
std::string otherMachineNamedIn(const fs::path& lockFile) {
  constexpr std::size_t kHead = 1024, kLongestHostName = 255;
  std::ifstream in(lockFile, std::ios::binary);
  std::string head(kHead, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t first = head.find('\n');
  const std::size_t second = first == std::string::npos ? first : head.find('\n', first + 1);
  const std::size_t third = second == std::string::npos ? second : head.find('\n', second + 1);
  if (third == std::string::npos) return {};
  std::string host = head.substr(second + 1, third - second - 1);
  const bool readable = !host.empty() && host.size() <= kLongestHostName &&
                        std::all_of(host.begin(), host.end(), [](char c) { return c > ' ' && c < 0x7F; });
  if (!readable || host == QSysInfo::machineHostName().toStdString()) return {};
  return host;
}

}  // namespace

// The folder's lock: flock() on the lock file. It belongs to the open file,
// not to the process, so two instances in one process exclude each other as
// two processes do. The kernel drops it when the file is closed, by the
// process ending however it ends, and a network file system (which keeps it
// on the server as a lock of the whole file) drops it with its client, so
// what the file says never decides who holds the folder. The previous
// version's QLockFile took the same lock, so a running copy of that version
// keeps its folder too.
class SingleInstance::FolderLock {
 public:
  enum class State { taken, held, failed };

  explicit FolderLock(fs::path file) : file_(std::move(file)) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Removes the file while still holding it, then lets go: a launch that
  // opened the file meanwhile sees it gone and opens the path again.
  ~FolderLock() {
    if (fd_ < 0) return;
    if (isFileAt(fd_, file_)) ::unlink(file_.c_str());
    ::close(fd_);
  }

  // One attempt to take the lock, creating the file; on failed, `failure`
  // says why (a folder that cannot be written, a file system without locks).
  State tryTake(std::string& failure) {
    // A holder removes the file before it lets go, so the lock of a file no
    // longer at the path guards nothing: open the path again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) {
        failure = systemError(errno);
        return State::failed;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK || error == EINTR) return State::held;
        failure = systemError(error);
        return State::failed;
      }
      if (isFileAt(fd, file_)) {
        fd_ = fd;
        writeHolder();
        return State::taken;
      }
      ::close(fd);
    }
    return State::held;
  }

 private:
  // For the messages of later launches only: the lock holds whatever the
  // file says, so a failed write (a full disk) is not a failure. Synced, so
  // that another machine reading the file over the network sees it.
  void writeHolder() {
    const std::string lines = holderLines();
    if (::ftruncate(fd_, 0) != 0) return;
    if (::pwrite(fd_, lines.data(), lines.size(), 0) == static_cast<ssize_t>(lines.size())) ::fdatasync(fd_);
  }

  fs::path file_;
  int fd_ = -1;
};

SingleInstance::SingleInstance(fs::path dataFolder, QObject* parent)
    : QObject(parent), dataFolder_(std::move(dataFolder)) {}

SingleInstance::~SingleInstance() {
  // The listener goes before the lock: closing it removes the socket file,
  // which, once the lock is free, may already be a later launch's.
  delete server_;
  server_ = nullptr;
  lock_.reset();
}

fs::path SingleInstance::lockFilePath() const { return dataFolder_ / "instance.lock"; }

fs::path SingleInstance::socketPath() const {
  // Named after the folder itself, its path with every link resolved: a
  // launch that reaches it through a link, ".", ".." or a trailing slash
  // finds the same socket (an ordinary path keeps the name earlier versions
  // gave it). A folder not made yet has only its spelling.
  std::error_code ec;
  fs::path folder = fs::canonical(dataFolder_, ec);
  if (ec) folder = fs::absolute(dataFolder_, ec).lexically_normal();
  // The user's runtime folder is private to the user and short enough for a
  // socket's path; the data folder serves when there is none.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && fs::path(runtime.toStdString()).is_absolute() &&
      fs::is_directory(runtime.toStdString(), ec)) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(folder.string()), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return fs::path(runtime.toStdString()) / ("sorvan-" + digest.toStdString() + ".socket");
  }
  return folder / "instance.socket";
}

SingleInstance::Outcome SingleInstance::start(std::chrono::milliseconds handOverTimeout,
                                              const QString& activationToken) {
  std::error_code ec;
  fs::create_directories(dataFolder_, ec);
  lock_ = std::make_unique<FolderLock>(lockFilePath());
  lockError_.clear();
  holderHost_.clear();
  const auto deadline = std::chrono::steady_clock::now() + handOverTimeout;
  for (;;) {
    switch (lock_->tryTake(lockError_)) {
      case FolderLock::State::taken:
        listen();
        return Outcome::first;
      case FolderLock::State::failed:
        lock_.reset();
        return Outcome::lockFailed;
      case FolderLock::State::held:
        break;
    }
    // The holder may be starting up and not listen yet, or be quitting, in
    // which case its lock comes free. One on another machine never answers
    // (sockets are this machine's), but it too is given the whole time: for
    // a moment after a new holder takes the lock, the file still names the
    // one before it.
    if (askToComeForward(socketPath(), activationToken.toUtf8(), deadline)) {
      lock_.reset();
      return Outcome::handedOver;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock_.reset();
      holderHost_ = otherMachineNamedIn(lockFilePath());
      return Outcome::handOverFailed;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::string SingleInstance::failureMessage(Outcome outcome) const {
  switch (outcome) {
    case Outcome::handOverFailed:
      if (!holderHost_.empty()) {
        return "Sorvan is already running with the library in " + dataFolder_.string() + " on another computer, " +
               holderHost_ + ", which cannot be asked to come forward from here. Close Sorvan on " + holderHost_ +
               " and try again. If that computer stopped without closing it, its lock on " +
               lockFilePath().string() + " comes free once the file server notices.";
      }
      return "Sorvan is already running with the library in " + dataFolder_.string() +
             ", but it did not answer. Close the other copy of Sorvan and try again.";
    case Outcome::lockFailed:
      return "Sorvan could not lock its data folder " + dataFolder_.string() +
             (lockError_.empty() ? "." : " (" + lockError_ + ").");
    case Outcome::first:
    case Outcome::handedOver:
      break;
  }
  return {};
}

void SingleInstance::listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Holding the lock means no running instance listens there: a socket file
  // left behind is from one that crashed.
  QLocalServer::removeServer(qPath(socketPath()));
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::answer);
  // Without the socket this instance still runs; later launches then say
  // that it did not answer.
  server_->listen(qPath(socketPath()));
}

void SingleInstance::answer() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
      if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > kLongestLine) peer->abort();
        return;
      }
      const QByteArray line = peer->readLine(kLongestLine).chopped(1);
      const qsizetype space = line.indexOf(' ');
      if ((space < 0 ? line : line.left(space)) == kRequest) {
        const QByteArray token = space < 0 ? QByteArray() : line.mid(space + 1);
        emit activationRequested(isPlausibleToken(token) ? QString::fromLatin1(token) : QString());
        peer->write(kAnswer);
        peer->flush();
      }
      peer->disconnectFromServer();
    });
  }
}

}  // namespace sorvan
