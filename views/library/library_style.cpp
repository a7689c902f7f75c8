#include "views/library/library_style.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPointer>
#include <QPushButton>
#include <QStyleOption>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan::libraryui {

QColor color(ColorRole role, const QPalette& palette) {
  switch (role) {
    case ColorRole::primary: return palette.color(QPalette::WindowText);
    case ColorRole::accent: return accentColor(palette);
    case ColorRole::secondary: return secondaryColor(palette);
    case ColorRole::tertiary: return tertiaryColor(palette);
    case ColorRole::red: return readableTextColor(QColor::fromRgbF(1.0F, 0.23F, 0.19F), palette);
    case ColorRole::orange: return readableTextColor(QColor::fromRgbF(1.0F, 0.58F, 0.0F), palette);
    case ColorRole::green: return readableTextColor(QColor::fromRgbF(0.2F, 0.78F, 0.35F), palette);
    case ColorRole::white: return Qt::white;
  }
  return palette.color(QPalette::WindowText);
}

void setForeground(QWidget* widget, ColorRole role) {
  QPalette p = widget->palette();
  const QColor c = color(role, QApplication::palette(widget));
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  widget->setPalette(p);
}

QString breakableText(const QString& text) { return sorvan::breakableAnywhere(text); }

QFont font(TextStyle style, QFont::Weight weight) {
  switch (style) {
    case TextStyle::body: return textStyleFont(sorvan::TextStyle::body, weight);
    case TextStyle::callout: return textStyleFont(sorvan::TextStyle::callout, weight);
    case TextStyle::caption: return textStyleFont(sorvan::TextStyle::caption, weight);
    case TextStyle::title2: return textStyleFont(sorvan::TextStyle::title2, weight);
    case TextStyle::title3: return textStyleFont(sorvan::TextStyle::title3, weight);
  }
  return textStyleFont(sorvan::TextStyle::body, weight);
}

// --- SymbolView ---------------------------------------------------------------

SymbolView::SymbolView(std::string_view name, int pixelSize, QWidget* parent)
    : QWidget(parent), name_(name), pixelSize_(pixelSize) {
  top_ = bottom_ = color(ColorRole::accent, palette());
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setColors(const QColor& top, const QColor& bottom) {
  top_ = top;
  bottom_ = bottom;
  update();
}

QSize SymbolView::sizeHint() const {
  // Room for the glyph and for the bounce above it.
  return {pixelSize_ + pixelSize_ / 4, pixelSize_ + pixelSize_ / 2};
}

void SymbolView::bounce() {
  auto* animation = new QVariantAnimation(this);
  animation->setDuration(350);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    offset_ = std::sin(v.toDouble() * std::numbers::pi) * pixelSize_ * 0.15;
    update();
  });
  connect(animation, &QVariantAnimation::finished, this, [this] {
    offset_ = 0;
    update();
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SymbolView::setPulsing(bool on) {
  if (on == pulsing_) return;
  pulsing_ = on;
  if (!pulseTimer_) {
    pulseTimer_ = new QTimer(this);
    pulseTimer_->setInterval(50);
    connect(pulseTimer_, &QTimer::timeout, this, [this] {
      pulseStep_ = (pulseStep_ + 1) % 40;
      opacity_ = 0.65 + 0.35 * std::cos(pulseStep_ * std::numbers::pi / 20);
      update();
    });
  }
  if (on) {
    pulseTimer_->start();
  } else {
    pulseTimer_->stop();
    opacity_ = 1;
    update();
  }
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setOpacity(opacity_);
  // The symbol's shape filled with the gradient, top to bottom.
  const qreal ratio = devicePixelRatioF();
  QPixmap shape = symbolPixmap(name_, Qt::white, pixelSize_, ratio);
  {
    QPainter fill(&shape);
    fill.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QLinearGradient gradient(0, 0, 0, pixelSize_);
    gradient.setColorAt(0, top_);
    gradient.setColorAt(1, bottom_);
    fill.fillRect(QRectF(0, 0, pixelSize_, pixelSize_), gradient);
  }
  const QPointF origin((width() - pixelSize_) / 2.0, (height() - pixelSize_) / 2.0 - offset_);
  painter.drawPixmap(origin, shape);
}

// --- symbolLabel -------------------------------------------------------------------

QLabel* symbolLabel(std::string_view name, const QColor& colour, int pixelSize, QWidget* parent) {
  auto* label = new QLabel(parent);
  const qreal ratio = parent ? parent->devicePixelRatioF() : qApp->devicePixelRatio();
  label->setPixmap(symbolPixmap(name, colour, pixelSize, ratio));
  label->setFixedSize(pixelSize, pixelSize);
  label->setProperty("symbol", QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  return label;
}

// --- ElidedLabel ----------------------------------------------------------------

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);  // titles come from books and are shown as they are
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
  painter.drawText(contentsRect(), static_cast<int>(alignment() | Qt::TextSingleLine), shown);
}

// --- ClampedLabel --------------------------------------------------------------------

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QStringList ClampedLabel::shownLines(int width) const {
  QStringList lines;
  // A line break of the text starts a new line (the layout breaks lines
  // only at a line separator).
  const QString shown = QString(fullText_).replace(QLatin1Char('\n'), QChar::LineSeparator);
  if (shown.isEmpty() || width <= 0) return lines;
  QTextLayout layout(shown, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (lines.size() + 1 == maxLines_ && line.textStart() + line.textLength() < shown.size()) {
      // The last line shown takes the rest of the text, cut to the width.
      const QString rest = shown.mid(line.textStart()).simplified();
      lines << fontMetrics().elidedText(rest, Qt::ElideRight, width);
      break;
    }
    lines << shown.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

int ClampedLabel::heightForWidth(int width) const {
  const int lines = static_cast<int>(shownLines(width - contentsMargins().left() - contentsMargins().right()).size());
  return lines * fontMetrics().lineSpacing() + contentsMargins().top() + contentsMargins().bottom();
}

QSize ClampedLabel::sizeHint() const {
  const int width = fontMetrics().averageCharWidth() * 40;
  return {width, heightForWidth(width)};
}

QSize ClampedLabel::minimumSizeHint() const { return {0, fontMetrics().lineSpacing()}; }

void ClampedLabel::setFullText(const QString& text) {
  if (text == fullText_) return;
  fullText_ = text;
  updateGeometry();
  showLines();
}

void ClampedLabel::showLines() { QLabel::setText(shownLines(contentsRect().width()).join(QLatin1Char('\n'))); }

void ClampedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  showLines();
}

void ClampedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    updateGeometry();
    showLines();
  }
}

