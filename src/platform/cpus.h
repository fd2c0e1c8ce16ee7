#pragma once
// How many processors this process may run on.

namespace tarnquill::platform {

// The processors of this process's affinity (what `taskset` or a job object
// allows), at least 1.
unsigned usable_cores();

}  // namespace tarnquill::platform
