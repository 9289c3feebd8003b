// A gate that test doubles pass through: while held, Pass() blocks until the
// test releases the gate. WaitForWaiters() lets a test meet a thread that is
// blocked at the gate; Waiters() counts them. A GateGuard releases its gate when the test leaves
// (also on a failed assertion), so a broken test does not hang the suite.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Zolvane::Proc::Testing {

class Gate {
  public:
    void Hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void Release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    void Pass() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held; });
        --m_waiting;
    }
    // Blocks until at least count threads wait at the held gate.
    void WaitForWaiters(std::size_t count = 1) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_waiting >= count; });
    }
    std::size_t Waiters() const {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    bool IsHeld() const {
        std::lock_guard lock(m_mutex);
        return m_held;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;        // guarded by m_mutex
    std::size_t m_waiting = 0;  // guarded by m_mutex
};

class GateGuard {
  public:
    explicit GateGuard(Gate& gate) : m_gate(gate) {}
    ~GateGuard() { m_gate.Release(); }
    GateGuard(const GateGuard&) = delete;
    GateGuard& operator=(const GateGuard&) = delete;

  private:
    Gate& m_gate;
};

}  // namespace Zolvane::Proc::Testing
