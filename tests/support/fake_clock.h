// A clock for tests that moves only when told to.
#pragma once

#include <atomic>

#include "core/clock.h"

namespace sorvan::testing {

// Thread-safe.
class FakeClock final : public Clock {
 public:
  std::chrono::nanoseconds continuousNow() const override { return std::chrono::nanoseconds(continuous_.load()); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  // Moves both clocks. wall_ counts system_clock ticks, so the step is converted from nanoseconds
  // and any part below one tick is dropped.
  void advance(std::chrono::nanoseconds by) {
    continuous_ += by.count();
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
  }
  // Moves the wall clock alone, forward or back, as when a user changes the time; continuousNow()
  // does not notice.
  void setWall(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }

 private:
  std::atomic<long long> continuous_{1'000'000'000};
  std::atomic<long long> wall_{std::chrono::system_clock::duration(std::chrono::seconds(1'700'000'000)).count()};
};

}  // namespace sorvan::testing
