// The symbol table and the one way its symbols are drawn.
#include "views/library/symbols.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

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
    {"questionmark.circle", {"dialog-question-symbolic", "help-about-symbolic", "dialog-question"}, -1, {"?"}},
    {"square.and.arrow.up", {"send-to-symbolic", "document-export", "document-send-symbolic"}, -1, {"\u21E7"}},
    {"cpu", {"computer-symbolic", "computer"}, -1, {"\u25A3"}},
    {"arrow.down.circle", {"folder-download-symbolic", "go-down-symbolic", "download"}, -1, {"\u2193"}},
    {"arrow.up.circle.fill", {"go-up-symbolic", "mail-send-symbolic", "go-up"}, -1, {"\u2191"}},
    {"stop.circle.fill", {"media-playback-stop-symbolic", "process-stop-symbolic", "media-playback-stop"},
     QStyle::SP_MediaStop, {"\u25A0"}},
    {"chevron.down", {"pan-down-symbolic", "go-down-symbolic", "go-down"}, -1, {"\u25BE"}},
    {"chevron.right", {"pan-end-symbolic", "go-next-symbolic", "go-next"}, -1, {"\u25B8"}},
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

// `icon`'s shape filled with `tint`, `size` device-independent pixels square.
QPixmap tinted(const QIcon& icon, const QColor& tint, int size, qreal ratio) {
  const int device = static_cast<int>(std::lround(size * ratio));
  QPixmap pixmap(device, device);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    // Centred: a theme without a scalable icon may give a smaller one.
    const QPixmap shape = icon.pixmap(QSize(device, device));
    painter.drawPixmap((device - shape.width()) / 2, (device - shape.height()) / 2, shape);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
  }
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

QPixmap glyphPixmap(std::string_view name, const QColor& colour, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  QFont font = QApplication::font();
  font.setPixelSize(size * 4 / 5);
  painter.setFont(font);
  painter.setPen(colour);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, symbolGlyph(name));
  return pixmap;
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
  if (const QIcon icon = systemIcon(findSymbol(name), nullptr); !icon.isNull()) {
    pixmap = tinted(icon, colour, size, devicePixelRatio);
  } else {
    pixmap = glyphPixmap(name, colour, static_cast<int>(std::lround(size * devicePixelRatio)));
    pixmap.setDevicePixelRatio(devicePixelRatio);
  }
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QIcon symbolIcon(std::string_view name, const QColor& tint, int pixelSize, const QWidget* widget) {
  const int size = std::max(8, pixelSize);
  const QPalette palette = widget ? widget->palette() : QApplication::palette();
  const QColor colour = tint.isValid() ? tint : palette.color(QPalette::WindowText);
  const QIcon icon = systemIcon(findSymbol(name), widget);
  if (icon.isNull()) return QIcon(glyphPixmap(name, colour, size));
  // Drawn at the asked size and at twice it, so sharp on high-density screens.
  QIcon result;
  result.addPixmap(tinted(icon, colour, size, 1.0));
  result.addPixmap(tinted(icon, colour, size, 2.0));
  return result;
}

}  // namespace sorvan
