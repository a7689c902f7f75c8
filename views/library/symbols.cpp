// The symbol table and the one way its symbols are drawn.
#include "views/library/symbols.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace sorvan {

namespace {

// The icon theme packaged with the application's dependencies.
constexpr const char* kFallbackIconTheme = "Adwaita";

struct SymbolInfo {
  std::string_view name;
  // Freedesktop icon names, best first: the monochrome ("-symbolic") icon,
  // then names other themes use for the same thing.
  std::array<const char*, 3> themeIcons;
  int standardPixmap;  // QStyle::StandardPixmap, or -1
  // UTF-8 glyphs used only when no icon theme draws the symbol, best first;
  // the first one that an installed font can draw is taken, else the last.
  std::array<const char*, 3> glyphs;
};

// The one map from the views' symbol names to icon names. Every name resolves
// in the packaged fallback theme (Adwaita); a desktop theme that has the same
// names draws them in its own style.
const SymbolInfo kSymbols[] = {
    {"plus", {"list-add-symbolic", "list-add"}, -1, {"+"}},
    {"trash", {"user-trash-symbolic", "edit-delete-symbolic", "user-trash"}, QStyle::SP_TrashIcon,
     {"\U0001F5D1", "\u2326", "\u2715"}},
    {"text.book.closed", {"accessories-dictionary-symbolic", "accessories-dictionary"},
     QStyle::SP_FileDialogContentsView, {"\U0001F4D5", "\u25AE"}},
    {"arrow.down.doc.fill", {"folder-download-symbolic", "document-import", "document-save-symbolic"}, QStyle::SP_ArrowDown,
     {"\u2913", "\u21E9", "\u2193"}},
    {"lock.shield", {"security-high-symbolic", "channel-secure-symbolic", "security-high"}, -1,
     {"\U0001F512", "\u26BF", ""}},
    {"book.pages", {"accessories-dictionary-symbolic", "accessories-dictionary"}, -1, {"\U0001F4D6", "\u25A4"}},
    {"doc.text.fill", {"x-office-document-symbolic", "text-x-generic-symbolic", "text-x-generic"},
     QStyle::SP_FileIcon, {"\u25A4"}},
    {"book.closed.fill", {"accessories-dictionary-symbolic", "accessories-dictionary"}, -1, {"\u25AE"}},
    {"pause.circle", {"media-playback-pause-symbolic", "media-playback-pause"}, QStyle::SP_MediaPause,
     {"\u23F8", "\u2016", "||"}},
    {"doc.viewfinder", {"scanner-symbolic", "scanner"}, QStyle::SP_FileDialogContentsView,
     {"\U0001F5B9", "\U0001F4C4", "\u25A4"}},
    {"exclamationmark.triangle", {"dialog-warning-symbolic", "dialog-warning"}, QStyle::SP_MessageBoxWarning,
     {"\u26A0", "!"}},
    {"exclamationmark.triangle.fill", {"dialog-warning-symbolic", "dialog-warning"}, QStyle::SP_MessageBoxWarning,
     {"\u26A0", "!"}},
    {"doc.on.doc", {"edit-copy-symbolic", "edit-copy"}, -1, {"\u2398", "\u2750"}},
    {"checkmark", {"object-select-symbolic", "emblem-ok-symbolic", "object-select"}, -1, {"\u2713"}},
    {"doc", {"text-x-generic-symbolic", "text-x-generic"}, QStyle::SP_FileIcon, {"\u25A4"}},
    {"list.bullet", {"view-list-bullet-symbolic", "view-list-symbolic", "view-list"}, -1, {"\u2630"}},
    {"clock", {"preferences-system-time-symbolic", "document-open-recent-symbolic", "appointment-soon"}, -1,
     {"\u25F7"}},
    {"wand.and.stars", {"document-edit-symbolic", "tools-wizard", "document-edit"}, -1,
     {"\u2726"}},
    {"sparkles", {"starred-symbolic", "emblem-favorite-symbolic", "starred"}, -1, {"\u2727", "\u2726"}},
    {"circle.hexagongrid", {"view-app-grid-symbolic", "view-grid-symbolic", "view-grid"}, -1, {"\u2B21"}},
    {"lightbulb", {"dialog-information-symbolic", "help-about-symbolic", "dialog-information"}, -1, {"\u2600"}},
    {"function", {"accessories-calculator-symbolic", "accessories-calculator"}, -1, {"\u0192"}},
    // Not "dialog-question": its question mark in a diamond reads as the
    // replacement character of a missing glyph.
    {"questionmark.circle", {"help-faq-symbolic", "help-faq", "system-help-symbolic"}, -1, {"?"}},
    {"square.and.arrow.up", {"send-to-symbolic", "document-export", "document-send-symbolic"}, -1, {"\u21E7"}},
    {"cpu", {"computer-symbolic", "computer"}, -1, {"\u25A3"}},
    {"arrow.down.circle", {"folder-download-symbolic", "go-down-symbolic", "download"}, -1, {"\u2193"}},
    {"arrow.up.circle.fill", {"go-up-symbolic", "mail-send-symbolic", "go-up"}, -1, {"\u2191"}},
    {"stop.circle.fill", {"media-playback-stop-symbolic", "process-stop-symbolic", "media-playback-stop"},
     QStyle::SP_MediaStop, {"\u25A0"}},
    {"chevron.down", {"pan-down-symbolic", "go-down-symbolic", "go-down"}, -1, {"\u25BE"}},
    {"chevron.right", {"pan-end-symbolic", "go-next-symbolic", "go-next"}, -1, {"\u25B8"}},
    {"text.quote", {"format-text-blockquote-symbolic", "format-text-blockquote", "format-justify-left-symbolic"}, -1,
     {"\u201C"}},
    {"text.append", {"format-justify-left-symbolic", "insert-text-symbolic", "format-justify-left"}, -1,
     {"\u21B5"}},
    {"bubble.left.and.exclamationmark.bubble.right", {"dialog-error-symbolic", "dialog-error", "emblem-important"}, -1, {"\u2049", "!"}},
};

// True when some installed font has a glyph for every character of `text`.
bool drawable(const QString& text) {
  static std::map<QString, bool> cache;
  if (const auto it = cache.find(text); it != cache.end()) return it->second;
  const auto codePoints = text.toUcs4();
  bool found = false;
  for (const QString& family : QFontDatabase::families()) {
    const QFontMetrics metrics{QFont(family)};
    if (std::all_of(codePoints.begin(), codePoints.end(), [&](char32_t c) { return metrics.inFontUcs4(c); })) {
      found = true;
      break;
    }
  }
  cache.emplace(text, found);
  return found;
}

const SymbolInfo* findSymbol(std::string_view name) {
  const auto it = std::find_if(std::begin(kSymbols), std::end(kSymbols),
                               [&](const SymbolInfo& info) { return info.name == name; });
  return it == std::end(kSymbols) ? nullptr : &*it;
}

// Makes the packaged theme the desktop's theme when it names none (or one
// that is not installed) and the fallback of the one it names: every symbol
// is found either way.
void useFallbackIconTheme() {
  static const bool searched = [] {
    // The freedesktop icon folders ($XDG_DATA_HOME and $XDG_DATA_DIRS
    // "/icons", then ~/.icons), which a platform without a desktop theme
    // plug-in does not search.
    QStringList paths = QIcon::themeSearchPaths();
    QStringList folders =
        QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons", QStandardPaths::LocateDirectory);
    folders << QDir::home().filePath(".icons");
    for (const QString& folder : folders) {
      if (!paths.contains(folder) && QDir(folder).exists()) paths << folder;
    }
    QIcon::setThemeSearchPaths(paths);
    return true;
  }();
  (void)searched;
  // A theme the desktop names but that is not installed finds nothing, not
  // even in the fallback theme: the packaged theme takes its place.
  static std::optional<QString> checked;
  const QString packaged = QString::fromLatin1(kFallbackIconTheme);
  if (const QString theme = QIcon::themeName(); theme != checked) {
    const QStringList paths = QIcon::themeSearchPaths();
    const bool installed = std::any_of(paths.begin(), paths.end(), [&](const QString& folder) {
      return QFileInfo::exists(QDir(folder).filePath(theme + "/index.theme"));
    });
    if (theme.isEmpty() || !installed) QIcon::setThemeName(packaged);
    checked = QIcon::themeName();
  }
  const QString fallback = QIcon::fallbackThemeName();
  if (fallback.isEmpty() || fallback == QLatin1String("hicolor")) QIcon::setFallbackThemeName(packaged);
}

QString themeIconName(const SymbolInfo* info) {
  if (!info) return {};
  useFallbackIconTheme();
  for (const char* candidate : info->themeIcons) {
    if (candidate && QIcon::hasThemeIcon(QString::fromLatin1(candidate))) return QString::fromLatin1(candidate);
  }
  return {};
}

// The theme's or the style's icon for a symbol; null when it has neither.
QIcon systemIcon(const SymbolInfo* info, const QWidget* widget) {
  if (!info) return {};
  if (const QString themeName = themeIconName(info); !themeName.isEmpty()) return QIcon::fromTheme(themeName);
  if (info->standardPixmap < 0) return {};
  const QStyle* style = widget ? widget->style() : QApplication::style();
  return style->standardIcon(static_cast<QStyle::StandardPixmap>(info->standardPixmap), nullptr, widget);
}

// `icon`'s shape filled with `tint`, on a transparent square of `device`
// pixels shown at `ratio` (`device` / `ratio` device-independent pixels).
QPixmap tinted(const QIcon& icon, const QColor& tint, int device, qreal ratio) {
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    // Asked for in device pixels at ratio 1: the icon's own pixmap would
    // otherwise come at the application's ratio, larger than the square.
    // Centred: a theme without a scalable icon may give a smaller one.
    const QPixmap shape = icon.pixmap(QSize(device, device), 1.0);
    painter.drawPixmap((device - shape.width()) / 2, (device - shape.height()) / 2, shape);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
  }
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

// The glyph of `name` in `colour` on a square of `device` pixels shown at `ratio`.
QPixmap glyphPixmap(std::string_view name, const QColor& colour, int device, qreal ratio) {
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, device * 4 / 5));
    painter.setFont(font);
    painter.setPen(colour);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, symbolGlyph(name));
  }
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

