#include "generation/continuous_sleeper.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/errors.h"

namespace sorvan {

void SystemContinuousSleeper::sleep(std::chrono::nanoseconds duration, std::stop_token stop) {
  throwIfCancelled(stop);
  const auto deadline = clock_.continuousNow() + duration;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  for (;;) {
    auto remaining = deadline - clock_.continuousNow();
    if (remaining <= std::chrono::nanoseconds::zero()) return;
    // The steady clock stops while the machine is suspended; waking at least
    // once a second lets the continuous clock decide when the wait is over.
    auto slice = std::min<std::chrono::nanoseconds>(remaining, std::chrono::seconds(1));
    wake.wait_for(lock, stop, slice, [] { return false; });
    throwIfCancelled(stop);
  }
}

}  // namespace sorvan
