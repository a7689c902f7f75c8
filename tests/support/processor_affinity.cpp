#include "tests/support/processor_affinity.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace sorvan::testing {

namespace {

// The calling thread's affinity mask as a list of processor numbers (sized
// for machines of any number of processors).
std::vector<int> allowedProcessors() {
  for (int capacity = CPU_SETSIZE; capacity <= (1 << 20); capacity *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(capacity), [](cpu_set_t* s) { CPU_FREE(s); });
    const size_t bytes = CPU_ALLOC_SIZE(capacity);
    if (sched_getaffinity(0, bytes, set.get()) != 0) continue;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < capacity; ++cpu) {
      if (CPU_ISSET_S(cpu, bytes, set.get())) cpus.push_back(cpu);
    }
    return cpus;
  }
  ADD_FAILURE() << "sched_getaffinity failed";
  return {};
}

}  // namespace

unsigned allowedProcessorCount() { return static_cast<unsigned>(allowedProcessors().size()); }

bool runPinnedTo(unsigned processors, const std::function<void()>& body) {
  const std::vector<int> allowed = allowedProcessors();
  if (processors == 0 || allowed.size() < processors) return false;
  const int capacity = allowed[processors - 1] + 1;
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(capacity), [](cpu_set_t* s) { CPU_FREE(s); });
  const size_t bytes = CPU_ALLOC_SIZE(capacity);
  CPU_ZERO_S(bytes, set.get());
  for (unsigned i = 0; i < processors; ++i) CPU_SET_S(allowed[i], bytes, set.get());
  std::thread pinned([&] {
    // pid 0 is the calling thread: only this thread (and threads it starts) is narrowed.
    ASSERT_EQ(sched_setaffinity(0, bytes, set.get()), 0);
    body();
  });
  pinned.join();
  return true;
}

}  // namespace sorvan::testing
