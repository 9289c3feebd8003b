// Steady-clock time counting for the statistics counters: nanoseconds as
// signed 64-bit values, added to relaxed atomics that statistics and visitors
// read (and reset) from other threads. No lock, no allocation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Zolvane::Proc::Diagnostics {

using SteadyClock = std::chrono::steady_clock;

inline std::int64_t NanosSince(SteadyClock::time_point start) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
}

inline void AddNanosSince(std::atomic<std::int64_t>& counter,
                          SteadyClock::time_point start) noexcept {
    counter.fetch_add(NanosSince(start), std::memory_order_relaxed);
}

// Adds the time its scope lasted to counter when the scope is left, by return
// or by exception.
class ScopedElapsed {
  public:
    explicit ScopedElapsed(std::atomic<std::int64_t>& counter) noexcept
        : m_counter(counter), m_start(SteadyClock::now()) {}
    ~ScopedElapsed() { AddNanosSince(m_counter, m_start); }
    ScopedElapsed(const ScopedElapsed&) = delete;
    ScopedElapsed& operator=(const ScopedElapsed&) = delete;

  private:
    std::atomic<std::int64_t>& m_counter;
    const SteadyClock::time_point m_start;
};

}  // namespace Zolvane::Proc::Diagnostics
