/*
 * Checks the text and scale functions with fixed inputs, then the indicator widget against a fake
 * clock. The widget tests advance the clock and call tick() themselves before reading the elapsed
 * text, so no real time has to pass. They call testApplication() first because a QWidget needs a
 * running application object.
 */
#include "views/chat/activity_indicator.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "views/chat/tests/view_test_support.h"

namespace sorvan {
namespace {

using Activity = ChatController::Activity;
using namespace std::chrono_literals;

TEST(ActivityText, OneTextPerActivity) {
  EXPECT_EQ(activityText(Activity::loadingModel), "Loading the model\u2026");
  EXPECT_EQ(activityText(Activity::thinking), "Reading the book\u2026");
  EXPECT_EQ(activityText(Activity::generating), "Writing\u2026");
  EXPECT_EQ(activityText(Activity::idle), "Writing\u2026");
}

TEST(ElapsedText, HiddenBelowThreeWholeSeconds) {
  const Date start{1000};
  struct Case {
    double after;
    std::string text;
  };
  // Fractions are cut, not rounded: 2.99 stays hidden and 3.7 reads "3s". The negative cases put
  // the start after the current time; -3.5 would show if the sign were dropped.
  const std::vector<Case> cases{{0, ""}, {2.99, ""}, {3.0, "3s"}, {3.7, "3s"}, {12.2, "12s"}, {-5, ""}, {-3.5, ""}};
  for (const Case& c : cases) EXPECT_EQ(elapsedText(start, Date{1000 + c.after}), c.text) << c.after;
  EXPECT_EQ(elapsedText(std::nullopt, Date{5000}), "");
}

TEST(DotScale, WaveOfThreeDotsEachStartingLater) {
  EXPECT_DOUBLE_EQ(dotScale(0, 0), 0.55);
  EXPECT_DOUBLE_EQ(dotScale(0, 0.6), 1.0);   // first run up ends
  EXPECT_NEAR(dotScale(0, 1.2), 0.55, 1e-9);  // and reverses down
  EXPECT_DOUBLE_EQ(dotScale(1, 0.18), 0.55);  // the second dot only starts now
  EXPECT_DOUBLE_EQ(dotScale(1, 0.78), 1.0);
  EXPECT_DOUBLE_EQ(dotScale(2, 0.36), 0.55);
  EXPECT_DOUBLE_EQ(dotScale(2, 0.96), 1.0);
  // At 0.3 the first dot is halfway up, while the second is only 0.12 s into its rise.
  EXPECT_GT(dotScale(0, 0.3), dotScale(1, 0.3));
}

TEST(ActivityIndicator, CountsFromTheStartAndFollowsANewStart) {
  testing::testApplication();
  testing::FakeClock clock;
  const Date start = Date::fromTimePoint(clock.wallNow());
  ActivityIndicator indicator(Activity::loadingModel, start, &clock);
  indicator.show();
  EXPECT_EQ(indicator.text(), "Loading the model\u2026");
  EXPECT_EQ(indicator.elapsed(), "");
  clock.advance(2900ms);
  indicator.tick();
  EXPECT_EQ(indicator.elapsed(), "");
  // 3.1 s have now passed in total, just over the threshold.
  clock.advance(200ms);
  indicator.tick();
  EXPECT_EQ(indicator.elapsed(), "3s");
  clock.advance(1s);
  indicator.tick();
  EXPECT_EQ(indicator.elapsed(), "4s");

  // Thinking begins with a new start date: the count is hidden again.
  indicator.setActivity(Activity::thinking, Date::fromTimePoint(clock.wallNow()));
  // No tick() comes before these checks, so setActivity itself has to refresh both texts.
  EXPECT_EQ(indicator.text(), "Reading the book\u2026");
  EXPECT_EQ(indicator.elapsed(), "");
  clock.advance(5s);
  indicator.tick();
  // Counted from the new start; the old one would give 9 s.
  EXPECT_EQ(indicator.elapsed(), "5s");
}

TEST(ActivityIndicator, IdleWithoutStartShowsWritingAndNoTime) {
  testing::testApplication();
  testing::FakeClock clock;
  ActivityIndicator indicator(Activity::idle, std::nullopt, &clock);
  // Long past the threshold, so the empty time comes from the absent start alone.
  clock.advance(60s);
  indicator.tick();
  EXPECT_EQ(indicator.text(), "Writing\u2026");
  EXPECT_EQ(indicator.elapsed(), "");
}

}  // namespace
}  // namespace sorvan
