// The symbol table and the one way its symbols are drawn.
#include "views/library/symbols.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <array>
#include <map>

namespace sorvan {

namespace {

struct SymbolInfo {
  std::string_view name;
  const char* themeIcon;  // freedesktop icon name, or nullptr
  int standardPixmap;     // QStyle::StandardPixmap, or -1
  // UTF-8 glyphs used when painted as text, best first; the first one that
  // an installed font can draw is taken, else the last.
  std::array<const char*, 3> glyphs;
};

const SymbolInfo kSymbols[] = {
    {"plus", "list-add", -1, {"+"}},
    {"trash", "edit-delete", QStyle::SP_TrashIcon, {"\U0001F5D1", "\u2326", "\u2715"}},
    {"text.book.closed", "accessories-dictionary", QStyle::SP_FileDialogContentsView, {"\U0001F4D5", "\u25AE"}},
    {"arrow.down.doc.fill", "document-import", QStyle::SP_ArrowDown, {"\u2913", "\u21E9", "\u2193"}},
    {"lock.shield", "security-high", -1, {"\U0001F512", "\u26BF", ""}},
    {"book.pages", "accessories-dictionary", -1, {"\U0001F4D6", "\u25A4"}},
    {"doc.text.fill", "text-x-generic", QStyle::SP_FileIcon, {"\u25A4"}},
    {"book.closed.fill", "accessories-dictionary", -1, {"\u25AE"}},
    {"pause.circle", "media-playback-pause", QStyle::SP_MediaPause, {"\u23F8", "\u2016", "||"}},
    {"doc.viewfinder", "scanner", QStyle::SP_FileDialogContentsView, {"\U0001F5B9", "\U0001F4C4", "\u25A4"}},
    {"exclamationmark.triangle", "dialog-warning", QStyle::SP_MessageBoxWarning, {"\u26A0", "!"}},
    {"exclamationmark.triangle.fill", "dialog-warning", QStyle::SP_MessageBoxWarning, {"\u26A0", "!"}},
    {"doc.on.doc", "edit-copy", -1, {"\u2398", "\u2750"}},
    {"checkmark", nullptr, -1, {"\u2713"}},
    {"doc", nullptr, -1, {"\u25A4"}},
    {"list.bullet", nullptr, -1, {"\u2630"}},
    {"clock", nullptr, -1, {"\u25F7"}},
    {"wand.and.stars", nullptr, -1, {"\u2726"}},
    {"sparkles", nullptr, -1, {"\u2727", "\u2726"}},
    {"circle.hexagongrid", nullptr, -1, {"\u2B21"}},
    {"lightbulb", nullptr, -1, {"\u2600"}},
    {"function", nullptr, -1, {"\u0192"}},
    {"questionmark.circle", nullptr, -1, {"?"}},
    {"square.and.arrow.up", "document-export", -1, {"\u21E7"}},
    {"cpu", nullptr, -1, {"\u25A3"}},
    {"arrow.down.circle", nullptr, -1, {"\u2193"}},
    {"arrow.up.circle.fill", nullptr, -1, {"\u2191"}},
    {"stop.circle.fill", "media-playback-stop", QStyle::SP_MediaStop, {"\u25A0"}},
    {"chevron.down", nullptr, -1, {"\u25BE"}},
    {"chevron.right", nullptr, -1, {"\u25B8"}},
    {"text.append", nullptr, -1, {"\u21B5"}},
    {"bubble.left.and.exclamationmark.bubble.right", nullptr, -1, {"\u2049", "!"}},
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

// The theme's or the style's icon for a symbol; null when it has neither.
QIcon systemIcon(const SymbolInfo* info, const QWidget* widget) {
  if (!info) return {};
  if (info->themeIcon && QIcon::hasThemeIcon(QString::fromLatin1(info->themeIcon))) {
    return QIcon::fromTheme(QString::fromLatin1(info->themeIcon));
  }
  if (info->standardPixmap < 0) return {};
  const QStyle* style = widget ? widget->style() : QApplication::style();
  return style->standardIcon(static_cast<QStyle::StandardPixmap>(info->standardPixmap), nullptr, widget);
}

// `icon`'s shape filled with `tint`.
QPixmap tinted(const QIcon& icon, const QColor& tint, int size) {
  QPixmap pixmap = icon.pixmap(size, size);
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), tint);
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

QIcon symbolIcon(std::string_view name, const QColor& tint, int pixelSize, const QWidget* widget) {
  const int size = std::max(8, pixelSize);
  const QIcon icon = systemIcon(findSymbol(name), widget);
  if (!icon.isNull()) return tint.isValid() ? QIcon(tinted(icon, tint, size)) : icon;
  const QPalette palette = widget ? widget->palette() : QApplication::palette();
  return QIcon(glyphPixmap(name, tint.isValid() ? tint : palette.color(QPalette::WindowText), size));
}

}  // namespace sorvan
