// Reading, placing and writing back the main window's kept state.
#include "views/library/window_state.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <cstdint>

#include "core/paths.h"
#include "core/settings_store.h"

namespace sorvan {

namespace {

constexpr const char* kX = "x";
constexpr const char* kY = "y";
constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";
constexpr const char* kMaximized = "maximized";
constexpr const char* kSidebarWidth = "sidebarWidth";

// Far larger than any desktop; anything beyond is damage, not a window.
constexpr std::int64_t kLargestCoordinate = 1'000'000;

std::optional<int> coordinate(const SettingsStore& store, const char* key) {
  const std::optional<std::int64_t> value = store.intValue(key);
  if (!value || *value < -kLargestCoordinate || *value > kLargestCoordinate) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<int> length(const SettingsStore& store, const char* key) {
  const std::optional<int> value = coordinate(store, key);
  if (!value || *value < 1) return std::nullopt;
  return value;
}

std::optional<SettingsStore::Value> integer(std::optional<int> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// Applies the kept state to the window and its splitter, and writes it back
// when the window closes and when the application quits.
class WindowStateKeeper : public QObject {
 public:
  WindowStateKeeper(QWidget* window, QSplitter* splitter, std::filesystem::path file)
      : QObject(window), window_(window), splitter_(splitter), file_(std::move(file)) {
    const WindowState kept = readWindowState(file_);
    if (kept.geometry) {
      QList<QRect> areas;
      if (const QScreen* primary = QGuiApplication::primaryScreen()) areas << primary->availableGeometry();
      for (const QScreen* screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen()) areas << screen->availableGeometry();
      }
      const int titleBar = window_->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window_);
      if (!areas.isEmpty()) window_->setGeometry(placeOnScreens(*kept.geometry, areas, window_->minimumSize(), titleBar));
    }
    if (kept.maximized) window_->setWindowState(window_->windowState() | Qt::WindowMaximized);
    sidebarWidth_ = kept.sidebarWidth;
    window_->installEventFilter(this);
    if (splitter_) splitter_->installEventFilter(this);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &WindowStateKeeper::save);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Close) save();
    // The sidebar's width once the splitter has its width on screen: the
    // page beside it takes the rest, and any later growth (the window
    // maximised by the window manager) too, since only the page stretches.
    if (watched == splitter_ && event->type() == QEvent::Show && sidebarWidth_ && splitter_->count() == 2) {
      const int rest = splitter_->width() - splitter_->handleWidth() - *sidebarWidth_;
      splitter_->setSizes({*sidebarWidth_, std::max(1, rest)});
      sidebarWidth_.reset();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void save() {
    if (!window_) return;
    WindowState state;
    state.maximized = window_->isMaximized();
    // The size to come back to when it is no longer maximised.
    const QRect normal = window_->isMaximized() || window_->isFullScreen() ? window_->normalGeometry() : window_->geometry();
    if (normal.isValid()) state.geometry = normal;
    if (splitter_ && splitter_->count() == 2) {
      const QList<int> sizes = splitter_->sizes();
      if (sizes.value(0) > 0) state.sidebarWidth = sizes.value(0);
    }
    // A sidebar width not applied yet (the window never shown) stays as kept.
    if (sidebarWidth_) state.sidebarWidth = sidebarWidth_;
    writeWindowState(file_, state);
  }

  QPointer<QWidget> window_;
  QPointer<QSplitter> splitter_;
  std::filesystem::path file_;
  std::optional<int> sidebarWidth_;
};

}  // namespace

std::filesystem::path windowStateFile() { return paths::configDirectory() / "window-state.json"; }

WindowState readWindowState(const std::filesystem::path& file) {
  const SettingsStore store(file);
  WindowState state;
  const auto x = coordinate(store, kX);
  const auto y = coordinate(store, kY);
  const auto width = length(store, kWidth);
  const auto height = length(store, kHeight);
  if (x && y && width && height) state.geometry = QRect(*x, *y, *width, *height);
  state.maximized = store.boolValue(kMaximized).value_or(false);
  state.sidebarWidth = length(store, kSidebarWidth);
  return state;
}

void writeWindowState(const std::filesystem::path& file, const WindowState& state) {
  const std::optional<QRect>& g = state.geometry;
  SettingsStore(file).setAll({
      {kX, integer(g ? std::optional(g->x()) : std::nullopt)},
      {kY, integer(g ? std::optional(g->y()) : std::nullopt)},
      {kWidth, integer(g ? std::optional(g->width()) : std::nullopt)},
      {kHeight, integer(g ? std::optional(g->height()) : std::nullopt)},
      {kMaximized, state.maximized},
      {kSidebarWidth, integer(state.sidebarWidth)},
  });
}

QRect placeOnScreens(const QRect& saved, const QList<QRect>& areas, QSize minimum, int titleBar) {
  if (areas.isEmpty()) return saved;
  for (const QRect& area : areas) {
    if (area.contains(saved)) return saved;
  }
  // The area holding the largest part of the window; none: its monitor is gone.
  const QRect* home = nullptr;
  std::int64_t largest = 0;
  for (const QRect& area : areas) {
    const QRect common = area.intersected(saved);
    const std::int64_t part = static_cast<std::int64_t>(common.width()) * common.height();
    if (part > largest) {
      largest = part;
      home = &area;
    }
  }
  const QRect area = home ? *home : areas.front();
  const QRect room = area.adjusted(0, std::min(titleBar, area.height() / 4), 0, 0);
  const QSize size(std::max(minimum.width(), std::min(saved.width(), room.width())),
                   std::max(minimum.height(), std::min(saved.height(), room.height())));
  QRect placed(QPoint(0, 0), size);
  if (!home) {
    placed.moveCenter(room.center());
  } else {
    placed.moveTopLeft(saved.topLeft());
  }
  // Inside the room; a window larger than the room (its minimum) keeps the room's top-left.
  placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() - size.width() + 1)));
  placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() - size.height() + 1)));
  return placed;
}

void keepWindowState(QWidget* window, QSplitter* splitter, const std::filesystem::path& file) {
  new WindowStateKeeper(window, splitter, file);
}

}  // namespace sorvan
