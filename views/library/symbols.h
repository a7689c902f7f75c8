// Icons and glyphs for the system symbol names the views show ("trash",
// "doc.on.doc", "exclamationmark.triangle", ...), from one table shared by the
// library and chat views.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <string_view>

class QWidget;

namespace sorvan {

// Symbols come from the freedesktop icon theme: the desktop's own, with
// Adwaita (a dependency of the package) as the fallback, so every name the
// views use resolves even where the desktop sets no theme. Icons are drawn in
// one colour (a palette role), so they fit light and dark palettes alike. A
// glyph of an installed font stands in only when no theme is installed.

// The icon name that draws `name` in the current or fallback theme; empty
// when neither has it (the symbol is then drawn as a style icon or a glyph).
// Main thread.
QString symbolThemeIconName(std::string_view name);

// The glyph standing for a symbol name when no icon theme draws it: the first
// of its glyphs that an installed font can draw, else its last; a bullet for
// a name it does not know. Main thread.
QString symbolGlyph(std::string_view name);

// A symbol drawn in `colour` on a transparent square of `pixelSize`
// device-independent pixels, at `devicePixelRatio`. Main thread.
QPixmap symbolPixmap(std::string_view name, const QColor& colour, int pixelSize, qreal devicePixelRatio = 1.0);

// An icon for a symbol name: the theme's icon (else the standard icon of
// `widget`'s style, the application's when null; else the glyph) drawn in
// `tint`, or in the palette's text colour when `tint` is invalid. It is drawn
// at the size and device pixel ratio each widget asks for (the ratio of the
// screen it is on); `pixelSize` is the size it names as its own. Main thread.
QIcon symbolIcon(std::string_view name, const QColor& tint = {}, int pixelSize = 32,
                 const QWidget* widget = nullptr);
// Two symbols side by side in one icon, as symbolIcon draws one: each a
// square as tall as the icon, the first at its left end, the second at its
// right (a disclosure's chevron and the mark of what it holds). Main thread.
QIcon symbolRowIcon(std::string_view first, std::string_view second, const QColor& tint = {}, int pixelSize = 32,
                    const QWidget* widget = nullptr);

}  // namespace sorvan
