// Completion of a background task. A TaskCompletion is the reference-counted
// state a task owner completes once, with success or with the exception the
// task raised; a TaskFuture refers to it. Wait() blocks until the state is
// complete and raises the task's failure if it had one. A TaskFuture without a
// state (default-constructed) returns from Wait() at once. Any number of
// TaskFutures may wait on one state, from any threads.
#pragma once

#include <condition_variable>
#include <exception>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Core/Mutex.h"
#include "Zolvane/RefCount.h"

namespace Zolvane::Core::Utils {

class TaskCompletion : public virtual IRefCountable {
  public:
    // The first completion wins; later ones are ignored.
    void Complete(std::exception_ptr failure = nullptr) noexcept;
    bool IsComplete() const noexcept;
    // Blocks until complete; rethrows the stored failure.
    void WaitComplete() const;

  protected:
    TaskCompletion() = default;
    ~TaskCompletion() override = default;

  private:
    mutable Mutex m_mutex;
    mutable std::condition_variable m_done;
    bool m_complete ZOLVANE_GUARDED_BY(m_mutex) = false;
    std::exception_ptr m_failure ZOLVANE_GUARDED_BY(m_mutex);
};

class TaskFuture {
  public:
    TaskFuture() noexcept = default;
    explicit TaskFuture(boost::intrusive_ptr<const TaskCompletion> state) noexcept
        : m_state(std::move(state)) {}

    bool HasState() const noexcept { return m_state != nullptr; }
    bool IsReady() const noexcept { return !m_state || m_state->IsComplete(); }
    // Returns at once without a state; otherwise blocks until the task is done
    // and raises its failure, if any.
    void Wait() const {
        if (m_state)
            m_state->WaitComplete();
    }

  private:
    boost::intrusive_ptr<const TaskCompletion> m_state;
};

}  // namespace Zolvane::Core::Utils
