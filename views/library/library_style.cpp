#include "views/library/library_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>

#include "views/library/text_style.h"

namespace sorvan::libraryui {

namespace {

struct SymbolInfo {
  std::string_view name;
  const char* themeIcon;  // freedesktop icon name, or nullptr
  int standardPixmap;     // QStyle::StandardPixmap, or -1
  // UTF-8 glyphs used when painted as text, best first; the first one that
  // an installed font can draw is taken, else the last.
  std::array<const char*, 3> glyphs;
};

const SymbolInfo kSymbols[] = {
    {"plus", "list-add", -1, {"+"}},
    {"trash", "edit-delete", QStyle::SP_TrashIcon, {"\U0001F5D1", "\u2715"}},
    {"text.book.closed", "accessories-dictionary", QStyle::SP_FileDialogContentsView, {"\U0001F4D5", "\u25AE"}},
    {"arrow.down.doc.fill", "document-import", QStyle::SP_ArrowDown, {"\u2913", "\u21E9", "\u2193"}},
    {"lock.shield", "security-high", -1, {"\U0001F512", "\u26BF", ""}},
    {"book.pages", "accessories-dictionary", -1, {"\U0001F4D6", "\u25A4"}},
    {"doc.text.fill", "text-x-generic", QStyle::SP_FileIcon, {"\u25A4"}},
    {"book.closed.fill", "accessories-dictionary", -1, {"\u25AE"}},
    {"pause.circle", "media-playback-pause", QStyle::SP_MediaPause, {"\u23F8", "\u2016", "||"}},
    {"doc.viewfinder", "scanner", QStyle::SP_FileDialogContentsView, {"\u2318"}},
    {"exclamationmark.triangle", "dialog-warning", QStyle::SP_MessageBoxWarning, {"\u26A0", "!"}},
};

// True when some installed font has a glyph for every character of `text`.
bool drawable(const QString& text) {
  static std::map<QString, bool> cache;
  if (const auto it = cache.find(text); it != cache.end()) return it->second;
  bool found = false;
  for (const QString& family : QFontDatabase::families()) {
    const QFontMetrics metrics{QFont(family)};
    const auto codePoints = text.toUcs4();
    if (std::all_of(codePoints.begin(), codePoints.end(), [&](char32_t c) { return metrics.inFontUcs4(c); })) {
      found = true;
      break;
    }
  }
  cache.emplace(text, found);
  return found;
}

const SymbolInfo* findSymbol(std::string_view name) {
  for (const auto& info : kSymbols) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

}  // namespace

QColor color(ColorRole role, const QPalette& palette) {
  switch (role) {
    case ColorRole::primary: return palette.color(QPalette::WindowText);
    case ColorRole::accent: return accentColor(palette);
    case ColorRole::secondary: return secondaryColor(palette);
    case ColorRole::tertiary: return tertiaryColor(palette);
    case ColorRole::red: return QColor::fromRgbF(1.0F, 0.23F, 0.19F);
    case ColorRole::orange: return QColor::fromRgbF(1.0F, 0.58F, 0.0F);
    case ColorRole::green: return QColor::fromRgbF(0.2F, 0.78F, 0.35F);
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

QString symbolGlyph(std::string_view name) {
  const SymbolInfo* info = findSymbol(name);
  if (!info) return QStringLiteral("\u25CF");
  QString glyph;
  for (const char* candidate : info->glyphs) {
    if (!candidate) break;
    glyph = QString::fromUtf8(candidate);
    if (drawable(glyph)) break;
  }
  return glyph;
}

QIcon symbolIcon(std::string_view name, const QWidget* widget, const QColor& tint) {
  const SymbolInfo* info = findSymbol(name);
  if (info && info->themeIcon && QIcon::hasThemeIcon(QString::fromLatin1(info->themeIcon))) {
    return QIcon::fromTheme(QString::fromLatin1(info->themeIcon));
  }
  if (info && info->standardPixmap >= 0) {
    const QStyle* style = widget ? widget->style() : QApplication::style();
    return style->standardIcon(static_cast<QStyle::StandardPixmap>(info->standardPixmap), nullptr, widget);
  }
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  QFont f = QApplication::font();
  f.setPixelSize(26);
  painter.setFont(f);
  painter.setPen(tint);
  painter.drawText(pixmap.rect(), Qt::AlignCenter, symbolGlyph(name));
  return QIcon(pixmap);
}

// --- SymbolView ---------------------------------------------------------------

SymbolView::SymbolView(std::string_view name, int pixelSize, QWidget* parent)
    : QWidget(parent), glyph_(symbolGlyph(name)), pixelSize_(pixelSize) {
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
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(opacity_);
  QFont f = font();
  f.setPixelSize(pixelSize_);
  QPainterPath path;
  const QFontMetricsF metrics(f);
  const QRectF bounds = metrics.tightBoundingRect(glyph_);
  const double x = (width() - bounds.width()) / 2 - bounds.left();
  const double y = (height() - bounds.height()) / 2 - bounds.top() - offset_;
  path.addText(x, y, f, glyph_);
  QLinearGradient gradient(0, y + bounds.top(), 0, y + bounds.bottom());
  gradient.setColorAt(0, top_);
  gradient.setColorAt(1, bottom_);
  painter.fillPath(path, gradient);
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

// --- ActivityIndicator -----------------------------------------------------------

ActivityIndicator::ActivityIndicator(int diameter, QWidget* parent)
    : QWidget(parent), diameter_(diameter), timer_(new QTimer(this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  timer_->setInterval(80);
  connect(timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

QSize ActivityIndicator::sizeHint() const { return {diameter_, diameter_}; }

void ActivityIndicator::showEvent(QShowEvent* event) {
  timer_->start();
  QWidget::showEvent(event);
}

void ActivityIndicator::hideEvent(QHideEvent* event) {
  timer_->stop();
  QWidget::hideEvent(event);
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width() / 2.0, height() / 2.0);
  const double outer = diameter_ / 2.0 - 1;
  const QColor base = palette().color(QPalette::WindowText);
  for (int i = 0; i < 12; ++i) {
    QColor c = base;
    c.setAlphaF(static_cast<float>(0.15 + 0.85 * i / 11.0));
    painter.setPen(QPen(c, std::max(1.0, diameter_ / 10.0), Qt::SolidLine, Qt::RoundCap));
    const double a = (angle_ + i * 30) * std::numbers::pi / 180;
    const QPointF dir(std::cos(a), std::sin(a));
    painter.drawLine(centre + dir * outer * 0.5, centre + dir * outer);
  }
}

void makeProminent(QWidget* button) {
  QPalette p = button->palette();
  const QColor accent = color(ColorRole::accent, p);
  p.setColor(QPalette::Button, accent);
  p.setColor(QPalette::ButtonText, p.color(QPalette::HighlightedText));
  button->setPalette(p);
  button->setAutoFillBackground(true);
  if (auto* push = qobject_cast<QPushButton*>(button)) push->setDefault(true);
}

}  // namespace sorvan::libraryui