// --- Activity indicator ------------------------------------------------------------

void paintActivityIndicator(QPainter& painter, const QRectF& box, const QColor& base, int angle) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double diameter = std::min(box.width(), box.height());
  const QPointF centre = box.center();
  const double outer = diameter / 2.0 - 1;
  for (int i = 0; i < 12; ++i) {
    QColor c = base;
    c.setAlphaF(static_cast<float>(0.15 + 0.85 * i / 11.0));
    painter.setPen(QPen(c, std::max(1.0, diameter / 10.0), Qt::SolidLine, Qt::RoundCap));
    const double a = (angle + i * 30) * std::numbers::pi / 180;
    const QPointF dir(std::cos(a), std::sin(a));
    painter.drawLine(centre + dir * outer * 0.5, centre + dir * outer);
  }
  painter.restore();
}

bool showsKeyboardFocus(const QWidget* widget) {
  return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

namespace {

// The ring's two tones stand 9:1 apart, so that on any background one of
// them stands out by 3:1, the contrast WCAG 2 asks of a focus indicator.
constexpr double kFocusRingTones = 9.0;

// The inner tone: the colour of fields, white on light desktops, near black
// on dark ones.
QColor focusRingLining(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::Base); }

}  // namespace

QColor focusRingColor(const QPalette& palette) {
  return readableOn(palette.color(QPalette::Active, QPalette::Highlight), focusRingLining(palette), kFocusRingTones);
}

void paintFocusRing(QPainter& painter, const QRectF& box, double radius, const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  // The lining on the edge, where a control has its own border, and the
  // ring inside it, over the control's face: each tone where it stands out.
  painter.setPen(QPen(focusRingLining(palette), 1.0));
  painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  constexpr double kWidth = 2.0;
  painter.setPen(QPen(focusRingColor(palette), kWidth));
  const double inner = std::max(0.0, radius - 1);
  painter.drawRoundedRect(box.adjusted(1 + kWidth / 2, 1 + kWidth / 2, -1 - kWidth / 2, -1 - kWidth / 2), inner, inner);
  painter.restore();
}

namespace {

constexpr const char* kPaintsOwnFocusRing = "paintsOwnFocusRing";

// Where a control's ring goes: round the whole control, except that a
// scrolling area has it round what scrolls, inside its scroll bars.
QRect focusRingArea(QWidget* control) {
  if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) return area->viewport()->geometry();
  return control->rect();
}

// The ring over a focused control's edge: a child of the control, raised
// above the control's own children.
class FocusRingOverlay : public QWidget {
 public:
  explicit FocusRingOverlay(QWidget* control) : QWidget(control) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    place();
    show();
  }
  void place() {
    setGeometry(focusRingArea(parentWidget()));
    raise();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintFocusRing(painter, QRectF(rect()), 4, parentWidget()->palette());
  }
};

