/*
 * Adds the seconds and nanoseconds of one boot-time reading together; the shared instance is built
 * on first use.
 */
#include "core/clock.h"

#include <time.h>

namespace sorvan {

std::chrono::nanoseconds SystemClock::continuousNow() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

const SystemClock& SystemClock::shared() {
  static const SystemClock clock;
  return clock;
}

}  // namespace sorvan
