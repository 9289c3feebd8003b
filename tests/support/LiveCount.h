// Counts the live instances of a test double: a class T derives from
// LiveCount<T>, and T::Alive() tells how many T exist, so a test can check
// that every one it caused was destroyed. The count is process-wide and
// atomic; each T counts itself from construction (copies included) to
// destruction.
#pragma once

#include <atomic>
#include <cstdint>

namespace Zolvane::Proc::Testing {

template <class T>
class LiveCount {
  public:
    static std::int64_t Alive() noexcept { return s_alive.load(); }

  protected:
    LiveCount() noexcept { s_alive.fetch_add(1); }
    LiveCount(const LiveCount&) noexcept { s_alive.fetch_add(1); }
    LiveCount& operator=(const LiveCount&) noexcept = default;
    ~LiveCount() { s_alive.fetch_sub(1); }

  private:
    static inline std::atomic<std::int64_t> s_alive{0};
};

}  // namespace Zolvane::Proc::Testing