// Follows the application's focus widget and keeps a ring over it.
class FocusRings : public QObject {
 public:
  explicit FocusRings(QObject* parent) : QObject(parent) {
    connect(qApp, &QApplication::focusChanged, this, [this] { follow(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A new size (of the control or of what scrolls in it) moves the ring; a
    // child added later would cover it.
    if (ring_ && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) ring_->place();
    return QObject::eventFilter(watched, event);
  }

 private:
  void follow() {
    QWidget* focus = QApplication::focusWidget();
    const bool wanted = focus && (focus->focusPolicy() & Qt::TabFocus) && showsKeyboardFocus(focus) &&
                        !focus->property(kPaintsOwnFocusRing).toBool();
    QWidget* target = wanted ? focus : nullptr;
    if (target == target_ && (ring_ || !target)) return;
    for (QWidget* watched : {target_.data(), viewport_.data()}) {
      if (watched) watched->removeEventFilter(this);
    }
    delete ring_;  // a QPointer: gone already when its control went
    target_ = target;
    viewport_ = nullptr;
    if (target_) {
      target_->installEventFilter(this);
      if (auto* area = qobject_cast<QAbstractScrollArea*>(target_)) {
        viewport_ = area->viewport();
        viewport_->installEventFilter(this);
      }
      ring_ = new FocusRingOverlay(target_);
    }
  }

  QPointer<QWidget> target_;
  QPointer<QWidget> viewport_;
  QPointer<FocusRingOverlay> ring_;
};

}  // namespace

void setPaintsOwnFocusRing(QWidget* control) { control->setProperty(kPaintsOwnFocusRing, true); }

void installFocusRings() {
  static QPointer<FocusRings> installed;
  if (!installed) installed = new FocusRings(qApp);
}

QString literalButtonText(const QString& text) {
  return QString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

namespace {
// Marks a button made prominent, for the application's style.
constexpr const char* kProminentProperty = "sorvanProminent";
}  // namespace

void makeProminent(QWidget* button) {
  QPalette p = button->palette();
  // The highlight colour, as deep as white text on it needs.
  p.setColor(QPalette::Button, selectionFill(p));
  p.setColor(QPalette::ButtonText, p.color(QPalette::HighlightedText));
  button->setPalette(p);
  // The application's style fills its rounded face with exactly that
  // colour: a desktop style's gradient would lighten it under the white text.
  button->setProperty(kProminentProperty, true);
  if (auto* push = qobject_cast<QPushButton*>(button)) push->setDefault(true);
}

// --- The application's style ------------------------------------------------------------

namespace {

class ApplicationStyle : public QProxyStyle {
 public:
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_PanelMenu && element != PE_FrameMenu) {
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      return;
    }
    // The panel and the frame both draw the edge: a style may draw no frame.
    const QColor background = option->palette.color(QPalette::Base);
    painter->save();
    if (element == PE_PanelMenu) painter->fillRect(option->rect, background);
    painter->setPen(QPen(lineColor(option->palette, background, kEdgeContrast), 0));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_PushButtonBevel && widget != nullptr && widget->property(kProminentProperty).toBool()) {
      drawProminentBevel(option, painter);
      return;
    }
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element != CE_MenuItem || !item || item->menuItemType != QStyleOptionMenuItem::Separator) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    // A separator: a line across the menu, after the section's title if
    // it has one.
    constexpr int kMargin = 5;
    const bool reverse = item->direction == Qt::RightToLeft;
    int titleWidth = 0;
    painter->save();
    if (!item->text.isEmpty()) {
      painter->setFont(item->font);
      proxy()->drawItemText(painter, item->rect.adjusted(kMargin, 0, -kMargin, 0),
                            (reverse ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, item->palette,
                            (item->state & State_Enabled) != 0, item->text, QPalette::Text);
      titleWidth = item->fontMetrics.horizontalAdvance(item->text) + kMargin;
    }
    painter->setPen(QPen(lineColor(item->palette, item->palette.color(QPalette::Base), kDividerContrast), 0));
    const double y = item->rect.center().y() + 0.5;
    painter->drawLine(QPointF(item->rect.left() + kMargin + (reverse ? 0 : titleWidth), y),
                      QPointF(item->rect.right() - kMargin - (reverse ? titleWidth : 0), y));
    painter->restore();
  }

 private:
  // A prominent button's face: its button colour, flat, a shade deeper
  // while pressed, in a rounded edge of its own.
  static void drawProminentBevel(const QStyleOption* option, QPainter* painter) {
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    const bool pressed = button != nullptr && (button->state & (State_Sunken | State_On)) != 0;
    const bool enabled = (option->state & State_Enabled) != 0;
    QColor fill = option->palette.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Button);
    if (pressed) fill = fill.darker(115);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(fill.darker(125), 1));
    painter->setBrush(fill);
    painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
    painter->restore();
  }
};

}  // namespace

QStyle* makeApplicationStyle() { return new ApplicationStyle; }

}  // namespace sorvan::libraryui
