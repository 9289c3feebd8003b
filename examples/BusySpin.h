// A fixed per-frame cost that keeps its thread busy, as real work would,
// instead of giving the core away the way a sleep does.
#pragma once

#include <chrono>

namespace Ferrolink::Samples {

inline void BusySpin(std::chrono::nanoseconds duration) noexcept {
    if (duration <= std::chrono::nanoseconds::zero())
        return;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
    }
}

}  // namespace Ferrolink::Samples
