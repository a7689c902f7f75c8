// Waits measured on the continuous clock (the one that keeps counting while
// the machine sleeps), ended early by a stop request.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/clock.h"

namespace sorvan {

// Thread-safe: any number of threads may sleep at once.
class ContinuousSleeper {
 public:
  virtual ~ContinuousSleeper() = default;
  // Returns once `duration` has passed on the continuous clock. Throws
  // Cancelled as soon as a stop is requested on `stop`, also before it starts.
  virtual void sleep(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

// Sleeps on a Clock's continuous time (CLOCK_BOOTTIME for the system clock).
// The wait wakes at least once a second to look at the clock again, so time
// spent suspended counts.
class SystemContinuousSleeper final : public ContinuousSleeper {
 public:
  explicit SystemContinuousSleeper(const Clock& clock = SystemClock::shared()) : clock_(clock) {}
  void sleep(std::chrono::nanoseconds duration, std::stop_token stop) override;

 private:
  const Clock& clock_;
};

}  // namespace sorvan
