// Text styles, weights and colour roles of the views, mapped onto Qt fonts and
// palette colours: body size is the application font's size, the other
// styles are scaled from it as the desktop's type ramp does.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QWidget>

#include <optional>

namespace sorvan {

// The least contrast of text with its background: WCAG 2's level AA for
// normal text.
inline constexpr double kTextContrast = 4.5;
// The least contrast of a control's edge with the background it stands on
// (WCAG 2's contrast for the parts of a control), and of a divider between
// the parts of one control.
inline constexpr double kEdgeContrast = 3.0;
inline constexpr double kDividerContrast = 2.0;

enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, subheadline, footnote, caption };
enum class FontDesign { standard, serif, monospaced };

// The font of a text style; headline is semibold unless a weight is given.
// Main thread (reads the application font).
QFont textStyleFont(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt,
                    FontDesign design = FontDesign::standard);

// The contrast ratio of two colours as WCAG 2 defines it (1 to 21), each
// taken as opaque.
double contrastRatio(const QColor& a, const QColor& b);
// `colour` (its alpha laid over `background`) made darker on a light
// background or lighter on a dark one, keeping its hue, until its contrast
// with `background` is at least `ratio`; opaque.
QColor readableOn(const QColor& colour, const QColor& background, double ratio = kTextContrast);

// The backgrounds text of the views sits on: the window, and the cards and
// bubbles a shade off it.
QColor cardBackground(const QPalette& palette);

// Colour roles over a palette, each readable (kTextContrast) on the window
// and on cards: accent is the highlight colour; secondary and tertiary are
// the text colour at falling opacity, darkened or lightened as far as that
// needs; quaternary (fills and dividers only) the text colour at a low opacity.
QColor accentColor(const QPalette& palette, double opacity = 1.0);
QColor secondaryColor(const QPalette& palette);
QColor tertiaryColor(const QPalette& palette);
QColor quaternaryColor(const QPalette& palette, double opacity = 1.0);
// A line (a menu's edge, a separator) in the text colour at a low opacity,
// made darker or lighter until its contrast with `background` is `ratio`.
QColor lineColor(const QPalette& palette, const QColor& background, double ratio = kEdgeContrast);
// The hint text of an empty field, readable on the field's base colour.
QColor placeholderColor(const QPalette& palette);
// Gives a text field that placeholder colour (a desktop palette may leave
// it at a default meant for light fields).
void useReadablePlaceholder(QWidget* field);
// A colour of its own (red, orange, green) as text on the window and cards.
QColor readableTextColor(const QColor& colour, const QPalette& palette);
// The fill of a selected control (a segment, a prominent button, a selected
// row): the highlight colour, darkened or lightened until the highlighted
// text on it is readable.
QColor selectionFill(const QPalette& palette);

// `text` with a zero-width space after every character of each word longer
// than `longWord` characters, so that a wrapped label may break such a word
// (a URL, a run without spaces) anywhere instead of growing wider than its
// column. With `html`, tags and entities are left whole. Shorter words keep
// wrapping at word boundaries only.
QString breakableAnywhere(const QString& text, bool html = false, int longWord = 24);

// "rgba(r,g,b,a)" for style sheets and rich text.
QString cssColor(const QColor& color);

}  // namespace sorvan
