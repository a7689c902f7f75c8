// The shared symbol table: every name the views show resolves, and icons come
// out in the colour asked for.
#include "views/library/symbols.h"

#include <gtest/gtest.h>

#include <QImage>

#include "views/library/tests/font_cache_leaks.h"
#include "views/library/tests/qt_app.h"

namespace sorvan {
namespace {

class SymbolsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::qtApp(); }
};

// The names the library and chat views draw.
constexpr const char* kNamesInUse[] = {
    "plus", "trash", "text.book.closed", "arrow.down.doc.fill", "lock.shield", "book.pages", "doc.text.fill", "book.closed.fill",
    "pause.circle", "doc.viewfinder", "exclamationmark.triangle", "exclamationmark.triangle.fill", "doc.on.doc",
    "checkmark", "doc", "list.bullet", "clock", "wand.and.stars", "sparkles", "circle.hexagongrid", "lightbulb",
    "function", "questionmark.circle", "square.and.arrow.up", "cpu", "arrow.down.circle", "arrow.up.circle.fill",
    "stop.circle.fill", "chevron.down", "chevron.right", "text.append",
    "bubble.left.and.exclamationmark.bubble.right"};

TEST_F(SymbolsTest, EveryNameInUseHasItsOwnGlyph) {
  const QString unknown = symbolGlyph("no.such.symbol");
  EXPECT_FALSE(unknown.isEmpty());
  for (const char* name : kNamesInUse) {
    SCOPED_TRACE(name);
    EXPECT_NE(symbolGlyph(name), unknown);
    EXPECT_FALSE(symbolIcon(name).isNull());
  }
}

TEST_F(SymbolsTest, ScannedPageSymbolIsADocumentNotAKeyboardKey) {
  const QString glyph = symbolGlyph("doc.viewfinder");
  EXPECT_FALSE(glyph.contains(QChar(0x2318)));
  EXPECT_TRUE(QStringList({QString::fromUtf8("\U0001F5B9"), QString::fromUtf8("\U0001F4C4"), QString::fromUtf8("\u25A4")})
                  .contains(glyph));
}

// The colour of the most opaque pixel of an icon drawn at `size`.
QColor inkOf(const QIcon& icon, int size) {
  const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
  QColor best(Qt::transparent);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() > best.alpha()) best = c;
    }
  }
  return best;
}

TEST_F(SymbolsTest, TintColoursStyleIconsAndGlyphsAlike) {
  // "trash" has a style icon, "cpu" only a glyph; both take the tint.
  for (const char* name : {"trash", "cpu", "no.such.symbol"}) {
    SCOPED_TRACE(name);
    const QColor ink = inkOf(symbolIcon(name, QColor(255, 0, 0), 24), 24);
    ASSERT_GT(ink.alpha(), 0);
    EXPECT_EQ(ink.red(), 255);
    EXPECT_EQ(ink.green(), 0);
    EXPECT_EQ(ink.blue(), 0);
  }
}

}  // namespace
}  // namespace sorvan
