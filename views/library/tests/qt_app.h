// The one QApplication of a view test executable, created on first use.
#pragma once

#include <QApplication>

namespace sorvan::testing {

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "views_test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

}  // namespace sorvan::testing
