// Byte progress of a model download, as reported to preparation callbacks.
#pragma once

#include <cstdint>

namespace sorvan {

// `totalUnitCount` is the expected number of bytes and `completedUnitCount`
// the bytes so far; a report of 1 of 1 marks the end of a download, and
// earlier reports never reach the total. A plain value.
struct Progress {
  std::int64_t totalUnitCount = 0;
  std::int64_t completedUnitCount = 0;

  // completed / total, 0 when the total is not positive.
  double fractionCompleted() const {
    return totalUnitCount > 0 ? static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount)
                              : 0.0;
  }

  friend bool operator==(const Progress&, const Progress&) = default;
};

}  // namespace sorvan
