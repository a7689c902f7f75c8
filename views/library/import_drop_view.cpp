/*
 * Draws a dashed, rounded zone behind a centred column of symbol, texts, button and footnote, and
 * fades its fill and border between an idle and a targeted look. A single number, highlight_,
 * carries the fade: setDropTargeted() starts the animation, each tick stores a new value and asks
 * for a repaint, and paintEvent() takes the blend for that value from fillColor() and
 * borderColor(). The child widgets draw themselves on top, and a click on the button is passed on
 * as a signal.
 */
#include "views/library/import_drop_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "views/library/library_style.h"
#include "views/library/symbols.h"

namespace sorvan {

using libraryui::ColorRole;
using libraryui::TextStyle;

namespace {

constexpr int kOuterPadding = 40;
constexpr int kInnerPadding = 48;
constexpr double kCornerRadius = 20;

// Blends each channel linearly, alpha included: t = 0 gives a and t = 1 gives b. Nothing is
// clamped, so t has to stay within 0 to 1; the OutQuad curve used for the fade does not overshoot.
QColor mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                          static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                          static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t),
                          static_cast<float>(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

QLabel* makeLabel(const QString& text, TextStyle style, QFont::Weight weight, ColorRole role, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(libraryui::font(style, weight));
  label->setAlignment(Qt::AlignCenter);
  libraryui::setForeground(label, role);
  return label;
}

}  // namespace

// highlight_ starts at the end value that matches the flag, so a zone built as targeted is lit
// from its first paint, without a fade.
ImportDropView::ImportDropView(bool isDropTargeted, QWidget* parent)
    : QWidget(parent),
      dropTargeted_(isDropTargeted),
      highlight_(isDropTargeted ? 1 : 0),
      chooseButton_(new QPushButton(tr("Choose File\u2026"), this)),
      symbol_(new libraryui::SymbolView("arrow.down.doc.fill", 52, this)),
      animation_(new QVariantAnimation(this)) {
  setObjectName("importDropView");
  const QColor accent = libraryui::color(ColorRole::accent, palette());
  QColor faded = accent;
  faded.setAlphaF(0.55F);
  symbol_->setColors(accent, faded);

  auto* stack = new QVBoxLayout;
  stack->setSpacing(18);
  stack->addWidget(symbol_, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  texts->addWidget(makeLabel(tr("Drop a book or document here"), TextStyle::title2, QFont::DemiBold,
                             ColorRole::primary, this));
  texts->addWidget(
      makeLabel(tr("PDF, EPUB, and MOBI"), TextStyle::callout, QFont::Medium, ColorRole::secondary, this));
  stack->addLayout(texts);

  chooseButton_->setObjectName("chooseFileButton");
  chooseButton_->setFont(libraryui::font(TextStyle::title3));
  chooseButton_->setStyleSheet("padding: 6px 16px;");
  libraryui::makeProminent(chooseButton_);
  chooseButton_->setToolTip(tr("Choose File\u2026") + " (Ctrl+O)");
  stack->addWidget(chooseButton_, 0, Qt::AlignHCenter);
  connect(chooseButton_, &QPushButton::clicked, this, &ImportDropView::showImporterRequested);
  // Ctrl+O belongs to the window's Import command, which works without the zone.

  auto* footnote = new QHBoxLayout;
  footnote->setSpacing(5);
  footnote->addStretch();
  // The lock takes the height of the caption font, so it lines up with the footnote beside it.
  const int symbolSize = QFontMetrics(libraryui::font(TextStyle::caption)).height();
  footnote->addWidget(libraryui::symbolLabel("lock.shield", libraryui::color(ColorRole::tertiary, palette()),
                                             symbolSize, this),
                      0, Qt::AlignVCenter);
  footnote->addWidget(makeLabel(tr("Summarized entirely on this computer \u2014 nothing ever leaves it."),
                                TextStyle::caption, QFont::Normal, ColorRole::tertiary, this));
  footnote->addStretch();
  stack->addSpacing(6);
  stack->addLayout(footnote);

  auto* outer = new QVBoxLayout(this);
  // The content keeps 40 px to the zone's edge plus 48 px inside it, 88 px in all, so it stays
  // clear of the border that paintEvent() draws.
  const int margin = kOuterPadding + kInnerPadding;
  outer->setContentsMargins(margin, margin, margin, margin);
  outer->addStretch();
  outer->addLayout(stack);
  outer->addStretch();

  animation_->setDuration(150);
  animation_->setEasingCurve(QEasingCurve::OutQuad);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    highlight_ = v.toDouble();
    update();
  });
}

void ImportDropView::setDropTargeted(bool targeted) {
  // Repeated calls with the same state neither restart the fade nor bounce the symbol again.
  if (targeted == dropTargeted_) return;
  dropTargeted_ = targeted;
  // A running animation ignores start(), so it is stopped first. The new fade sets out from the
  // value on screen: if the drag leaves at 0.6, it runs from 0.6 to 0 without a jump.
  animation_->stop();
  animation_->setStartValue(highlight_);
  animation_->setEndValue(targeted ? 1.0 : 0.0);
  animation_->start();
  symbol_->bounce();
}

QColor ImportDropView::fillColor() const {
  QColor on = libraryui::color(ColorRole::accent, palette());
  on.setAlphaF(0.08F);
  // The idle end is the same accent with zero alpha, so only the opacity changes; a blend from
  // transparent black would pass through darker tints.
  QColor off = on;
  off.setAlphaF(0);
  return mix(off, on, highlight_);
}

QColor ImportDropView::borderColor() const {
  QColor off = libraryui::color(ColorRole::secondary, palette());
  off.setAlphaF(0.35F);
  return mix(off, libraryui::color(ColorRole::accent, palette()), highlight_);
}

void ImportDropView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double lineWidth = 1.5;
  // The border lies inside the zone's edge.
  const QRectF zone = QRectF(rect()).adjusted(kOuterPadding, kOuterPadding, -kOuterPadding, -kOuterPadding);
  // A pen is centred on its path, so the path moves in by half the line width, 0.75 px, to keep
  // the stroke within the fill. The radius shrinks by the same amount, to 19.25, which keeps both
  // curves concentric.
  const QRectF stroke = zone.adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
  QPainterPath path;
  path.addRoundedRect(zone, kCornerRadius, kCornerRadius);
  painter.fillPath(path, fillColor());
  QPen pen(borderColor(), lineWidth, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
  // Dividing by the width gives dashes of 7 px and gaps of 5 px.
  pen.setDashPattern({7 / lineWidth, 5 / lineWidth});  // in units of the line width
  pen.setDashOffset(0);
  pen.setMiterLimit(10);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(stroke, kCornerRadius - lineWidth / 2, kCornerRadius - lineWidth / 2);
}

}  // namespace sorvan
