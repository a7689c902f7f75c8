// The one QApplication of a view test executable, created on first use.
#pragma once

#include <QApplication>

namespace sorvan::testing {

// Never destroyed: tearing it down among the exit handlers would run after
// Qt's own statics (the test pointing device) are gone.
inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "views_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace sorvan::testing
