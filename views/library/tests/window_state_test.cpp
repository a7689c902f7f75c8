// The main window's kept state: placing a kept geometry on the screens there
// are now, reading and writing the file, and the window, its maximised state
// and the sidebar's width kept across a restart.
#include "views/library/window_state.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSplitter>
#include <QTest>

#include <fstream>

#include <gtest/gtest.h>

#include "views/library/library_view.h"
#include "views/library/tests/view_test_support.h"

namespace sorvan {
namespace {

namespace fs = std::filesystem;

std::string show(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

// --- Placing on the screens --------------------------------------------------------

struct PlaceCase {
  const char* name;
  QRect saved;
  QList<QRect> areas;
  QRect placed;
};
void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

const QRect kLaptop(0, 0, 1920, 1050);           // below it a 30-pixel panel
const QRect kMonitor(1920, 0, 2560, 1440);       // to the right of the laptop
constexpr QSize kMinimum(940, 600);
constexpr int kTitleBar = 24;

class PlaceOnScreensTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceOnScreensTest, KeepsTheWindowWholeOnAScreen) {
  const PlaceCase& c = GetParam();
  const QRect placed = placeOnScreens(c.saved, c.areas, kMinimum, kTitleBar);
  EXPECT_EQ(placed, c.placed) << show(placed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceOnScreensTest,
    ::testing::Values(
        PlaceCase{"InsideTheLaptop", QRect(100, 80, 1100, 760), {kLaptop}, QRect(100, 80, 1100, 760)},
        PlaceCase{"InsideTheSecondMonitor", QRect(2200, 300, 1400, 900), {kLaptop, kMonitor},
                  QRect(2200, 300, 1400, 900)},
        // The monitor it was on is gone: centred on the primary screen.
        PlaceCase{"MonitorRemoved", QRect(2200, 300, 1400, 900), {kLaptop},
                  QRect(260, kTitleBar + (1050 - kTitleBar - 900) / 2, 1400, 900)},
        PlaceCase{"FarOffScreen", QRect(-40000, 90000, 1100, 760), {kLaptop},
                  QRect(410, kTitleBar + (1050 - kTitleBar - 760) / 2, 1100, 760)},
        // Partly off an edge: moved in.
        PlaceCase{"HangsOffTheRight", QRect(1500, 100, 1100, 760), {kLaptop}, QRect(820, 100, 1100, 760)},
        PlaceCase{"AboveTheTop", QRect(100, -300, 1100, 760), {kLaptop}, QRect(100, kTitleBar, 1100, 760)},
        // Mostly on the monitor, whose part it keeps.
        PlaceCase{"AcrossTwoScreensMostlyOnTheMonitor", QRect(1800, 1000, 1200, 800), {kLaptop, kMonitor},
                  QRect(1920, 640, 1200, 800)},
        // Larger than the screen it was moved to: shrunk to it.
        PlaceCase{"LargerThanTheScreen", QRect(1920, 0, 2560, 1440), {kLaptop},
                  QRect(0, kTitleBar, 1920, 1050 - kTitleBar)},
        // Never smaller than the window's minimum, even on a tiny screen.
        PlaceCase{"TinyScreen", QRect(5000, 5000, 1100, 760), {QRect(0, 0, 800, 600)},
                  QRect(0, kTitleBar, 940, 600)}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The file ------------------------------------------------------------------------

struct FileCase {
  const char* name;
  std::optional<std::string> contents;  // absent: no file
  WindowState read;
};
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class WindowStateFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(WindowStateFileTest, ReadsWhatIsWholeAndSoundOnly) {
  const FileCase& c = GetParam();
  testing::TempDir dir;
  const fs::path file = dir.path() / "window-state.json";
  if (c.contents) dir.write("window-state.json", *c.contents);
  EXPECT_EQ(readWindowState(file), c.read);
  // Writing replaces whatever was there, damage included.
  const WindowState written{QRect(10, 20, 1000, 700), true, 333};
  writeWindowState(file, written);
  EXPECT_EQ(readWindowState(file), written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowStateFileTest,
    ::testing::Values(
        FileCase{"Missing", std::nullopt, {}},
        FileCase{"Empty", "", {}},
        FileCase{"NotJSON", "{\"x\": 10, \"y\": 2", {}},
        FileCase{"NotAnObject", "[1, 2, 3]", {}},
        FileCase{"Whole",
                 R"({"x": -1200, "y": 40, "width": 1100, "height": 760, "maximized": true, "sidebarWidth": 310})",
                 {QRect(-1200, 40, 1100, 760), true, 310}},
        FileCase{"WrongTypes",
                 R"({"x": "10", "y": 40, "width": 1100, "height": 760, "maximized": 1, "sidebarWidth": 3.5})", {}},
        FileCase{"MissingHeight", R"({"x": 10, "y": 40, "width": 1100, "sidebarWidth": 300})",
                 {std::nullopt, false, 300}},
        FileCase{"NoSize", R"({"x": 10, "y": 40, "width": 0, "height": -760, "sidebarWidth": 0})", {}},
        FileCase{"BeyondAnyScreen", R"({"x": 10, "y": 40, "width": 99999999999, "height": 760})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Across a restart ----------------------------------------------------------------------

// The main window as the application makes it: the library in a main window.
struct MainWindow {
  explicit MainWindow(testing::TestLibrary& lib) {
    library = new LibraryView(lib.appState.get(), lib.store.get());
    window.setCentralWidget(library);
    // Small enough for the test screen.
    window.setMinimumSize(700, 450);
  }
  int sidebarWidth() const { return library->splitter()->sizes().value(0); }

  QMainWindow window;
  LibraryView* library;
};

struct RestartCase {
  const char* name;
  std::optional<std::string> contents;  // absent: no file
  // The window's geometry while not maximised once the kept state is
  // applied (the default when nothing is kept); absent: anywhere whole on the
  // screen.
  std::optional<QRect> normal;
  bool maximized;
  std::optional<int> sidebarWidth;  // absent: as the library lays it out
};
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

const QRect kDefault(5, 20, 780, 520);

class WindowStateRestartTest : public ::testing::TestWithParam<RestartCase> {
 protected:
  void SetUp() override { testing::application(); }
  testing::TestLibrary lib;
};

TEST_P(WindowStateRestartTest, GeometryKeptAcrossARestart) {
  const RestartCase& c = GetParam();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_TRUE(screen.contains(kDefault)) << show(screen);
  const fs::path file = lib.dir.path() / "config" / "window-state.json";
  if (c.contents) lib.dir.write("config/window-state.json", *c.contents);

  // The first run applies what was kept.
  auto first = std::make_unique<MainWindow>(lib);
  first->window.setGeometry(kDefault);
  keepWindowState(&first->window, first->library->splitter(), file);
  first->window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&first->window));
  EXPECT_EQ(first->window.isMaximized(), c.maximized);
  if (c.maximized) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->window.geometry().width() >= screen.width() - 10; }, 2000));
  }
  if (c.normal) {
    EXPECT_EQ(first->window.normalGeometry(), *c.normal) << show(first->window.normalGeometry());
  }
  EXPECT_TRUE(screen.contains(first->window.normalGeometry())) << show(first->window.normalGeometry());
  EXPECT_TRUE(screen.contains(first->window.geometry())) << show(first->window.geometry());
  if (c.sidebarWidth) {
    EXPECT_EQ(first->sidebarWidth(), *c.sidebarWidth);
  }
  QWidget* page = first->library->splitter()->widget(1);
  EXPECT_GE(page->width(), page->minimumSizeHint().width());
  const QRect keptGeometry = first->window.normalGeometry();
  const bool keptMaximized = first->window.isMaximized();
  const int keptSidebar = first->sidebarWidth();
  first->window.close();
  first.reset();

  // What it wrote is what it showed.
  const WindowState written = readWindowState(file);
  EXPECT_EQ(written.geometry, keptGeometry) << show(written.geometry.value_or(QRect()));
  EXPECT_EQ(written.maximized, keptMaximized);
  EXPECT_EQ(written.sidebarWidth, keptSidebar);

  // The next run comes back as the first one ended.
  MainWindow second(lib);
  second.window.setGeometry(QRect(0, 0, 700, 450));
  keepWindowState(&second.window, second.library->splitter(), file);
  second.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&second.window));
  EXPECT_EQ(second.window.isMaximized(), keptMaximized);
  EXPECT_EQ(second.window.normalGeometry(), keptGeometry) << show(second.window.normalGeometry());
  EXPECT_EQ(second.sidebarWidth(), keptSidebar);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowStateRestartTest,
    ::testing::Values(
        RestartCase{"Missing", std::nullopt, kDefault, false, std::nullopt},
        RestartCase{"Damaged", "{\"x\": 10, \"y\"", kDefault, false, std::nullopt},
        RestartCase{"Normal", R"({"x": 10, "y": 40, "width": 790, "height": 500, "sidebarWidth": 290})",
                    QRect(10, 40, 790, 500), false, 290},
        RestartCase{"Maximised",
                    R"({"x": 20, "y": 50, "width": 770, "height": 480, "maximized": true, "sidebarWidth": 300})",
                    QRect(20, 50, 770, 480), true, 300},
        // Kept on a monitor that is gone: whole on this screen.
        RestartCase{"OffScreen", R"({"x": 3000, "y": 2000, "width": 780, "height": 500, "sidebarWidth": 260})",
                    std::nullopt, false, 260},
        // A sidebar wider than the window leaves the page its room.
        RestartCase{"SidebarTooWide", R"({"x": 10, "y": 40, "width": 780, "height": 500, "sidebarWidth": 5000})",
                    QRect(10, 40, 780, 500), false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvan
