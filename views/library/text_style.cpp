// Type ramp and colour roles.
#include "views/library/text_style.h"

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
