// Icons and glyphs for the system symbol names the views show ("trash",
// "doc.on.doc", "exclamationmark.triangle", ...), from one table shared by the
// library and chat views.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include <string_view>

class QWidget;

namespace sorvan {

// The glyph standing for a symbol name when it is painted as text: the first
// of its glyphs that an installed font can draw, else its last; a bullet for
// a name it does not know. Main thread.
QString symbolGlyph(std::string_view name);

// An icon for a symbol name: the desktop theme's icon when one exists, else
// the standard icon of `widget`'s style (the application's when null), else
// the glyph. With a valid `tint` the icon is drawn in that colour on a square
// of `pixelSize`; without one a theme or style icon keeps its own colours and
// a glyph takes the palette's text colour. Main thread.
QIcon symbolIcon(std::string_view name, const QColor& tint = {}, int pixelSize = 32,
                 const QWidget* widget = nullptr);

}  // namespace sorvan
