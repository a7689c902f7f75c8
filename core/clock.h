// Injectable clocks: a continuous clock that keeps counting while the machine
// sleeps (CLOCK_BOOTTIME) and the wall clock for dates.
#pragma once

#include <chrono>

namespace sorvan {

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary fixed point, including time asleep.
  virtual std::chrono::nanoseconds continuousNow() const = 0;
  // The wall-clock time.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds continuousNow() const override;
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  // The process-wide instance.
  static const SystemClock& shared();
};

}  // namespace sorvan
