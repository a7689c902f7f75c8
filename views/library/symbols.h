// Icons for the system symbol names the views use, drawn from text glyphs so
// they can take any colour and need no icon theme.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include <string_view>

namespace sorvan {

// The glyph standing for a symbol name ("doc.on.doc", "checkmark", ...); a
// middle dot for a name it does not know.
QString symbolGlyph(std::string_view name);
// The glyph drawn in `color` on a square of `pixelSize`. Main thread.
QIcon symbolIcon(std::string_view name, const QColor& color, int pixelSize);

}  // namespace sorvan
