/*
 * Checks the colours and the button of the zone that invites a file drop. The tests switch the
 * targeted state by hand and read the fill and border colours back, waiting for the animation
 * where it runs.
 */
#include "views/library/import_drop_view.h"

#include <cmath>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "views/library/library_style.h"
#include "views/library/tests/view_test_support.h"

namespace sorvan {
namespace {

// Each test builds its own zone, so no colour or animation carries over.
class ImportDropViewTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::application(); }
};

TEST_F(ImportDropViewTest, IdleZoneHasAClearFillAndAGreyOutline) {
  ImportDropView zone(false);
  EXPECT_FALSE(zone.isDropTargeted());
  // Alpha 0 is fully transparent, whatever the other components are.
  EXPECT_EQ(zone.fillColor().alpha(), 0);
  QColor grey = libraryui::color(libraryui::ColorRole::secondary, zone.palette());
  grey.setAlphaF(0.35F);
  EXPECT_EQ(zone.borderColor().rgba(), grey.rgba());
}

TEST_F(ImportDropViewTest, TargetingLightsTheZoneAndLeavingRestoresIt) {
  ImportDropView zone(false);
  zone.resize(800, 600);
  zone.show();
  zone.setDropTargeted(true);
  EXPECT_TRUE(zone.isDropTargeted());
  // The change is animated: wait for it to settle rather than for a fixed time.
  const QColor accent = libraryui::color(libraryui::ColorRole::accent, zone.palette());
  // rgb() leaves out the alpha, so the border is matched by hue and brightness alone while the
  // fill is judged by its opacity of 0.08.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return zone.borderColor().rgb() == accent.rgb() && std::abs(zone.fillColor().alphaF() - 0.08) < 0.01; },
      5000));
  EXPECT_EQ(zone.borderColor().rgb(), accent.rgb());
  EXPECT_NEAR(zone.fillColor().alphaF(), 0.08, 0.01);
  zone.setDropTargeted(false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return zone.fillColor().alpha() == 0; }, 5000));
  EXPECT_EQ(zone.fillColor().alpha(), 0);
}

TEST_F(ImportDropViewTest, ButtonAsksForTheFileChooser) {
  ImportDropView zone(false);
  zone.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&zone));
  QSignalSpy spy(&zone, &ImportDropView::showImporterRequested);
  EXPECT_EQ(zone.chooseFileButton()->text(), QString("Choose File\u2026"));
  zone.chooseFileButton()->click();
  // One click must give exactly one request.
  EXPECT_EQ(spy.count(), 1);
}

}  // namespace
}  // namespace sorvan
