/*
 * Checks the real sleeper against the real clock: it waits at least the given time, returns at
 * once for zero or negative durations, and throws Cancelled when stopped.
 */
#include "generation/continuous_sleeper.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/errors.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

TEST(ContinuousSleeperTest, WaitsAtLeastTheDurationOnTheContinuousClock) {
  SystemContinuousSleeper sleeper;
  const auto& clock = SystemClock::shared();
  auto start = clock.continuousNow();
  sleeper.sleep(20ms, {});
  EXPECT_GE(clock.continuousNow() - start, 20ms);
  EXPECT_NO_THROW(sleeper.sleep(0ms, {}));
  EXPECT_NO_THROW(sleeper.sleep(-5ms, {}));
}

TEST(ContinuousSleeperTest, AStopEndsTheWaitWithCancelled) {
  SystemContinuousSleeper sleeper;
  std::stop_source stopped;
  stopped.request_stop();
  // A stop requested beforehand is noticed even when there is nothing to wait for.
  EXPECT_THROW(sleeper.sleep(0ms, stopped.get_token()), Cancelled);

  std::stop_source source;
  auto start = SystemClock::shared().continuousNow();
  auto waiting = std::async(std::launch::async, [&] { sleeper.sleep(60s, source.get_token()); });
  std::this_thread::sleep_for(10ms);
  source.request_stop();
  EXPECT_THROW(waiting.get(), Cancelled);
  // Far below the 60 seconds asked for, yet generous enough for a slow machine.
  EXPECT_LT(SystemClock::shared().continuousNow() - start, 30s);
}

}  // namespace
}  // namespace sorvan
