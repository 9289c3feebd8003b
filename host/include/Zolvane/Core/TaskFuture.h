// Completion of a background task. A TaskCompletion is the reference-counted
// state a task owner completes once, with success or with the exception the
// task raised; a TaskFuture refers to it. Wait() blocks until the state is
// complete and raises the task's failure if it had one. A TaskFuture without a
// state (default-constructed) returns from Wait() at once. Any number of
// TaskFutures may wait on one state, from any threads. The state is one
// atomic word (waited on with C++20's atomic wait) and the failure, so a
// completion allocates nothing beyond the object that derives from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include <boost/intrusive_ptr.hpp>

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
    enum Phase : std::uint32_t { kPending, kCompleting, kComplete };

    // The completion that moves it off kPending writes m_failure, then
    // publishes kComplete (release); readers load kComplete (acquire) first.
    std::atomic<std::uint32_t> m_phase{kPending};
    std::exception_ptr m_failure;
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