// Draws symbols in one colour, side by side, at whatever size and device
// pixel ratio a widget asks for, so an icon is sharp and whole on a screen of
// any scale. Main thread.
class SymbolIconEngine : public QIconEngine {
 public:
  struct Symbol {
    std::string name;
    QIcon systemIcon;  // null: the glyph
  };

  SymbolIconEngine(std::vector<Symbol> symbols, const QColor& tint, int pixelSize)
      : symbols_(std::move(symbols)), tint_(tint), pixelSize_(pixelSize) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QSize size = actualSize(rect.size(), mode, state);
    const QPixmap shown = scaledPixmap(size * ratio, mode, state, ratio);
    painter->drawPixmap(QPointF(rect.x() + (rect.width() - size.width()) / 2.0,
                                rect.y() + (rect.height() - size.height()) / 2.0),
                        shown);
  }

  // One symbol is square; several keep the width given them.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int n = static_cast<int>(symbols_.size());
    const int side = std::max(1, std::min(size.height(), size.width() / n));
    return n == 1 ? QSize(side, side) : QSize(size.width(), side);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  // `size` is in device pixels, as QIcon asks.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    const QSize device = actualSize(size, mode, state);
    const Key key{device.width(), device.height(), scale, mode};
    if (const auto it = drawn_.find(key); it != drawn_.end()) return it->second;
    // Each symbol a square as tall as the icon, spread evenly over its width.
    const int side = device.height();
    const int n = static_cast<int>(symbols_.size());
    QPixmap pixmap(device);
    pixmap.fill(Qt::transparent);
    {
      QPainter painter(&pixmap);
      for (int i = 0; i < n; ++i) {
        const Symbol& symbol = symbols_[static_cast<std::size_t>(i)];
        QPixmap one = symbol.systemIcon.isNull() ? glyphPixmap(symbol.name, tint_, side, 1.0)
                                                 : tinted(symbol.systemIcon, tint_, side, 1.0);
        const int x = n == 1 ? 0 : i * (device.width() - side) / (n - 1);
        painter.drawPixmap(x, 0, one);
      }
    }
    if (mode != QIcon::Normal) {
      // Disabled and selected looks as the style draws them for any icon.
      QStyleOption option;
      option.palette = QApplication::palette();
      const QPixmap generated = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
      if (!generated.isNull()) pixmap = generated;
    }
    pixmap.setDevicePixelRatio(scale);
    drawn_.emplace(key, pixmap);
    return pixmap;
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    const int n = static_cast<int>(symbols_.size());
    return {QSize(pixelSize_ * n + pixelSize_ / 2 * (n - 1), pixelSize_)};
  }
  QIconEngine* clone() const override { return new SymbolIconEngine(*this); }
  QString key() const override { return QStringLiteral("SorvanSymbol"); }
  bool isNull() override { return false; }

 private:
  using Key = std::tuple<int, int, qreal, QIcon::Mode>;
  std::vector<Symbol> symbols_;
  QColor tint_;
  int pixelSize_;
  // The pixmaps drawn so far: a widget asks again on every repaint.
  std::map<Key, QPixmap> drawn_;
};

