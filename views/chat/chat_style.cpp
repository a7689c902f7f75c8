/*
 * Supplies the chat views with their fonts, colours and basic shapes by translating local roles
 * into the library views' type ramp and palette colours. Each colour role is worked out from a
 * palette at the moment of the call, so the colours returned are plain values and a widget given
 * one keeps it until the function is called again. Labels get font, wrapping and colour in one
 * step, and the rounded container paints itself from a stored radius, fill and edge.
 */
#include "views/chat/chat_style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include "views/library/library_style.h"
#include "views/library/text_style.h"

namespace sorvan::chatstyle {

namespace {

QPalette paletteOf(const QWidget* on) { return on != nullptr ? on->palette() : QApplication::palette(); }

}  // namespace

QFont font(TextStyle style, QFont::Weight weight) {
  // QFont::Normal stands for "no weight asked for", so a caller cannot force a style to the normal
  // weight through this argument.
  const std::optional<QFont::Weight> w =
      weight == QFont::Normal ? std::nullopt : std::optional<QFont::Weight>(weight);
  switch (style) {
    case TextStyle::body: return textStyleFont(sorvan::TextStyle::body, w);
    case TextStyle::callout: return textStyleFont(sorvan::TextStyle::callout, w);
    case TextStyle::caption: return textStyleFont(sorvan::TextStyle::caption, w);
    case TextStyle::headline: return textStyleFont(sorvan::TextStyle::headline, w);
    case TextStyle::title2: return textStyleFont(sorvan::TextStyle::title2, w);
    case TextStyle::caption2: {
      // One point below caption, as the desktop's smallest text style.
      QFont f = textStyleFont(sorvan::TextStyle::caption, w);
      // The floor keeps the size positive: 11 points gives 10, 6.5 gives 6, and a font sized in
      // pixels, whose pointSizeF is -1, also ends at 6.
      f.setPointSizeF(std::max(6.0, f.pointSizeF() - 1));
      return f;
    }
  }
  return textStyleFont(sorvan::TextStyle::body, w);
}

QFont monospacedDigits(QFont f) {
  // Qt 6.4 has no font-feature switch; a fixed-pitch family keeps digits aligned.
  f.setFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
  return f;
}

QColor accent(const QWidget* on) { return accentColor(paletteOf(on)); }

QColor secondary(const QWidget* on) { return secondaryColor(paletteOf(on)); }

QColor tertiary(const QWidget* on) { return tertiaryColor(paletteOf(on)); }

QColor secondaryBackground(const QWidget* on) { return cardBackground(paletteOf(on)); }

QColor orange(const QWidget* on) { return libraryui::color(libraryui::ColorRole::orange, paletteOf(on)); }
QColor red(const QWidget* on) { return libraryui::color(libraryui::ColorRole::red, paletteOf(on)); }
QColor green(const QWidget* on) { return libraryui::color(libraryui::ColorRole::green, paletteOf(on)); }

QColor withOpacity(QColor colour, double opacity) {
  // Scales the alpha already there instead of replacing it: a colour at 0.5 with opacity 0.5 ends
  // at 0.25.
  colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
  return colour;
}

void setForeground(QLabel* label, const QColor& colour) {
  QPalette p = label->palette();
  // Starting from the label's own palette leaves its other roles as they were.
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  label->setPalette(p);
}

QLabel* makeLabel(const QString& text, TextStyle style, const QColor& colour, QWidget* parent, bool wrap) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps Qt from detecting markup, so a name or message containing tags appears
  // literally.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font(style));
  label->setWordWrap(wrap);
  setForeground(label, colour);
  return label;
}

RoundedBox::RoundedBox(QWidget* parent, double radius) : QWidget(parent), radius_(radius) {}

void RoundedBox::setFill(const QColor& fill) {
  fill_ = fill;
  update();
}

void RoundedBox::setEdge(const QColor& colour, double width) {
  edge_ = colour;
  edgeWidth_ = width;
  update();
}

void RoundedBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen is centred on its path, so half the edge width is taken off each side to keep the stroke
  // inside the widget.
  const double inset = edgeWidth_ / 2;
  const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  // A capsule's radius follows the inset height: 40 pixels high with an edge of 2 gives a box of
  // 38 and a radius of 19.
  const double radius = radius_ < 0 ? box.height() / 2 : radius_;
  painter.setBrush(fill_);
  // Zero width needs NoPen, because Qt draws a pen of width 0 as a one-pixel line.
  painter.setPen(edgeWidth_ > 0 ? QPen(edge_, edgeWidth_) : QPen(Qt::NoPen));
  painter.drawRoundedRect(box, radius, radius);
}

void tagSymbol(QWidget* widget, const QString& name) { widget->setProperty("symbol", name); }

}  // namespace sorvan::chatstyle
