#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <algorithm>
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

}  // namespace

SingleInstance::SingleInstance(fs::path dataFolder, QObject* parent)
    : QObject(parent), dataFolder_(std::move(dataFolder)) {}

SingleInstance::~SingleInstance() = default;

fs::path SingleInstance::lockFilePath() const { return dataFolder_ / "instance.lock"; }

fs::path SingleInstance::socketPath() const {
  // The user's runtime folder is private to the user and short enough for a
  // socket's path; the data folder serves when there is none.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (!runtime.isEmpty() && fs::path(runtime.toStdString()).is_absolute() &&
      fs::is_directory(runtime.toStdString(), ec)) {
    const QByteArray folder = QByteArray::fromStdString(fs::absolute(dataFolder_, ec).lexically_normal().string());
    const QByteArray digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16);
    return fs::path(runtime.toStdString()) / ("sorvan-" + digest.toStdString() + ".socket");
  }
  return dataFolder_ / "instance.socket";
}

SingleInstance::Outcome SingleInstance::start(std::chrono::milliseconds handOverTimeout,
                                              const QString& activationToken) {
  std::error_code ec;
  fs::create_directories(dataFolder_, ec);
  lock_ = std::make_unique<QLockFile>(qPath(lockFilePath()));
  // Held for the life of the process, so never stale by age: only a lock
  // whose process is gone is taken over.
  lock_->setStaleLockTime(0);
  const auto deadline = std::chrono::steady_clock::now() + handOverTimeout;
  for (;;) {
    if (lock_->tryLock(0)) {
      listen();
      return Outcome::first;
    }
    if (lock_->error() != QLockFile::LockFailedError) return Outcome::lockFailed;
    // The holder may be starting up and not listen yet, or be quitting, in
    // which case its lock comes free.
    if (askToComeForward(socketPath(), activationToken.toUtf8(), deadline)) return Outcome::handedOver;
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::handOverFailed;
    std::this_thread::sleep_for(100ms);
  }
}

std::string SingleInstance::failureMessage(Outcome outcome) const {
  switch (outcome) {
    case Outcome::handOverFailed:
      return "Sorvan is already running with the library in " + dataFolder_.string() +
             ", but it did not answer. Close the other copy of Sorvan and try again.";
    case Outcome::lockFailed:
      return "Sorvan could not lock its data folder " + dataFolder_.string() + ".";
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
