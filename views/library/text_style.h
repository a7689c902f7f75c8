// Text styles, weights and colour roles of the views, mapped onto Qt fonts and
// palette colours: body size is the application font's size, the other
// styles are scaled from it as the desktop's type ramp does.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

#include <optional>

namespace sorvan {

enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, subheadline, footnote, caption };
enum class FontDesign { standard, serif, monospaced };

// The font of a text style; headline is semibold unless a weight is given.
// Main thread (reads the application font).
QFont textStyleFont(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt,
                    FontDesign design = FontDesign::standard);

// Colour roles over a palette: accent is the highlight colour; secondary,
// tertiary and quaternary are the text colour at falling opacity.
QColor accentColor(const QPalette& palette, double opacity = 1.0);
QColor secondaryColor(const QPalette& palette);
QColor tertiaryColor(const QPalette& palette);
QColor quaternaryColor(const QPalette& palette, double opacity = 1.0);

// `text` with a zero-width space after every character of each word longer
// than `longWord` characters, so that a wrapped label may break such a word
// (a URL, a run without spaces) anywhere instead of growing wider than its
// column. With `html`, tags and entities are left whole. Shorter words keep
// wrapping at word boundaries only.
QString breakableAnywhere(const QString& text, bool html = false, int longWord = 24);

// "rgba(r,g,b,a)" for style sheets and rich text.
QString cssColor(const QColor& color);

}  // namespace sorvan
