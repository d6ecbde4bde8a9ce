#include "util/heap.h"

#include <cstddef>  // before the test below: __GLIBC__ comes with the C library's first header

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brenmoor::util {

void hold_heap_thresholds() noexcept {
#if defined(__GLIBC__)
  // Setting either one also ends glibc's own adjusting of both.
  constexpr int kDefaultThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
#endif
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace brenmoor::util
