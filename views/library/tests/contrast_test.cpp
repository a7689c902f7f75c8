// Text colours against the backgrounds they are drawn on, computed from the
// palette: every text role is readable (4.5:1) in a light and a dark palette.
#include <gtest/gtest.h>

#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "views/library/library_style.h"
#include "views/library/tests/qt_app.h"
#include "views/library/text_style.h"

namespace sorvan {
namespace {

// The light palette of the application's style, and a dark desktop palette
// (the Breeze Dark colours).
QPalette lightPalette() {
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  return fusion->standardPalette();
}

QPalette darkPalette() {
  QPalette p;
  const QColor window(32, 35, 38), base(20, 22, 24), button(41, 44, 48), text(252, 252, 252);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(61, 174, 233));
  p.setColor(QPalette::HighlightedText, text);
  p.setColor(QPalette::Mid, QColor(70, 74, 78));
  return p;
}

struct Role {
  const char* name;
  std::function<QColor(const QPalette&)> colour;
};

const Role kTextRoles[] = {
    {"primary", [](const QPalette& p) { return libraryui::color(libraryui::ColorRole::primary, p); }},
    {"secondary", [](const QPalette& p) { return secondaryColor(p); }},
    {"tertiary (help texts and footnotes)", [](const QPalette& p) { return tertiaryColor(p); }},
    {"accent (locations, links)", [](const QPalette& p) { return accentColor(p); }},
    {"red (failures)", [](const QPalette& p) { return libraryui::color(libraryui::ColorRole::red, p); }},
    {"orange (warnings)", [](const QPalette& p) { return libraryui::color(libraryui::ColorRole::orange, p); }},
    {"green (downloaded)", [](const QPalette& p) { return libraryui::color(libraryui::ColorRole::green, p); }},
};

struct Case {
  std::string name;
  QPalette palette;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ContrastTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { testing::qtApp(); }
};

TEST_P(ContrastTest, EveryTextRoleIsReadableOnTheWindowAndOnCards) {
  const QPalette& palette = GetParam().palette;
  for (const Role& role : kTextRoles) {
    SCOPED_TRACE(role.name);
    const QColor text = role.colour(palette);
    EXPECT_GE(contrastRatio(text, palette.color(QPalette::Window)), kTextContrast);
    EXPECT_GE(contrastRatio(text, cardBackground(palette)), kTextContrast);
  }
}

TEST_P(ContrastTest, APlaceholderIsReadableInItsField) {
  const QPalette& palette = GetParam().palette;
  EXPECT_GE(contrastRatio(placeholderColor(palette), palette.color(QPalette::Base)), kTextContrast);
}

TEST_P(ContrastTest, SelectedTextIsReadableOnItsSelection) {
  const QPalette& palette = GetParam().palette;
  EXPECT_GE(contrastRatio(palette.color(QPalette::Active, QPalette::HighlightedText), selectionFill(palette)),
            kTextContrast);
}

// A badge's text on its own tint (the "too big for this computer" badge is
// orange on a pale orange).
TEST_P(ContrastTest, TintedBadgesAreReadable) {
  const QPalette& palette = GetParam().palette;
  for (const QColor& base : {QColor(255, 149, 0), palette.color(QPalette::Highlight)}) {
    QColor tint = base;
    tint.setAlphaF(0.18F);
    const QColor fill = readableOn(tint, palette.color(QPalette::Window), 1.0);
    EXPECT_GE(contrastRatio(readableOn(base, fill), fill), kTextContrast) << base.name().toStdString();
  }
}

// The selected half of a segmented control stands apart from the other half
// (the 3:1 of a control's state), in both palettes.
TEST_P(ContrastTest, TheSelectedSegmentDiffersPlainlyFromTheOther) {
  const QPalette& palette = GetParam().palette;
  EXPECT_GE(contrastRatio(selectionFill(palette), palette.color(QPalette::Button)), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Palettes, ContrastTest,
                         ::testing::Values(Case{"light", lightPalette()}, Case{"dark", darkPalette()}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(ContrastRatio, MatchesTheDefinition) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(Qt::white, Qt::white), 1.0, 1e-9);
  EXPECT_NEAR(contrastRatio(QColor(118, 118, 118), Qt::white), 4.54, 0.01);
  // A colour already readable is only made opaque.
  EXPECT_EQ(readableOn(Qt::black, Qt::white), QColor(Qt::black));
  // One that is not keeps its hue.
  const QColor orange = readableOn(QColor(255, 149, 0), Qt::white);
  EXPECT_GE(contrastRatio(orange, Qt::white), kTextContrast);
  EXPECT_NEAR(orange.hslHueF(), QColor(255, 149, 0).hslHueF(), 0.02);
}

}  // namespace
}  // namespace sorvan
