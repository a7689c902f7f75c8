// A fixed-size pool of worker threads for the runtime's parallel kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvan::runtime {

// Runs data-parallel loops on a fixed set of threads; the calling thread
// takes part, so a pool of size 1 has no worker threads at all.
// Thread contract: parallelFor may be called from any thread; concurrent
// calls are serialised (one loop runs at a time). It must not be called from
// inside a loop body of the same pool. Destruction joins the workers.
class ThreadPool {
 public:
  // `threads` is the total number of threads that run a loop, the caller
  // included; 0 means one per processor the calling thread may use
  // (`processors::usable()`: its affinity, capped by its CPU quota).
  explicit ThreadPool(size_t threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const;

  // Calls body(task) once for every task in [0, tasks), spread over the
  // threads; returns when all calls have returned. An exception thrown by a
  // body is rethrown here (the first one; remaining tasks still run).
  void parallelFor(int64_t tasks, const std::function<void(int64_t task)>& body);

  // Splits [0, count) into contiguous ranges of at least `grain` items (a
  // few per thread, shrinking towards the end) and calls body(begin, end)
  // for each.
  void parallelRanges(int64_t count, int64_t grain,
                      const std::function<void(int64_t begin, int64_t end)>& body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sorvan::runtime
