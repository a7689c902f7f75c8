// Text colours against the backgrounds they are drawn on, computed from the
// palette: every text role is readable (4.5:1) in a light and a dark palette;
// and the views drawn in both palettes, whose texts are read against the
// pixels behind them: the progress card, a chat answer's sources and menus.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "views/library/tests/palettes.h"
#include "views/chat/sources_disclosure.h"
#include "views/library/library_style.h"
#include "views/library/processing_view.h"
#include "views/library/tests/view_test_support.h"
#include "views/library/text_style.h"

namespace sorvan {
namespace {

// The light palette of the application's style, and a dark desktop palette.
QPalette lightPalette() {
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  return fusion->standardPalette();
}

using testing::darkPalette;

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
  void SetUp() override { testing::application(); }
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

// The colour most pixels of `box` in `image` have: the background of a text
// drawn there (glyphs cover the lesser part of a line).
QColor backgroundOf(const QImage& image, const QRect& box) {
  std::map<QRgb, int> counts;
  const QRect inside = box.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
  }
  QRgb most = 0;
  int count = -1;
  for (const auto& [rgb, n] : counts) {
    if (n > count) most = rgb, count = n;
  }
  return QColor::fromRgb(most);
}

// The greatest contrast with `background` of a pixel in `box`: a line or a
// text's strokes drawn there.
double strongestContrast(const QImage& image, const QRect& box, const QColor& background) {
  double best = 1;
  const QRect inside = box.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      best = std::max(best, contrastRatio(QColor::fromRgb(image.pixel(x, y)), background));
    }
  }
  return best;
}

// Every label and button with text below `root`, shown: its text colour is
// readable on the colour drawn behind it.
void expectReadableTexts(QWidget& root) {
  const QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);
  int checked = 0;
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    QColor text;
    if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) {
      text = label->palette().color(label->foregroundRole());
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty()) {
      text = button->palette().color(QPalette::ButtonText);
    } else {
      continue;
    }
    const QRect box(widget->mapTo(&root, QPoint(0, 0)), widget->size());
    const QColor background = backgroundOf(image, box);
    EXPECT_GE(contrastRatio(text, background), kTextContrast)
        << widget->objectName().toStdString() << " " << text.name().toStdString() << " on "
        << background.name().toStdString();
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// Makes `palette` the application's while it lives, as a desktop's is: views
// take their colours from it when they are made.
class ApplicationPalette {
 public:
  explicit ApplicationPalette(const QPalette& palette) : saved_(QApplication::palette()) {
    QApplication::setPalette(palette);
  }
  ~ApplicationPalette() { QApplication::setPalette(saved_); }

 private:
  QPalette saved_;
};

// The page of a book being summarised: the card with its title, status and
// Cancel button, and the footnote under it.
TEST_P(ContrastTest, TheProgressCardIsReadable) {
  const ApplicationPalette palette(GetParam().palette);
  testing::TestLibrary lib;
  auto document = lib.add("The Lighthouse Keeper", DocumentFormat::epub, LibraryDocument::Status::summarizing);
  ProcessingView view(lib.appState.get(), lib.store.get(), document);
  view.resize(700, 500);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  expectReadableTexts(view);
  // The card itself stands on the window in the cards' shade.
  const QImage image = view.grab().toImage();
  const QLabel* title = view.findChild<QLabel*>("processingTitle");
  ASSERT_NE(title, nullptr);
  const QRect box(title->mapTo(&view, QPoint(0, 0)), title->size());
  EXPECT_EQ(backgroundOf(image, box).rgb(), cardBackground(GetParam().palette).rgb());
}

// A chat answer's sources, unfolded: the label, chapter titles and passages.
TEST_P(ContrastTest, TheSourcesOfAnAnswerAreReadable) {
  const ApplicationPalette palette(GetParam().palette);
  SourcesDisclosure sources({Passage{std::string("The Keeper"), "The keeper climbs the tower each night."},
                             Passage{std::nullopt, "A storm comes from the west and the lamp holds."}});
  sources.setExpanded(true);
  sources.resize(500, sources.sizeHint().height());
  sources.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sources));
  expectReadableTexts(sources);
}

// A menu with sections, items and separators, as the Rewrite menu: its items
// are readable, its edge stands out from the window behind it and its
// separators from its background.
TEST_P(ContrastTest, MenusHaveReadableItemsAVisibleEdgeAndVisibleSeparators) {
  const ApplicationPalette palette(GetParam().palette);
  const std::unique_ptr<QStyle> style(libraryui::makeApplicationStyle());
  QMenu menu;
  menu.setStyle(style.get());
  menu.addSection("Depth");
  QAction* brief = menu.addAction("Brief");
  menu.addAction("Standard");
  QAction* separator = menu.addSeparator();
  menu.addSection("Treat as");
  menu.addAction("Textbook \u2014 re-reads the book");
  menu.popup(QPoint(0, 0));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
  const QImage image = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect item = menu.actionGeometry(brief);
  const QColor background = backgroundOf(image, item);
  EXPECT_GE(strongestContrast(image, item, background), kTextContrast);
  const QColor text = GetParam().palette.color(QPalette::Text);
  EXPECT_GE(contrastRatio(text, background), kTextContrast);
  // The edge: the outermost pixels, against the menu and against the window.
  const QColor edge = QColor::fromRgb(image.pixel(0, image.height() / 2));
  EXPECT_GE(contrastRatio(edge, background), kEdgeContrast) << edge.name().toStdString();
  EXPECT_GE(contrastRatio(edge, GetParam().palette.color(QPalette::Window)), kDividerContrast)
      << edge.name().toStdString();
  const QRect line = menu.actionGeometry(separator);
  EXPECT_GE(strongestContrast(image, line, background), kDividerContrast);
}

// A prominent button (Resume, Try Again, Choose File…) in the application's
// style: its white text stands on the readable fill it was given, not on a
// lighter shade of it.
TEST_P(ContrastTest, AProminentButtonsTextIsReadableOnItsFill) {
  const ApplicationPalette palette(GetParam().palette);
  const std::unique_ptr<QStyle> style(libraryui::makeApplicationStyle());
  QWidget window;
  auto* button = new QPushButton("Resume", &window);
  button->setStyle(style.get());
  libraryui::makeProminent(button);
  button->resize(button->sizeHint().expandedTo(QSize(120, 32)));
  window.resize(200, 80);
  button->move(20, 20);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect face = button->geometry().adjusted(4, 4, -4, -4);
  const QColor background = backgroundOf(image, face);
  EXPECT_EQ(background.rgb(), selectionFill(GetParam().palette).rgb()) << background.name().toStdString();
  EXPECT_GE(contrastRatio(GetParam().palette.color(QPalette::HighlightedText), background), kTextContrast);
  EXPECT_GE(strongestContrast(image, face, background), kTextContrast);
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
