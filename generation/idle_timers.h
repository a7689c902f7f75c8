// Deadlines on the continuous clock that run an action when they pass: the
// idle-unload timers of the local model runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.h"

namespace sorvan {

// Thread contract: thread-safe. Actions run on the background thread (or on
// the caller of runDue()) without the internal lock held, so an action may
// schedule again. The destructor drops the pending actions and joins the
// thread; it must not run inside an action.
class IdleTimers {
 public:
  // `pollInterval` bounds every wait for a deadline, so deadlines are met on
  // the continuous clock (which counts time asleep) within that interval, and
  // a clock that moves by other means (tests) is noticed. Without `background` nothing
  // runs until runDue() is called.
  explicit IdleTimers(const Clock& clock = SystemClock::shared(),
                      std::chrono::nanoseconds pollInterval = std::chrono::seconds(1), bool background = true);
  ~IdleTimers();
  IdleTimers(const IdleTimers&) = delete;
  IdleTimers& operator=(const IdleTimers&) = delete;

  // Runs `action` once `after` has passed on the clock.
  void schedule(std::chrono::nanoseconds after, std::function<void()> action);
  // Runs every action whose deadline has passed, in deadline order, on the
  // calling thread; returns how many ran.
  std::size_t runDue();
  std::size_t pending() const;

 private:
  void loop(std::stop_token stop);

  const Clock& clock_;
  std::chrono::nanoseconds pollInterval_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::multimap<std::chrono::nanoseconds, std::function<void()>> deadlines_;
  std::uint64_t scheduled_ = 0;  // changes when a deadline is added
  std::jthread thread_;
};

}  // namespace sorvan
