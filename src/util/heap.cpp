#include "util/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brenmoor::util {

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace brenmoor::util
