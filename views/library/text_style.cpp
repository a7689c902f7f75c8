// Type ramp and colour roles.
#include "views/library/text_style.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

namespace {

double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double luminance(const QColor& c) {
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor over(const QColor& colour, const QColor& background) {
  const double a = colour.alphaF();
  return QColor::fromRgbF(static_cast<float>(colour.redF() * a + background.redF() * (1 - a)),
                          static_cast<float>(colour.greenF() * a + background.greenF() * (1 - a)),
                          static_cast<float>(colour.blueF() * a + background.blueF() * (1 - a)));
}

QColor textAt(const QPalette& palette, double opacity) {
  QColor c = palette.color(QPalette::WindowText);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

// `colour` readable on the window and on cards. Both adjustments go the same
// way (darker on light backgrounds, lighter on dark ones), so the second
// keeps what the first reached.
QColor readableOnPage(const QColor& colour, const QPalette& palette, double ratio = kTextContrast) {
  const QColor window = palette.color(QPalette::Window);
  return readableOn(readableOn(colour, window, ratio), cardBackground(palette), ratio);
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor& colour, const QColor& background, double ratio) {
  const QColor page = background.toRgb();
  QColor c = over(colour.toRgb(), page);
  if (contrastRatio(c, page) >= ratio) return c;
  // Towards black on a light background, towards white on a dark one: the
  // side with room for the ratio asked.
  const bool darken = contrastRatio(page, Qt::black) >= contrastRatio(page, Qt::white);
  float h = 0, s = 0, l = 0, a = 1;
  c.getHslF(&h, &s, &l, &a);
  for (int step = 0; step < 100 && contrastRatio(c, page) < ratio; ++step) {
    l = darken ? std::max(0.0F, l - 0.01F) : std::min(1.0F, l + 0.01F);
    c = QColor::fromHslF(h, s, l);
  }
  return c;
}

QColor cardBackground(const QPalette& palette) {
  const QColor window = palette.color(QPalette::Window);
  return window.lightness() > 128 ? window.darker(106) : window.lighter(130);
}

QColor accentColor(const QPalette& palette, double opacity) {
  QColor c = readableOnPage(palette.color(QPalette::Highlight), palette);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

// Secondary keeps a step of contrast above tertiary, so the two still read
// as two levels.
QColor secondaryColor(const QPalette& palette) { return readableOnPage(textAt(palette, 0.55), palette, 5.5); }
QColor tertiaryColor(const QPalette& palette) { return readableOnPage(textAt(palette, 0.3), palette); }
QColor quaternaryColor(const QPalette& palette, double opacity) { return textAt(palette, 0.12 * opacity); }

QColor lineColor(const QPalette& palette, const QColor& background, double ratio) {
  return readableOn(textAt(palette, 0.3), background, ratio);
}

QColor placeholderColor(const QPalette& palette) {
  QColor hint = palette.color(QPalette::Text);
  hint.setAlphaF(0.5F);
  return readableOn(hint, palette.color(QPalette::Base));
}

void useReadablePlaceholder(QWidget* field) {
  QPalette p = field->palette();
  p.setColor(QPalette::PlaceholderText, placeholderColor(p));
  field->setPalette(p);
}

QColor readableTextColor(const QColor& colour, const QPalette& palette) { return readableOnPage(colour, palette); }

QColor selectionFill(const QPalette& palette) {
  return readableOn(palette.color(QPalette::Active, QPalette::Highlight),
                    palette.color(QPalette::Active, QPalette::HighlightedText));
}

QString breakableAnywhere(const QString& text, bool html, int longWord) {
  constexpr QChar kZeroWidthSpace(0x200B);
  // The visible characters as (first index, last index) in `text`: a tag is
  // skipped, an entity or a surrogate pair is one character.
  struct Glyph {
    qsizetype first, last;
    bool space;
  };
  std::vector<Glyph> glyphs;
  glyphs.reserve(static_cast<std::size_t>(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (html && c == QLatin1Char('<')) {
      const qsizetype end = text.indexOf(QLatin1Char('>'), i);
      if (end < 0) break;
      // A line break or a block boundary ends a word as white space does.
      const QStringView tag = QStringView(text).mid(i, end - i + 1);
      if (tag.startsWith(u"<br") || tag.startsWith(u"<p") || tag.startsWith(u"</p") || tag.startsWith(u"<li") ||
          tag.startsWith(u"<div") || tag.startsWith(u"</div")) {
        glyphs.push_back({end, end, true});
      }
      i = end;
      continue;
    }
    qsizetype last = i;
    if (html && c == QLatin1Char('&')) {
      const qsizetype end = text.indexOf(QLatin1Char(';'), i);
      if (end > i && end - i <= 10) last = end;
    } else if (c.isHighSurrogate() && i + 1 < text.size()) {
      last = i + 1;
    }
    glyphs.push_back({i, last, c.isSpace()});
    i = last;
  }
  // The characters after which a break may go: those of long words.
  std::vector<qsizetype> breakAfter;
  std::size_t runStart = 0;
  for (std::size_t g = 0; g <= glyphs.size(); ++g) {
    if (g < glyphs.size() && !glyphs[g].space) continue;
    if (static_cast<int>(g - runStart) > longWord) {
      for (std::size_t k = runStart; k + 1 < g; ++k) breakAfter.push_back(glyphs[k].last);
    }
    runStart = g + 1;
  }
  if (breakAfter.empty()) return text;
  QString out;
  out.reserve(text.size() + static_cast<qsizetype>(breakAfter.size()));
  qsizetype copied = 0;
  for (qsizetype index : breakAfter) {
    out += QStringView(text).mid(copied, index + 1 - copied);
    out += kZeroWidthSpace;
    copied = index + 1;
  }
  out += QStringView(text).mid(copied);
  return out;
}

QString cssColor(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(QString::number(color.alphaF(), 'f', 3));
}

}  // namespace sorvan
