#include "chat/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

namespace sorvan::threads {

namespace {

// Deliberately leaked: joining a pool at exit would hold the quit behind a
// running summarisation or answer.
QThreadPool* makePool(int maxThreads) {
  auto* pool = new QThreadPool();
  pool->setMaxThreadCount(maxThreads);
  return pool;
}

}  // namespace

void postToMainThread(std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

void runOnWorker(std::function<void()> work) {
  // Steps block for minutes (model loads, summaries); never queue one behind another.
  static QThreadPool* pool = makePool(64);
  pool->start(std::move(work));
}

void runChatWork(std::function<void()> work) {
  // Each preparation or answer holds one thread while it runs; a few dozen
  // at once is far beyond what a user can start.
  static QThreadPool* pool = makePool(32);
  pool->start(std::move(work));
}

}  // namespace sorvan::threads
