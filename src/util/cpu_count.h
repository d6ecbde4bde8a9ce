#pragma once
// How many cores this process may run on.

namespace brenmoor::util {

//! The cores in the process's affinity mask (a container or taskset may allow fewer than the
//! machine has); the machine's count when the mask cannot be read; at least 1.
int usable_cores();

}  // namespace brenmoor::util
