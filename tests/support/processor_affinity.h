// Running a piece of a test on a thread pinned to fewer processors, as
// `taskset` or a container's cpuset would pin the whole process.
#pragma once

#include <functional>

namespace sorvan::testing {

// The number of processors the calling thread may run on.
unsigned allowedProcessorCount();

// Runs `body` on a new thread whose affinity is the first `processors` of the
// calling thread's allowed processors, and joins it; the calling thread's own
// affinity is left alone. Returns false, running nothing, when fewer are
// allowed. A failed assertion inside `body` fails the calling test.
bool runPinnedTo(unsigned processors, const std::function<void()>& body);

}  // namespace sorvan::testing
