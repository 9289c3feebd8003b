/*
 * Keeps a one-shot completion state under a mutex: the first completion stores its outcome and
 * wakes the waiters, which return or rethrow the failure.
 */
#include "Zolvane/Core/TaskFuture.h"

namespace Zolvane::Core::Utils {

void TaskCompletion::Complete(std::exception_ptr failure) noexcept {
    {
        MutexLock lock(m_mutex);
        if (m_complete)
            return;
        m_complete = true;
        m_failure = std::move(failure);
    }
    m_done.notify_all();
}

bool TaskCompletion::IsComplete() const noexcept {
    MutexLock lock(m_mutex);
    return m_complete;
}

void TaskCompletion::WaitComplete() const {
    std::exception_ptr failure;
    {
        MutexLock lock(m_mutex);
        while (!m_complete)
            lock.Wait(m_done);
        // Copied rather than moved, so that every waiter, however late, gets the failure.
        failure = m_failure;
    }
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace Zolvane::Core::Utils
