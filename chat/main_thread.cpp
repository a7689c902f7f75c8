#include "chat/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QDeadlineTimer>
#include <QThreadPool>

#include <algorithm>

namespace sorvan::threads {

namespace {

// Deliberately leaked: joining a pool at exit would hold the quit behind a
// step that has no cancellation point (a model load); the application waits
// for the stopped work a bounded time instead (waitForWorkers).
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

namespace {

QThreadPool* processingPool() {
  // Steps block for minutes (model loads, summaries); never queue one behind another.
  static QThreadPool* pool = makePool(64);
  return pool;
}

QThreadPool* chatPool() {
  // Each preparation or answer holds one thread while it runs; a few dozen
  // at once is far beyond what a user can start.
  static QThreadPool* pool = makePool(32);
  return pool;
}

}  // namespace

void runOnWorker(std::function<void()> work) { processingPool()->start(std::move(work)); }

void runChatWork(std::function<void()> work) { chatPool()->start(std::move(work)); }

bool waitForWorkers(std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout);
  for (QThreadPool* pool : {processingPool(), chatPool(), QThreadPool::globalInstance()}) {
    if (!pool->waitForDone(static_cast<int>(std::max<qint64>(0, deadline.remainingTime())))) return false;
  }
  return true;
}

}  // namespace sorvan::threads
