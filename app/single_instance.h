// One running application per data folder. The first launch holds a lock in
// the folder and listens on a local socket; a later launch on the same folder
// finds the lock taken, asks the running one to bring its window forward and
// ends without opening the library. The lock is the kernel's, on the lock
// file, so it comes free when its holder ends, however it ends and on
// whichever machine it ran: a lock file left behind never blocks.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

class QLocalServer;

namespace sorvan {

// Main thread only for the instance that wins the lock (its requests are
// answered by the event loop); a launch that hands over only blocks in
// start() and may do so on any thread.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    // This process holds the folder: it may open the library.
    first,
    // Another running instance was asked to come forward and did.
    handedOver,
    // Another instance holds the folder but did not answer in time.
    handOverFailed,
    // The lock file could not be written (a folder that cannot be created or written).
    lockFailed,
  };

  explicit SingleInstance(std::filesystem::path dataFolder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the folder's lock and starts listening for later launches, or, when
  // a running instance holds it, hands over to that one, trying for up to
  // `handOverTimeout` (it may still be starting). `activationToken` is this
  // launch's XDG activation token (the launcher's permission to bring a
  // window forward on Wayland), passed on with the hand-over; one that is
  // not a short run of printable characters is left out. Never throws.
  Outcome start(std::chrono::milliseconds handOverTimeout = std::chrono::seconds(10),
                const QString& activationToken = {});

  // The sentence to show for handOverFailed and lockFailed; for a holder on
  // another machine (as its lock file says) it names that machine and the lock file.
  std::string failureMessage(Outcome outcome) const;

  // The file that holds the lock (it names its holder: process id, program
  // and machine, a line each), and the local socket the first instance
  // listens on, named after the folder itself, not the path that reached it.
  std::filesystem::path lockFilePath() const;
  std::filesystem::path socketPath() const;

 signals:
  // A later launch asked this instance to bring its window forward, with
  // its activation token (empty when it had none).
  void activationRequested(const QString& activationToken);

 private:
  class FolderLock;

  void listen();
  void answer();

  std::filesystem::path dataFolder_;
  std::unique_ptr<FolderLock> lock_;
  QLocalServer* server_ = nullptr;
  // Why the lock could not be taken, or the machine its holder named, for failureMessage().
  std::string lockError_;
  std::string holderHost_;
};

}  // namespace sorvan
