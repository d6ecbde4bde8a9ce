// Linked into a memory-heavy suite: its address space is bounded, so an allocation that runs away
// (a lost block in a plan, a size read from garbage) fails the test with std::bad_alloc instead of
// growing until the kernel's OOM killer ends the suite and whatever runs beside it.
#include <sys/resource.h>

#include "support/sanitized.h"

namespace {

struct MemoryBound {
  MemoryBound() {
    // Sanitizers reserve terabytes of shadow address space: there the bound would stop every test.
    if (brenmoor::testing::kSanitized) return;
    const rlim_t limit = static_cast<rlim_t>(BRENMOOR_TEST_MEMORY_LIMIT_MB) * 1024 * 1024;
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
  }
} const bound;

}  // namespace
