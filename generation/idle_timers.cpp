/*
 * Keeps actions in a multimap sorted by deadline and runs the due ones, from a background loop or
 * from whoever calls runDue(). schedule() adds an entry and raises scheduled_ under mutex_, then
 * wakes the loop, which runs what is due, sleeps until the next deadline or poll, and starts over.
 */
#include "generation/idle_timers.h"

#include <algorithm>
#include <vector>

namespace sorvan {

IdleTimers::IdleTimers(const Clock& clock, std::chrono::nanoseconds pollInterval, bool background)
    : clock_(clock), pollInterval_(std::max(pollInterval, std::chrono::nanoseconds(std::chrono::milliseconds(1)))) {
  if (background) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

IdleTimers::~IdleTimers() {
  if (thread_.joinable()) {
    // The thread is joined before mutex_ is taken: the loop needs that mutex to finish, so holding
    // it here could deadlock.
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  deadlines_.clear();
}

void IdleTimers::schedule(std::chrono::nanoseconds after, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    deadlines_.emplace(clock_.continuousNow() + after, std::move(action));
    ++scheduled_;
  }
  wake_.notify_all();
}

std::size_t IdleTimers::runDue() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.continuousNow();
    // A deadline equal to now is due: with deadlines 5, 10 and 12 at time 10, the first two run.
    auto end = deadlines_.upper_bound(now);
    for (auto it = deadlines_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    deadlines_.erase(deadlines_.begin(), end);
  }
  for (auto& action : due) action();
  return due.size();
}

std::size_t IdleTimers::pending() const {
  std::lock_guard lock(mutex_);
  return deadlines_.size();
}

void IdleTimers::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    runDue();
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = scheduled_;
    const auto changed = [&] { return scheduled_ != seen; };
    if (deadlines_.empty()) {
      wake_.wait(lock, stop, changed);
      continue;
    }
    // With a 1 s poll interval, a deadline 300 ms away gives a 300 ms wait, and one 5 s away gives
    // 1 s.
    const auto wait = std::min(pollInterval_, deadlines_.begin()->first - clock_.continuousNow());
    if (wait <= std::chrono::nanoseconds::zero()) continue;
    // Woken early by a new deadline or by the stop; either way the loop re-reads the clock.
    wake_.wait_for(lock, stop, wait, changed);
  }
}

}  // namespace sorvan
