// Shared set-up of the chat view tests: one QApplication for the whole test
// binary (the test registration runs it on the offscreen platform) and a way
// to let queued main-thread work run.
#pragma once

#include <chrono>
#include <functional>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

namespace sorvan::testing {

inline QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "sorvan_views_chat_test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// Runs the event loop until `done` holds or the timeout passes; the last check's result.
inline bool processEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

// The texts of every visible label below `root`, in creation order.
inline QStringList visibleLabelTexts(const QWidget* root) {
  QStringList texts;
  for (const QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root)) texts << label->text();
  }
  return texts;
}

}  // namespace sorvan::testing
