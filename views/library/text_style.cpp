// Type ramp and colour roles.
#include "views/library/text_style.h"

#include <QApplication>
#include <QFontDatabase>

namespace sorvan {
namespace {

// Sizes relative to the body size (13 points on the ramp they come from).
double relativeSize(TextStyle style) {
  switch (style) {
    case TextStyle::largeTitle: return 26.0 / 13;
    case TextStyle::title: return 22.0 / 13;
    case TextStyle::title2: return 17.0 / 13;
    case TextStyle::title3: return 15.0 / 13;
    case TextStyle::headline: return 1.0;
    case TextStyle::body: return 1.0;
    case TextStyle::callout: return 12.0 / 13;
    case TextStyle::subheadline: return 11.0 / 13;
    case TextStyle::footnote: return 10.0 / 13;
    case TextStyle::caption: return 10.0 / 13;
  }
  return 1.0;
}

}  // namespace

QFont textStyleFont(TextStyle style, std::optional<QFont::Weight> weight, FontDesign design) {
  QFont font = QApplication::font();
  if (design == FontDesign::monospaced) {
    font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  } else if (design == FontDesign::serif) {
    font.setFamilies({"Noto Serif", "DejaVu Serif", "Liberation Serif", "serif"});
    font.setStyleHint(QFont::Serif);
  }
  const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
  font.setPointSizeF(base * relativeSize(style));
  if (weight) {
    font.setWeight(*weight);
  } else if (style == TextStyle::headline) {
    font.setWeight(QFont::DemiBold);
  }
  return font;
}

QColor accentColor(const QPalette& palette, double opacity) {
  QColor c = palette.color(QPalette::Highlight);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

static QColor textAt(const QPalette& palette, double opacity) {
  QColor c = palette.color(QPalette::WindowText);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

QColor secondaryColor(const QPalette& palette) { return textAt(palette, 0.55); }
QColor tertiaryColor(const QPalette& palette) { return textAt(palette, 0.3); }
QColor quaternaryColor(const QPalette& palette, double opacity) { return textAt(palette, 0.12 * opacity); }

QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(QString::number(color.alphaF(), 'f', 3));
}

}  // namespace sorvan
