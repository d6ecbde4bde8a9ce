// Linked into a memory-heavy suite: its address space is bounded, so an allocation that runs away
// (a lost block in a plan, a size read from garbage) fails the test with std::bad_alloc instead of
// growing until the kernel's OOM killer ends the suite and whatever runs beside it.
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRENMOOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BRENMOOR_SANITIZED 1
#endif
#endif

namespace {

// Sanitizers reserve terabytes of shadow address space: there the bound would stop every test.
#ifndef BRENMOOR_SANITIZED
struct MemoryBound {
  MemoryBound() {
    const rlim_t limit = static_cast<rlim_t>(BRENMOOR_TEST_MEMORY_LIMIT_MB) * 1024 * 1024;
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
  }
} const bound;
#endif

}  // namespace
