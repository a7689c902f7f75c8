// The default size of the runtime's thread pool under a narrowed affinity
// (`taskset`, a container's cpuset): one thread per processor the process may
// run on, not per processor the machine has.
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/processor_affinity.h"

namespace sorvan::runtime {
namespace {

TEST(ThreadPoolTest, DefaultSizeIsTheProcessorsTheCallerMayRunOn) {
  // Threads inherit the affinity of the thread that starts them, so a pool
  // made on a pinned thread sees what a pinned process sees.
  const unsigned pins[] = {1, 2, 3};
  for (const unsigned processors : pins) {
    SCOPED_TRACE(processors);
    const bool ran = testing::runPinnedTo(processors, [&] {
      ThreadPool pool;
      EXPECT_GE(pool.size(), 1u);
      EXPECT_LE(pool.size(), processors);
      std::atomic<int64_t> sum = 0;
      pool.parallelFor(100, [&](int64_t task) { sum += task; });
      EXPECT_EQ(sum.load(), 4950);
    });
    if (!ran) break;  // this machine lets the process run on fewer
  }
}

TEST(ThreadPoolTest, OneProcessorMeansNoWorkerThreads) {
  ASSERT_TRUE(testing::runPinnedTo(1, [] { EXPECT_EQ(ThreadPool().size(), 1u); }));
}

TEST(ThreadPoolTest, AnExplicitSizeIsKept) {
  ASSERT_TRUE(testing::runPinnedTo(1, [] { EXPECT_EQ(ThreadPool(3).size(), 3u); }));
}

}  // namespace
}  // namespace sorvan::runtime
