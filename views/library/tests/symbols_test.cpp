// The shared symbol table: every name the views show resolves, and icons come
// out in the colour asked for.
#include "views/library/symbols.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <cstdlib>

#include "views/library/library_style.h"
#include "views/library/tests/font_cache_leaks.h"
#include "views/library/tests/qt_app.h"

namespace sorvan {
namespace {

// The application runs at a display scale of 2, as on a high-density laptop:
// what a symbol looks like must not hang on the application's own scale but
// on the ratio it is drawn at (a window may sit on a screen of another).
const bool kScaledDisplay = setenv("QT_SCALE_FACTOR", "2", 1) == 0;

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
    "stop.circle.fill", "chevron.down", "chevron.right", "text.append", "text.quote",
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

// No symbol is drawn with the icon of a question mark in a diamond: beside
// a text it reads as the replacement character a font draws for a glyph it
// lacks ("Test yourself" looked broken).
TEST_F(SymbolsTest, NoSymbolLooksLikeAMissingGlyph) {
  for (const char* name : kNamesInUse) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(symbolThemeIconName(name).startsWith("dialog-question"));
    EXPECT_NE(symbolGlyph(name), QString(QChar::ReplacementCharacter));
  }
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

// The share of an image's width and height that its ink spans, from its
// top-left and to its bottom-right corner. Ink is black: pixels of some
// opacity and darkness (a grabbed widget is opaque, on a white window).
struct Extent {
  double left = 1, top = 1, right = 0, bottom = 0;
};

Extent inkExtent(const QImage& source) {
  const QImage image = source.convertToFormat(QImage::Format_ARGB32);
  Extent e;
  const double w = image.width(), h = image.height();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qAlpha(pixel) < 64 || qGray(pixel) > 160) continue;
      e.left = std::min(e.left, x / w);
      e.top = std::min(e.top, y / h);
      e.right = std::max(e.right, (x + 1) / w);
      e.bottom = std::max(e.bottom, (y + 1) / h);
    }
  }
  return e;
}

// Every symbol drawn at ratios 1, 1.5 and 2 is whole: a square of the asked
// size in device-independent pixels whose ink fills the same share of it at
// each ratio, as a pixmap and as an icon asked for a pixmap at that ratio.
TEST_F(SymbolsTest, EverySymbolIsWholeAtEveryDevicePixelRatio) {
  ASSERT_TRUE(kScaledDisplay);
  constexpr int kSize = 24;
  // A pixel of the largest ratio, as a share of the box, plus the smoothing's.
  constexpr double kTolerance = 2.0 / kSize;
  for (const char* name : kNamesInUse) {
    SCOPED_TRACE(name);
    const QIcon icon = symbolIcon(name, Qt::black, kSize);
    // The set's own drawing of the icon, at ratio 1.
    const Extent whole =
        inkExtent(QIcon::fromTheme(symbolThemeIconName(name)).pixmap(QSize(kSize, kSize), 1.0).toImage());
    ASSERT_LT(whole.left, whole.right) << "no ink";
    for (const qreal ratio : {1.0, 1.5, 2.0}) {
      SCOPED_TRACE(ratio);
      const QPixmap pixmap = symbolPixmap(name, Qt::black, kSize, ratio);
      const QPixmap fromIcon = icon.pixmap(QSize(kSize, kSize), ratio);
      for (const QPixmap& drawn : {pixmap, fromIcon}) {
        EXPECT_DOUBLE_EQ(drawn.devicePixelRatio(), ratio);
        EXPECT_EQ(drawn.deviceIndependentSize(), QSizeF(kSize, kSize));
        const Extent e = inkExtent(drawn.toImage());
        EXPECT_NEAR(e.left, whole.left, kTolerance);
        EXPECT_NEAR(e.top, whole.top, kTolerance);
        EXPECT_NEAR(e.right, whole.right, kTolerance);
        EXPECT_NEAR(e.bottom, whole.bottom, kTolerance);
      }
    }
  }
}

// The widgets that show symbols, grabbed on the scaled display, show them
// whole: a label's symbol and a tool button's icon.
TEST_F(SymbolsTest, WidgetsShowTheirSymbolsWholeOnAScaledDisplay) {
  ASSERT_TRUE(kScaledDisplay);
  constexpr int kSize = 24;
  constexpr double kTolerance = 2.0 / kSize;
  for (const char* name : {"plus", "trash", "wand.and.stars"}) {
    SCOPED_TRACE(name);
    const Extent whole =
        inkExtent(QIcon::fromTheme(symbolThemeIconName(name)).pixmap(QSize(kSize, kSize), 1.0).toImage());
    QWidget window;
    QPalette white = window.palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Button, Qt::white);
    window.setPalette(white);
    window.setAutoFillBackground(true);
    QLabel* label = libraryui::symbolLabel(name, Qt::black, kSize, &window);
    auto* button = new QToolButton(&window);
    button->setIconSize(QSize(kSize, kSize));
    button->setIcon(symbolIcon(name, Qt::black, kSize, button));
    button->setStyleSheet("QToolButton { border: none; padding: 0px; margin: 0px; }");
    button->setFixedSize(kSize, kSize);
    button->move(0, kSize);
    window.resize(kSize, 2 * kSize);
    window.show();
    ASSERT_DOUBLE_EQ(window.devicePixelRatioF(), 2.0);
    for (QWidget* shown : {static_cast<QWidget*>(label), static_cast<QWidget*>(button)}) {
      SCOPED_TRACE(shown->metaObject()->className());
      const QPixmap grabbed = shown->grab();
      EXPECT_DOUBLE_EQ(grabbed.devicePixelRatio(), 2.0);
      const Extent e = inkExtent(grabbed.toImage());
      EXPECT_NEAR(e.left, whole.left, kTolerance);
      EXPECT_NEAR(e.top, whole.top, kTolerance);
      EXPECT_NEAR(e.right, whole.right, kTolerance);
      EXPECT_NEAR(e.bottom, whole.bottom, kTolerance);
    }
  }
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
