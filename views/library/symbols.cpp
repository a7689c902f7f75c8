// Symbol names to glyphs, and glyph icons.
#include "views/library/symbols.h"

#include <QPainter>
#include <QPixmap>

#include <map>
#include <string>

namespace sorvan {

QString symbolGlyph(std::string_view name) {
  static const std::map<std::string, QString, std::less<>> glyphs = {
      {"doc.on.doc", QStringLiteral("\u2750")},         {"checkmark", QStringLiteral("\u2713")},
      {"doc", QStringLiteral("\u25A4")},                {"list.bullet", QStringLiteral("\u2630")},
      {"clock", QStringLiteral("\u25F7")},              {"wand.and.stars", QStringLiteral("\u2726")},
      {"sparkles", QStringLiteral("\u2727")},           {"circle.hexagongrid", QStringLiteral("\u2B21")},
      {"lightbulb", QStringLiteral("\u2600")},          {"function", QStringLiteral("\u0192")},
      {"questionmark.circle", QStringLiteral("?")},     {"square.and.arrow.up", QStringLiteral("\u21E7")},
  };
  auto it = glyphs.find(name);
  return it == glyphs.end() ? QStringLiteral("\u00B7") : it->second;
}

QIcon symbolIcon(std::string_view name, const QColor& color, int pixelSize) {
  const int size = std::max(8, pixelSize);
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  QFont font = painter.font();
  font.setPixelSize(size * 4 / 5);
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, symbolGlyph(name));
  painter.end();
  return QIcon(pixmap);
}

}  // namespace sorvan
