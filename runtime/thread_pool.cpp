#include "runtime/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvan::runtime {

// Workers wait for a new "generation" of work, then take task numbers from
// a shared counter until none are left. The caller takes tasks too and then
// waits until every worker has finished the generation. Workers spin briefly
// before sleeping, because decoding issues hundreds of short loops per token.
struct ThreadPool::State {
  size_t threads = 1;
  std::vector<std::thread> workers;
  std::mutex callMutex;  // one loop at a time

  std::mutex mutex;
  std::condition_variable wake, done;
  std::atomic<uint64_t> generation{0};
  bool stopping = false;

  // Current loop (valid while a generation runs).
  const std::function<void(int64_t)>* body = nullptr;
  int64_t tasks = 0;
  std::atomic<int64_t> next{0};
  std::atomic<size_t> busy{0};
  std::exception_ptr error;
  std::mutex errorMutex;

  void runTasks() {
    for (;;) {
      const int64_t task = next.fetch_add(1, std::memory_order_relaxed);
      if (task >= tasks) return;
      try {
        (*body)(task);
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!error) error = std::current_exception();
      }
    }
  }

  void workerLoop() {
    uint64_t seen = 0;
    for (;;) {
      // Spin for a short while, then sleep until the next generation.
      bool ready = false;
      const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      for (int spin = 0; !ready; ++spin) {
        ready = generation.load(std::memory_order_acquire) != seen;
        if (!ready && spin % 64 == 63 && std::chrono::steady_clock::now() > spinEnd) break;
#if defined(__x86_64__) || defined(__i386__)
        if (!ready) __builtin_ia32_pause();
#endif
      }
      if (!ready) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || generation.load() != seen; });
      }
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      seen = generation.load(std::memory_order_acquire);
      runTasks();
      if (busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex);
        done.notify_all();
      }
    }
  }
};

ThreadPool::ThreadPool(size_t threads) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  state_->threads = threads;
  for (size_t i = 1; i < threads; ++i) {
    state_->workers.emplace_back([state = state_.get()] { state->workerLoop(); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->generation.fetch_add(1);
  }
  state_->wake.notify_all();
  for (auto& worker : state_->workers) worker.join();
}

size_t ThreadPool::size() const { return state_->threads; }

void ThreadPool::parallelFor(int64_t tasks, const std::function<void(int64_t)>& body) {
  if (tasks <= 0) return;
  State& s = *state_;
  if (s.workers.empty() || tasks == 1) {
    for (int64_t task = 0; task < tasks; ++task) body(task);
    return;
  }
  std::lock_guard call(s.callMutex);
  {
    std::lock_guard lock(s.mutex);
    s.body = &body;
    s.tasks = tasks;
    s.next.store(0);
    s.error = nullptr;
    s.busy.store(s.workers.size());
    s.generation.fetch_add(1, std::memory_order_release);
  }
  s.wake.notify_all();
  s.runTasks();
  {
    std::unique_lock lock(s.mutex);
    s.done.wait(lock, [&] { return s.busy.load() == 0; });
  }
  if (s.error) std::rethrow_exception(s.error);
}

void ThreadPool::parallelRanges(int64_t count, int64_t grain,
                                const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const auto threads = static_cast<int64_t>(size());
  // Up to four ranges per thread, so uneven threads even out.
  int64_t ranges = std::min<int64_t>(threads * 4, (count + grain - 1) / grain);
  ranges = std::max<int64_t>(1, ranges);
  const int64_t step = (count + ranges - 1) / ranges;
  ranges = (count + step - 1) / step;
  parallelFor(ranges, [&](int64_t r) { body(r * step, std::min(count, (r + 1) * step)); });
}

}  // namespace sorvan::runtime
