// A fixed-size pool of worker threads that runs queued tasks first in, first
// out. AddTask() never blocks and may be called from any thread. Stop()
// destroys the tasks not yet started without running them, waits for running
// tasks to finish and joins the workers; it must not be called from a task of
// the same pool. After Stop() the pool accepts tasks again and starts its
// workers anew on the next AddTask(); a task added while Stop() is joining is
// kept and runs on the restarted workers. An exception escaping a task is
// dropped (tasks report their own failures) and the worker goes on. The
// destructor stops the pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "Zolvane/Core/FifoQueue.h"
#include "Zolvane/Core/Mutex.h"

namespace Zolvane::Core {

class ThreadPool {
  public:
    // Throws std::invalid_argument for a count of 0: such a pool never runs a task.
    explicit ThreadPool(std::uint64_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void AddTask(std::function<void()>&& task) ZOLVANE_EXCLUDES(m_mutex);
    void Stop() ZOLVANE_EXCLUDES(m_stopMutex, m_mutex);

    std::uint64_t ThreadCount() const noexcept { return m_threadCount; }

  private:
    void StartWorkersLocked() ZOLVANE_REQUIRES(m_mutex);
    void WorkerLoop() ZOLVANE_EXCLUDES(m_mutex);

    const std::uint64_t m_threadCount;
    Mutex m_stopMutex ZOLVANE_ACQUIRED_BEFORE(m_mutex);  // serialises Stop() calls
    Mutex m_mutex;
    std::condition_variable m_wake;  // with m_mutex: workers wait for a task or the stop
    FifoQueue<std::function<void()>> m_tasks ZOLVANE_GUARDED_BY(m_mutex);
    bool m_stopping ZOLVANE_GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_workers ZOLVANE_GUARDED_BY(m_mutex);  // joined by Stop()
};

}  // namespace Zolvane::Core
