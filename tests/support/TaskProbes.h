// Doubles for tests of task queues. A Probe makes tasks that note whether
// any of them ran and counts them out as they are destroyed, so a test can
// wait until queued tasks were dropped. An OnDestroy, captured by a task,
// runs a callback when that task is destroyed (once, whatever it was moved
// through): from a task dropped unrun, that is from inside the drop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "Zolvane/Core/Task.h"

namespace Zolvane::Proc::Testing {

class Probe {
  public:
    explicit Probe(int tasks) : m_alive(tasks) {}

    Core::Task MakeTask() {
        std::shared_ptr<void> onDestroy(nullptr, [this](void*) { Destroyed(); });
        return [this, onDestroy] { m_ran = true; };
    }
    bool Ran() const { return m_ran; }
    void WaitDestroyed() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_alive == 0; });
    }

  private:
    void Destroyed() {
        std::lock_guard lock(m_mutex);
        --m_alive;
        m_changed.notify_all();
    }

    std::atomic<bool> m_ran{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_alive;  // guarded by m_mutex
};

class OnDestroy {
  public:
    explicit OnDestroy(std::function<void()> callback) : m_callback(std::move(callback)) {}
    OnDestroy(OnDestroy&& other) noexcept : m_callback(std::exchange(other.m_callback, nullptr)) {}
    OnDestroy& operator=(OnDestroy&&) = delete;
    ~OnDestroy() {
        if (m_callback)
            m_callback();
    }

  private:
    std::function<void()> m_callback;
};

}  // namespace Zolvane::Proc::Testing
