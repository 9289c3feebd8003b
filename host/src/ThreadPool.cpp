#include "Zolvane/Core/ThreadPool.h"

#include <stdexcept>

namespace Zolvane::Core {

ThreadPool::ThreadPool(std::uint64_t threadCount) : m_threadCount(threadCount) {
    if (threadCount == 0)
        throw std::invalid_argument("ThreadPool needs at least one thread");
}

ThreadPool::~ThreadPool() {
    try {
        Stop();
    } catch (...) {
        // Joining failed (system error); nothing sensible is left to do here.
    }
}

void ThreadPool::AddTask(std::function<void()>&& task) {
    {
        const MutexLock lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // While a Stop() is joining, the workers are started again at its end.
        if (m_workers.empty() && !m_stopping)
            StartWorkersLocked();
    }
    m_wake.notify_one();
}

void ThreadPool::Stop() {
    const MutexLock stopLock(m_stopMutex);
    FifoQueue<std::function<void()>> dropped;
    std::vector<std::thread> workers;
    {
        const MutexLock lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_tasks);
        workers.swap(m_workers);
    }
    m_wake.notify_all();
    // Destroyed outside the lock: a task's captures may call back into the pool.
    dropped.clear();
    for (std::thread& worker : workers)
        worker.join();
    const MutexLock lock(m_mutex);
    m_stopping = false;
    if (!m_tasks.empty())
        StartWorkersLocked();
}

void ThreadPool::StartWorkersLocked() {
    m_workers.reserve(m_threadCount);
    for (std::uint64_t i = 0; i < m_threadCount; ++i)
        m_workers.emplace_back([this] { WorkerLoop(); });
}

void ThreadPool::WorkerLoop() {
    for (;;) {
        std::function<void()> task;
        {
            MutexLock lock(m_mutex);
            while (!m_stopping && m_tasks.empty())
                lock.Wait(m_wake);
            if (m_stopping)
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task reports its own failures; one that escapes must not end the worker.
        }
    }
}

}  // namespace Zolvane::Core