QIcon makeSymbolIcon(std::initializer_list<std::string_view> names, const QColor& tint, int pixelSize,
                     const QWidget* widget) {
  const QPalette palette = widget ? widget->palette() : QApplication::palette();
  const QColor colour = tint.isValid() ? tint : palette.color(QPalette::WindowText);
  std::vector<SymbolIconEngine::Symbol> symbols;
  for (const std::string_view name : names) symbols.push_back({std::string(name), systemIcon(findSymbol(name), widget)});
  return QIcon(new SymbolIconEngine(std::move(symbols), colour, std::max(8, pixelSize)));
}

}  // namespace

QString symbolGlyph(std::string_view name) {
  const SymbolInfo* info = findSymbol(name);
  if (!info) return QStringLiteral("\u2022");
  QString glyph;
  for (const char* candidate : info->glyphs) {
    if (!candidate) break;
    glyph = QString::fromUtf8(candidate);
    if (drawable(glyph)) break;
  }
  return glyph;
}

QString symbolThemeIconName(std::string_view name) { return themeIconName(findSymbol(name)); }

QPixmap symbolPixmap(std::string_view name, const QColor& colour, int pixelSize, qreal devicePixelRatio) {
  const int size = std::max(8, pixelSize);
  // Painted rows ask for the same few symbols on every repaint: each one is
  // drawn once per theme, colour, size and ratio (a few dozen in all).
  const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                          .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
                          .arg(colour.rgba())
                          .arg(size)
                          .arg(devicePixelRatio)
                          .arg(QIcon::themeName());
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  const int device = static_cast<int>(std::lround(size * devicePixelRatio));
  if (const QIcon icon = systemIcon(findSymbol(name), nullptr); !icon.isNull()) {
    pixmap = tinted(icon, colour, device, devicePixelRatio);
  } else {
    pixmap = glyphPixmap(name, colour, device, devicePixelRatio);
  }
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QIcon symbolIcon(std::string_view name, const QColor& tint, int pixelSize, const QWidget* widget) {
  return makeSymbolIcon({name}, tint, pixelSize, widget);
}

QIcon symbolRowIcon(std::string_view first, std::string_view second, const QColor& tint, int pixelSize,
                    const QWidget* widget) {
  return makeSymbolIcon({first, second}, tint, pixelSize, widget);
}

}  // namespace sorvan
