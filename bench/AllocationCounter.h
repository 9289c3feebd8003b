// Counts the heap allocations and frees of the whole process, on every
// thread, through the global operator new and delete that this benchmark
// binary replaces. Relaxed counters: read them around a measured stretch.
#pragma once

#include <cstdint>

namespace Ferrolink::Bench {

std::uint64_t AllocationCount() noexcept;
std::uint64_t FreeCount() noexcept;

}  // namespace Ferrolink::Bench
