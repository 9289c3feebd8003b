/*
 * Publishes a one-time completion, with an optional failure, through an atomic phase on which
 * waiters block.
 */
#include "Zolvane/Core/TaskFuture.h"

namespace Zolvane::Core::Utils {

void TaskCompletion::Complete(std::exception_ptr failure) noexcept {
    std::uint32_t expected = kPending;
    // Only the first caller gets past this exchange; a later call returns at once and its failure
    // is dropped.
    if (!m_phase.compare_exchange_strong(expected, kCompleting, std::memory_order_acquire))
        return;
    m_failure = std::move(failure);
    // Stored after m_failure, so a waiter that reads kComplete with acquire also sees the failure.
    m_phase.store(kComplete, std::memory_order_release);
    m_phase.notify_all();
}

bool TaskCompletion::IsComplete() const noexcept {
    return m_phase.load(std::memory_order_acquire) == kComplete;
}

void TaskCompletion::WaitComplete() const {
    for (std::uint32_t phase = m_phase.load(std::memory_order_acquire); phase != kComplete;
         phase = m_phase.load(std::memory_order_acquire))
        m_phase.wait(phase, std::memory_order_acquire);
    if (m_failure)
        std::rethrow_exception(m_failure);
}

}  // namespace Zolvane::Core::Utils
