#pragma once
// The heap's free memory handed back to the system after a long run.

namespace brenmoor::util {

//! Holds glibc's mmap and trim thresholds at their defaults (128 KiB) for the rest of the process;
//! safe to call again. Left to adjust themselves, each large buffer a thread frees raises both (the
//! trim threshold up to 64 MiB), and every worker thread's arena then keeps its freed buffers as the
//! top of its heap, which malloc_trim does not reach (it trims only the main arena's top): each run
//! in one process starts from the last one's high-water mark. Held fixed, a large buffer gets pages
//! of its own that go back when it is freed, and an arena's top is trimmed as it is freed.
void hold_heap_thresholds() noexcept;

//! Returns the free pages of every malloc arena to the system. A run's threads (decoders,
//! compressors, loaders) each leave the buffers they freed in an arena of their own, which the
//! allocator keeps resident for a next allocation that, after the run, does not come.
void release_free_heap() noexcept;

//! For the length of a long run: the thresholds held from its start, the free pages handed back at
//! its end. Made first in the run, so that it goes last, once the run's own buffers are freed.
class RunHeap {
 public:
  RunHeap() noexcept { hold_heap_thresholds(); }
  ~RunHeap() { release_free_heap(); }
  RunHeap(const RunHeap&) = delete;
  RunHeap& operator=(const RunHeap&) = delete;
};

}  // namespace brenmoor::util
