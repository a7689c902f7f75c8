#include "runtime/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/processors.h"

namespace sorvan::runtime {

// One 64-bit "ticket" describes the running loop: generation (32 bits),
// task count (16 bits) and the next task to hand out (16 bits). Threads take
// tasks by compare-and-swap on the ticket, so a task can only be taken for
// the generation it belongs to, and a loop ends when all its tasks have
// completed, not when every worker has woken up: a worker that the system
// has descheduled does not hold the loop up (it finds nothing left to do
// when it runs again). The loop body of generation g sits in bodies[g % 2],
// which stays valid until all of g's tasks have completed.
// Workers spin briefly before sleeping, because decoding issues hundreds of
// short loops per token.
struct ThreadPool::State {
  static constexpr int64_t kMaxTasks = 0xffff;

  size_t threads = 1;
  std::vector<std::thread> workers;
  std::mutex callMutex;  // one loop at a time

  std::mutex mutex;
  std::condition_variable wake, finished;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> ticket{0};
  std::atomic<const std::function<void(int64_t)>*> bodies[2] = {nullptr, nullptr};
  std::atomic<int64_t> completed{0};
  std::mutex errorMutex;
  std::exception_ptr error;

  static uint32_t generationOf(uint64_t t) { return static_cast<uint32_t>(t >> 32); }
  static int64_t tasksOf(uint64_t t) { return static_cast<int64_t>((t >> 16) & 0xffff); }
  static int64_t nextOf(uint64_t t) { return static_cast<int64_t>(t & 0xffff); }

  // Takes and runs tasks of `generation` until none are left.
  void runTasks(uint32_t generation) {
    uint64_t t = ticket.load(std::memory_order_acquire);
    for (;;) {
      if (generationOf(t) != generation || nextOf(t) >= tasksOf(t)) return;
      if (!ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        continue;
      }
      const auto* body = bodies[generation & 1].load(std::memory_order_acquire);
      try {
        (*body)(nextOf(t));
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!error) error = std::current_exception();
      }
      if (completed.fetch_add(1, std::memory_order_acq_rel) + 1 == tasksOf(t)) {
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
      t = ticket.load(std::memory_order_acquire);
    }
  }

  bool newWork(uint32_t seen) const {
    return stopping.load(std::memory_order_acquire) ||
           generationOf(ticket.load(std::memory_order_acquire)) != seen;
  }

  void workerLoop() {
    uint32_t seen = 0;
    for (;;) {
      const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      bool ready = false;
      for (int spin = 0; !ready; ++spin) {
        ready = newWork(seen);
        if (!ready && spin % 64 == 63 && std::chrono::steady_clock::now() > spinEnd) break;
#if defined(__x86_64__) || defined(__i386__)
        if (!ready) __builtin_ia32_pause();
#endif
      }
      if (!ready) {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return newWork(seen); });
      }
      if (stopping.load(std::memory_order_acquire)) return;
      seen = generationOf(ticket.load(std::memory_order_acquire));
      runTasks(seen);
    }
  }

  // Runs one loop of at most kMaxTasks tasks; the caller holds callMutex.
  void runLoop(int64_t tasks, const std::function<void(int64_t)>& body) {
    const uint32_t generation = generationOf(ticket.load(std::memory_order_acquire)) + 1;
    bodies[generation & 1].store(&body, std::memory_order_release);
    completed.store(0, std::memory_order_release);
    {
      std::lock_guard lock(mutex);  // no wake-up lost between a check and a wait
      ticket.store((static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(tasks) << 16),
                   std::memory_order_release);
    }
    wake.notify_all();
    runTasks(generation);
    for (int spin = 0; spin < 4096 && completed.load(std::memory_order_acquire) < tasks; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return completed.load(std::memory_order_acquire) >= tasks; });
  }
};

ThreadPool::ThreadPool(size_t threads) : state_(std::make_unique<State>()) {
  if (threads == 0) threads = processors::usable();
  state_->threads = threads;
  for (size_t i = 1; i < threads; ++i) {
    state_->workers.emplace_back([state = state_.get()] { state->workerLoop(); });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping.store(true, std::memory_order_release);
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
    std::lock_guard lock(s.errorMutex);
    s.error = nullptr;
  }
  if (tasks <= State::kMaxTasks) {
    s.runLoop(tasks, body);
  } else {
    for (int64_t base = 0; base < tasks; base += State::kMaxTasks) {
      const int64_t count = std::min(State::kMaxTasks, tasks - base);
      const std::function<void(int64_t)> shifted = [&](int64_t task) { body(base + task); };
      s.runLoop(count, shifted);
    }
  }
  std::lock_guard lock(s.errorMutex);
  if (s.error) std::rethrow_exception(s.error);
}

void ThreadPool::parallelRanges(int64_t count, int64_t grain,
                                const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const auto threads = static_cast<int64_t>(size());
  if (threads <= 1 || count <= grain) {
    body(0, count);
    return;
  }
  // Ranges shrink as the work runs out (each takes 1/(2 x threads) of what
  // is left, down to 1/(8 x threads) of the whole): the large ones keep
  // every thread busy, the small ones at the end even the threads out, so
  // the last thread to finish is not far behind the first.
  const int64_t smallest = std::max(grain, (count + 8 * threads - 1) / (8 * threads));
  std::vector<int64_t> starts;
  for (int64_t at = 0; at < count;) {
    starts.push_back(at);
    at += std::max(smallest, (count - at + 2 * threads - 1) / (2 * threads));
  }
  starts.push_back(count);
  const auto ranges = static_cast<int64_t>(starts.size()) - 1;
  parallelFor(ranges, [&](int64_t r) { body(starts[static_cast<size_t>(r)], starts[static_cast<size_t>(r) + 1]); });
}

}  // namespace sorvan::runtime
