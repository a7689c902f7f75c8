#include "app/main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

namespace sorvan::app {

namespace {

QThreadPool& workerPool() {
  // Deliberately leaked: joining it at exit would hold the quit behind a
  // running summarisation.
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool();
    // Steps block for minutes (model loads, summaries); never queue one
    // behind another.
    p->setMaxThreadCount(64);
    return p;
  }();
  return *pool;
}

}  // namespace

void postToMainThread(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void runOnWorker(std::function<void()> work) { workerPool().start(std::move(work)); }

}  // namespace sorvan::app
