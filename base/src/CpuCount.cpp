#include "Base/CpuCount.h"

#include <sched.h>

#include <algorithm>
#include <cstddef>

namespace Zolvane::Base {

int UsableCpus() noexcept {
    // A fixed cpu_set_t holds 1024 CPUs; a larger machine needs the sized set.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
        if (set == nullptr)
            return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
        CPU_ZERO_S(bytes, set);
        const bool known = sched_getaffinity(0, bytes, set) == 0;
        const int count = known ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (known)
            return std::max(1, count);
    }
    return 1;
}

}  // namespace Zolvane::Base
