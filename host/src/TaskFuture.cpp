#include "Zolvane/Core/TaskFuture.h"

namespace Zolvane::Core::Utils {

void TaskCompletion::Complete(std::exception_ptr failure) noexcept {
    {
        std::lock_guard lock(m_mutex);
        if (m_complete)
            return;
        m_complete = true;
        m_failure = std::move(failure);
    }
    m_done.notify_all();
}

bool TaskCompletion::IsComplete() const noexcept {
    std::lock_guard lock(m_mutex);
    return m_complete;
}

void TaskCompletion::WaitComplete() const {
    std::exception_ptr failure;
    {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [this] { return m_complete; });
        failure = m_failure;
    }
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace Zolvane::Core::Utils
