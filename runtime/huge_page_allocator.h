// An allocator for the runtime's large working buffers (activations of a
// prompt chunk, packed products). Allocations of 2 MiB or more are 2 MiB
// aligned and ask the kernel for transparent huge pages, so the first pass
// over a fresh buffer takes a few hundred page faults instead of tens of
// thousands (on virtual machines each fault is expensive). The request is a
// hint: where huge pages are off, the memory behaves as any other.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace sorvan::runtime {

template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t kHugePage = size_t{2} << 20;
  // Small buffers are aligned to cache lines.
  static constexpr std::align_val_t kSmallAlignment{alignof(T) > 64 ? alignof(T) : 64};

  HugePageAllocator() = default;
  template <class U>
  explicit HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = count * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes, kSmallAlignment));
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = std::aligned_alloc(kHugePage, rounded);
    if (memory == nullptr) throw std::bad_alloc();
    ::madvise(memory, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(memory);
  }

  void deallocate(T* memory, size_t count) noexcept {
    if (count * sizeof(T) < kHugePage) {
      ::operator delete(memory, kSmallAlignment);
    } else {
      std::free(memory);
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// A growable float buffer backed by HugePageAllocator.
using HugeFloatBuffer = std::vector<float, HugePageAllocator<float>>;

}  // namespace sorvan::runtime
