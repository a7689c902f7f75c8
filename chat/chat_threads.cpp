#include "chat/chat_threads.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

namespace sorvan::chat_threads {

namespace {

// Each preparation or answer holds one thread while it runs; a few dozen
// at once is far beyond what a user can start.
constexpr int kMaxThreads = 32;

QThreadPool& pool() {
  static QThreadPool* instance = [] {
    auto* p = new QThreadPool();
    p->setMaxThreadCount(kMaxThreads);
    return p;
  }();
  return *instance;
}

}  // namespace

void runInBackground(std::function<void()> work) { pool().start(std::move(work)); }

void postToMain(std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

}  // namespace sorvan::chat_threads
