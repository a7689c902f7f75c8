// The shared symbol table: every name the views show resolves, and icons come
// out in the colour asked for.
#include "views/library/symbols.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPalette>
#include <QWidget>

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

TEST_F(SymbolsTest, EveryNameInUseHasItsOwnGlyph) {
  const QString unknown = symbolGlyph("no.such.symbol");
  EXPECT_FALSE(unknown.isEmpty());
  for (const char* name : kNamesInUse) {
    SCOPED_TRACE(name);
    EXPECT_NE(symbolGlyph(name), unknown);
    EXPECT_FALSE(symbolIcon(name).isNull());
  }
}

// Every symbol comes from the icon set, none from a drawn stand-in: the
// desktop's theme or the packaged fallback theme has an icon for each name.
TEST_F(SymbolsTest, EveryNameInUseResolvesToAnIconOfTheSet) {
  for (const char* name : kNamesInUse) {
    SCOPED_TRACE(name);
    const QString iconName = symbolThemeIconName(name);
    ASSERT_FALSE(iconName.isEmpty());
    EXPECT_FALSE(QIcon::fromTheme(iconName).isNull());
  }
  EXPECT_TRUE(symbolThemeIconName("no.such.symbol").isEmpty());
}

// With no desktop theme at all, the fallback theme still draws every name.
TEST_F(SymbolsTest, AThemelessDesktopFallsBackToThePackagedTheme) {
  const QString desktopTheme = QIcon::themeName();
  QIcon::setThemeName(QStringLiteral("hicolor"));
  for (const char* name : kNamesInUse) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(symbolThemeIconName(name).isEmpty());
  }
  // A desktop naming a theme that is not installed (a KDE palette without
  // the Breeze icons) gets the packaged theme.
  QIcon::setThemeName(QStringLiteral("no-such-icon-theme"));
  for (const char* name : kNamesInUse) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(symbolThemeIconName(name).isEmpty());
  }
  QIcon::setThemeName(desktopTheme);
}

// A symbol drawn for a light and for a dark palette takes each palette's
// text colour, so neither draws dark grey on a dark window.
TEST_F(SymbolsTest, UntintedIconsTakeThePalettesTextColour) {
  for (const QColor text : {QColor(20, 20, 20), QColor(235, 235, 235)}) {
    QWidget widget;
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, text);
    widget.setPalette(palette);
    const QColor ink = inkOf(symbolIcon("trash", {}, 24, &widget), 24);
    EXPECT_EQ(ink.rgb(), text.rgb());
  }
}

// The pixmap of a symbol is as large as asked at the device ratio asked.
TEST_F(SymbolsTest, PixmapsAreSquareAtTheAskedRatio) {
  const QPixmap pixmap = symbolPixmap("book.closed.fill", Qt::white, 15, 2.0);
  EXPECT_EQ(pixmap.size(), QSize(30, 30));
  EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 2.0);
  EXPECT_EQ(inkOf(QIcon(pixmap), 30).rgb(), QColor(Qt::white).rgb());
}

TEST_F(SymbolsTest, ScannedPageSymbolIsADocumentNotAKeyboardKey) {
  const QString glyph = symbolGlyph("doc.viewfinder");
  EXPECT_FALSE(glyph.contains(QChar(0x2318)));
  EXPECT_TRUE(QStringList({QString::fromUtf8("\U0001F5B9"), QString::fromUtf8("\U0001F4C4"), QString::fromUtf8("\u25A4")})
                  .contains(glyph));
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
