// Colours, fonts and small painted widgets shared by the library
// window, its rows, the drop zone and the document pages.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

class QPainter;
class QRectF;
class QStyle;
class QTimer;

namespace sorvan::libraryui {

// Colours by role over the shared colour roles of the views (text_style.h),
// plus the fixed system colours.
enum class ColorRole { primary, accent, secondary, tertiary, red, orange, green, white };
QColor color(ColorRole role, const QPalette& palette);
// Sets the foreground (window text and text) colour of a widget to a role.
void setForeground(QWidget* widget, ColorRole role);

// The text styles these views use, on the shared type ramp (text_style.h).
enum class TextStyle { body, callout, caption, title2, title3 };
QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
// Plain text whose words wider than a column may break anywhere (text_style.h).
QString breakableText(const QString& text);

// Text for a button label shown as written: every "&" doubled, so none is
// taken as a keyboard shortcut marker.
QString literalButtonText(const QString& text);

// Main thread only. A symbol (symbols.h) painted at a fixed pixel size with a
// vertical gradient between two colours (equal colours give a solid fill);
// `bounce()` plays a short hop once and `setPulsing(true)` fades it in and out
// until turned off.
class SymbolView : public QWidget {
  Q_OBJECT

 public:
  SymbolView(std::string_view name, int pixelSize, QWidget* parent = nullptr);
  void setColors(const QColor& top, const QColor& bottom);
  void bounce();
  void setPulsing(bool on);
  bool isPulsing() const { return pulsing_; }
  const std::string& symbolName() const { return name_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  int pixelSize_;
  QColor top_, bottom_;
  double offset_ = 0;   // bounce, in pixels upward
  double opacity_ = 1;  // pulse
  bool pulsing_ = false;
  QTimer* pulseTimer_ = nullptr;
  int pulseStep_ = 0;
};

// A label showing a symbol (symbols.h) in `colour`, `pixelSize` pixels square,
// tagged with the property "symbol". Main thread only.
QLabel* symbolLabel(std::string_view name, const QColor& colour, int pixelSize, QWidget* parent = nullptr);

// Main thread only. A one-line label that cuts its text with an ellipsis at
// the end when it is wider than the label.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Main thread only. A wrapping plain-text label that shows at most
// `maxLines` lines of its full text, the last one cut with an ellipsis when
// the text needs more; its height for a width is that of the lines it shows
// there, so a layout never gives it a part of a line. A line break in the
// text starts a new line. What it shows is its QLabel text, so it draws and
// selects (when its interaction flags allow) as any label does.
class ClampedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ClampedLabel(int maxLines, QWidget* parent = nullptr);
  // The whole text, of which the label shows what fits its lines.
  void setFullText(const QString& text);
  const QString& fullText() const { return fullText_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The lines shown at `width`, the last one elided when text is left over.
  QStringList shownLines(int width) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Text goes in through setFullText: what QLabel::setText would set is
  // replaced by the lines of the full text at the next change of size.
  using QLabel::setText;
  // Shows the lines that fit the present width.
  void showLines();

  int maxLines_;
  QString fullText_;
};

// Paints a small activity indicator (twelve spokes fading round) into `box`,
// its brightest spoke at `angle` degrees; a view turns it by redrawing with
// the angle 30 degrees on, every 80 ms.
void paintActivityIndicator(QPainter& painter, const QRectF& box, const QColor& base, int angle);

// True when `widget` has the focus and its window was last given the focus
// from the keyboard (Tab), as the style draws a focus frame.
bool showsKeyboardFocus(const QWidget* widget);
// The colour of a keyboard focus ring: the palette's highlight colour,
// darkened (on a light desktop) or lightened (on a dark one) until it stands
// 9:1 apart from the field colour that lines it.
QColor focusRingColor(const QPalette& palette);
// Draws the keyboard focus of a control: a pixel of the palette's field
// (base) colour along the edge of `box`, with corner radius `radius`, and a
// 2-pixel ring in focusRingColor inside it. The two tones are far enough
// apart that one of them stands out by 3:1 or more on any background: a
// plain control, a selected segment or a prominent button alike.
void paintFocusRing(QPainter& painter, const QRectF& box, double radius, const QPalette& palette);
// Marks a control that paints its own focus ring (with paintFocusRing):
// the application's focus ring leaves it to do so.
void setPaintsOwnFocusRing(QWidget* control);

// Main thread only. From the call on, the control that has the keyboard
// focus shows a focus ring over its edge (paintFocusRing) while its window
// was last given the focus from the keyboard, whatever the style draws for
// it (often nothing, or a faint frame); a control marked with
// setPaintsOwnFocusRing is left alone. The ring is a child widget of the
// control that takes no input. Installing again does nothing.
void installFocusRings();

// Gives a push button the filled accent look of a prominent button.
void makeProminent(QWidget* button);

// The application's widget style: the desktop's own, but menus drawn on the
// palette's base colour with an edge and separators in line colours of the
// palette (text_style.h), which stay visible on a dark palette where a
// style's own shades of the window colour vanish. QApplication::setStyle
// takes it before the first window is made. Main thread only.
QStyle* makeApplicationStyle();

}  // namespace sorvan::libraryui
