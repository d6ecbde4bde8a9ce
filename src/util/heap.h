#pragma once
// The heap's free memory handed back to the system after a long run.

namespace brenmoor::util {

//! Returns the free pages of every malloc arena to the system. A run's threads (decoders,
//! compressors, loaders) each leave the buffers they freed in an arena of their own, which the
//! allocator keeps resident for a next allocation that, after the run, does not come: without
//! this, each run in one process starts from the last one's high-water mark.
void release_free_heap() noexcept;

}  // namespace brenmoor::util
