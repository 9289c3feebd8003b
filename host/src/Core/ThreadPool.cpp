#include "Zolvane/Core/ThreadPool.h"

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "Base/FifoQueue.h"
#include "Base/Mutex.h"

namespace Zolvane::Core {

using Base::FifoQueue;
using Base::Mutex;
using Base::MutexLock;

// The workers, the queue and the stop. Stop() takes the queue and the
// workers out under m_mutex and then, without it, destroys the dropped tasks
// and joins: a dropped task's destructor and a running task may both call
// AddTask(), which only queues while m_stopping is set.
class ThreadPool::State {
  public:
    explicit State(std::uint64_t threadCount) : m_threadCount(threadCount) {}

    void AddTask(Task&& task) ZOLVANE_EXCLUDES(m_mutex);
    // With restart, tasks added meanwhile run on new workers; without it
    // (the pool's destruction) they are dropped too, until none comes in.
    void Stop(bool restart) ZOLVANE_EXCLUDES(m_stopMutex, m_mutex);

  private:
    void StartWorkersLocked() ZOLVANE_REQUIRES(m_mutex);
    void WorkerLoop() ZOLVANE_EXCLUDES(m_mutex);

    const std::uint64_t m_threadCount;
    Mutex m_stopMutex ZOLVANE_ACQUIRED_BEFORE(m_mutex);  // serialises Stop() calls
    Mutex m_mutex;
    std::condition_variable m_wake;  // with m_mutex: workers wait for a task or the stop
    FifoQueue<Task> m_tasks ZOLVANE_GUARDED_BY(m_mutex);
    bool m_stopping ZOLVANE_GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_workers ZOLVANE_GUARDED_BY(m_mutex);  // joined by Stop()
};

void ThreadPool::State::AddTask(Task&& task) {
    {
        const MutexLock lock(m_mutex);
        m_tasks.push_back(std::move(task));
        if (m_workers.empty() && !m_stopping)
            StartWorkersLocked();
    }
    // One new task needs one worker.
    m_wake.notify_one();
}

void ThreadPool::State::Stop(bool restart) {
    const MutexLock stopLock(m_stopMutex);
    for (;;) {
        FifoQueue<Task> dropped;
        std::vector<std::thread> workers;
        {
            const MutexLock lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_tasks);
            workers.swap(m_workers);
        }
        m_wake.notify_all();
        dropped.clear();
        for (std::thread& worker : workers)
            worker.join();
        const MutexLock lock(m_mutex);
        if (restart || m_tasks.empty()) {
            m_stopping = false;
            if (!m_tasks.empty())
                StartWorkersLocked();
            return;
        }
    }
}

void ThreadPool::State::StartWorkersLocked() {
    m_workers.reserve(m_threadCount);
    for (std::uint64_t i = 0; i < m_threadCount; ++i)
        m_workers.emplace_back([this] { WorkerLoop(); });
}

void ThreadPool::State::WorkerLoop() {
    for (;;) {
        Task task;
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

ThreadPool::ThreadPool(std::uint64_t threadCount)
    : m_threadCount(threadCount),
      m_state(threadCount == 0 ? throw std::invalid_argument("ThreadPool needs at least one thread")
                               : std::make_unique<State>(threadCount)) {}

ThreadPool::~ThreadPool() {
    try {
        m_state->Stop(false);
    } catch (...) {
        // Joining failed (system error); nothing sensible is left to do here.
    }
}

void ThreadPool::AddTask(Task&& task) {
    m_state->AddTask(std::move(task));
}

void ThreadPool::Stop() {
    m_state->Stop(true);
}

}  // namespace Zolvane::Core
