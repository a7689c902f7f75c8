// Fonts, colours and symbols of the chat, model and settings views, named by
// the role they play (caption, secondary, accent, ...), so every view of this
// module draws the same role the same way.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QLabel;
class QWidget;

namespace sorvan::chatstyle {

// The text styles this module uses, drawn with the library views' type ramp
// (caption2 one point below caption). Main thread only.
enum class TextStyle { body, callout, caption, caption2, headline, title2 };
QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
// `font` with digits of equal width.
QFont monospacedDigits(QFont font);

// Colours by role, as the library views draw them. `on` is the widget whose
// palette is used (the application's when null).
QColor accent(const QWidget* on);
QColor secondary(const QWidget* on);
QColor tertiary(const QWidget* on);
// The secondary background of bubbles and cards.
QColor secondaryBackground(const QWidget* on);
// The system's orange, red and green, darkened or lightened as far as text
// in them needs to be readable on the window and on cards.
QColor orange(const QWidget* on = nullptr);
QColor red(const QWidget* on = nullptr);
QColor green(const QWidget* on = nullptr);
QColor withOpacity(QColor colour, double opacity);

// Sets the label's text colour.
void setForeground(QLabel* label, const QColor& colour);
// A plain-text label in a style and colour; wrapping when `wrap` is set.
QLabel* makeLabel(const QString& text, TextStyle style, const QColor& colour, QWidget* parent, bool wrap = true);

// Marks a widget with the symbol it shows (property "symbol"), so tests and
// accessibility tools can tell which one it is.
void tagSymbol(QWidget* widget, const QString& name);

// A container drawn as a rounded rectangle with a fill and an optional inner
// edge; a capsule when the radius is negative. Main thread only.
class RoundedBox : public QWidget {
 public:
  explicit RoundedBox(QWidget* parent = nullptr, double radius = 14);
  void setFill(const QColor& fill);
  void setEdge(const QColor& colour, double width);
  const QColor& fill() const { return fill_; }
  double edgeWidth() const { return edgeWidth_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
  QColor fill_{Qt::transparent};
  QColor edge_{Qt::transparent};
  double edgeWidth_ = 0;
};

}  // namespace sorvan::chatstyle
