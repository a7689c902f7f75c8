/*
 * Checks that IdleTimers runs actions by deadline on a hand-driven clock. Two tests call runDue
 * themselves; the last leaves that to the background thread.
 */
#include "generation/idle_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(IdleTimers, RunsDueActionsInDeadlineOrderOnlyOnce) {
  FakeClock clock;
  IdleTimers timers(clock, 1h, /*background=*/false);
  std::vector<int> ran;
  timers.schedule(20s, [&] { ran.push_back(2); });
  timers.schedule(10s, [&] { ran.push_back(1); });
  timers.schedule(30s, [&] { ran.push_back(3); });
  EXPECT_EQ(timers.runDue(), 0u);
  // A deadline equal to the current time counts as due, so at 20 s the 10 s and 20 s actions run
  // and the 30 s one stays pending.
  clock.advance(20s);
  EXPECT_EQ(timers.runDue(), 2u);
  EXPECT_EQ(timers.runDue(), 0u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(timers.pending(), 1u);
}

TEST(IdleTimers, AnActionMayScheduleAgain) {
  FakeClock clock;
  IdleTimers timers(clock, 1h, /*background=*/false);
  int runs = 0;
  std::function<void()> again = [&] {
    if (++runs < 3) timers.schedule(1s, again);
  };
  timers.schedule(1s, again);
  for (int i = 0; i < 5; ++i) {
    clock.advance(1s);
    timers.runDue();
  }
  EXPECT_EQ(runs, 3);
}

TEST(IdleTimers, BackgroundThreadNoticesTheClockAndStopsWithPendingWork) {
  FakeClock clock;
  std::atomic<int> runs{0};
  {
    IdleTimers timers(clock, 1ms);
    timers.schedule(300s, [&] { ++runs; });
    timers.schedule(600s, [&] { ++runs; });
    clock.advance(300s);
    // The fake clock has already moved; this real wait, 5000 rounds of 1 ms at most, gives the
    // polling thread time to notice.
    for (int i = 0; i < 5000 && runs == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runs, 1);
  }  // the destructor does not wait for the second deadline
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace sorvan
