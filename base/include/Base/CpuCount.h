// The number of CPUs this process may run on, from its affinity mask (a
// process started under taskset or in a cgroup-limited container sees its own
// share, not the machine's). Any thread may call it; it asks the kernel each
// time, so a caller that needs it often keeps the answer.
#pragma once

namespace Zolvane::Base {

// At least 1, also when the kernel refuses to tell.
int UsableCpus() noexcept;

}  // namespace Zolvane::Base
