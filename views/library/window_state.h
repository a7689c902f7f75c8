// Keeps the main window's size, place, maximised state and the sidebar's
// width from one run to the next, in a small JSON file of the config folder.
#pragma once

#include <QList>
#include <QRect>
#include <QSize>

#include <filesystem>
#include <optional>

class QSplitter;
class QWidget;

namespace sorvan {

// What is kept of the main window.
struct WindowState {
  // The window's inside while not maximised, in screen coordinates.
  std::optional<QRect> geometry;
  bool maximized = false;
  // The first pane of the window's splitter (the library sidebar).
  std::optional<int> sidebarWidth;

  bool operator==(const WindowState&) const = default;
};

// "window-state.json" in the config folder, beside settings.json (whose
// user defaults it leaves alone).
std::filesystem::path windowStateFile();

// The state kept in `file`. A missing or damaged file reads as nothing kept;
// a value that is missing, of the wrong type or out of range is left out.
WindowState readWindowState(const std::filesystem::path& file);
// Replaces what `file` keeps with `state`; a failed write is not reported.
void writeWindowState(const std::filesystem::path& file, const WindowState& state);

// Where a window kept at `saved` goes on the screens there are now (`areas`,
// their available geometries, the primary first): where it was when one area
// holds it whole; else moved, and shrunk when needed, into the area it
// overlaps most, `titleBar` pixels below that area's top for the window
// manager's title bar; centred on the primary area when it overlaps none (its
// monitor is gone). Never smaller than `minimum`.
QRect placeOnScreens(const QRect& saved, const QList<QRect>& areas, QSize minimum, int titleBar);

// Main thread only. Gives `window` (a top-level window not shown yet) and
// `splitter` (inside it) the state kept in `file`, placed on the screens
// there are now, and writes their state back there whenever the window
// closes and when the application quits. With nothing kept they stay as
// they are.
void keepWindowState(QWidget* window, QSplitter* splitter, const std::filesystem::path& file = windowStateFile());

}  // namespace sorvan
