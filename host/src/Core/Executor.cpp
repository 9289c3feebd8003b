#include "Core/Executor.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "Base/CpuCount.h"

namespace Zolvane::Core {

using Base::FifoQueue;
using Base::MutexLock;

namespace {

thread_local const Executor* t_workerOf = nullptr;

int ThreadsFromEnvironment() noexcept {
    if (const char* value = std::getenv("ZOLVANE_CPU_THREADS")) {
        char* end = nullptr;
        const long count = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && count >= 1 && count <= 1024)
            return static_cast<int>(count);
    }
    return Base::UsableCpus();
}

// Runs a task, dropping what escapes it: tasks report their own failures.
void RunDroppingErrors(Task& task) noexcept {
    try {
        task();
    } catch (...) {
    }
}

}  // namespace

Executor::Executor(int threads)
    : m_threadCount(threads < 1 ? throw std::invalid_argument("an executor needs a thread")
                                : threads) {
    const MutexLock lock(m_shutdownMutex);
    m_workers.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        m_workers.emplace_back([this] { WorkerLoop(); });
}

Executor::~Executor() {
    try {
        Shutdown();
    } catch (...) {
        // Joining failed (a system error); nothing sensible is left to do.
    }
}

int Executor::IdleThreads() const {
    const MutexLock lock(m_mutex);
    return m_idle;
}

bool Executor::IsWorkerThread() const noexcept {
    return t_workerOf == this;
}

void Executor::Shutdown() {
    const MutexLock shutdownLock(m_shutdownMutex);
    {
        const MutexLock lock(m_mutex);
        if (m_shutDown)
            return;
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
    m_workers.clear();
    // Every group with queued tasks has a turn queued (a group that has
    // tasks always has one scheduled or running, and none runs now).
    FifoQueue<Task> dropped;
    {
        const MutexLock lock(m_mutex);
        m_shutDown = true;
        while (!m_turns.empty()) {
            TaskGroup* group = m_turns.front();
            m_turns.pop_front();
            group->m_scheduled = 0;
            while (!group->m_tasks.empty()) {
                dropped.push_back(std::move(group->m_tasks.front()));
                group->m_tasks.pop_front();
            }
        }
    }
    m_done.notify_all();
    dropped.clear();
}

void Executor::WorkerLoop() {
    t_workerOf = this;
    MutexLock lock(m_mutex);
    for (;;) {
        while (!m_stopping && m_turns.empty()) {
            ++m_idle;
            lock.Wait(m_wake);
            --m_idle;
        }
        if (m_stopping)
            return;
        TaskGroup& group = *m_turns.front();
        m_turns.pop_front();
        --group.m_scheduled;
        if (!RunOneLocked(group, lock))
            m_done.notify_all();  // a destructor may wait for the turn to be taken
    }
}

void Executor::ScheduleLocked(TaskGroup& group) {
    // While stopping, turns are still queued, so that Shutdown() finds the
    // group's tasks to drop.
    if (group.m_cancelling)
        return;
    int wanted = std::min<int>(
        static_cast<int>(std::min<std::size_t>(group.m_tasks.size(), TaskGroup::kUnbounded)),
        group.m_concurrency - group.m_running);
    for (wanted -= group.m_scheduled; wanted > 0; --wanted) {
        m_turns.push_back(&group);
        ++group.m_scheduled;
        m_wake.notify_one();
    }
}

bool Executor::RunOneLocked(TaskGroup& group, MutexLock& lock) {
    if (group.m_cancelling || group.m_tasks.empty() || group.m_running >= group.m_concurrency)
        return false;
    Task task = std::move(group.m_tasks.front());
    group.m_tasks.pop_front();
    ++group.m_running;
    lock.Unlock();
    RunDroppingErrors(task);
    task.Reset();
    lock.Lock();
    --group.m_running;
    ScheduleLocked(group);
    // The group may be destroyed as soon as the lock is released.
    m_done.notify_all();
    return true;
}

TaskGroup::TaskGroup(Executor& executor, int concurrency)
    : m_executor(executor),
      m_concurrency(concurrency < 1 ? throw std::invalid_argument("a task group needs a thread")
                                    : concurrency) {}

TaskGroup::~TaskGroup() {
    Executor& executor = m_executor;
    for (;;) {
        FifoQueue<Task> dropped;
        {
            MutexLock lock(executor.m_mutex);
            m_cancelling = true;
            // Take back this group's turns, so no worker reaches it after.
            if (m_scheduled > 0) {
                FifoQueue<TaskGroup*> others;
                while (!executor.m_turns.empty()) {
                    if (executor.m_turns.front() != this)
                        others.push_back(executor.m_turns.front());
                    executor.m_turns.pop_front();
                }
                executor.m_turns.swap(others);
                m_scheduled = 0;
            }
            // Queued tasks go first, running ones are waited for after; a
            // running task may still add one, dropped in the next round.
            if (m_tasks.empty()) {
                while (m_running > 0 && m_tasks.empty())
                    lock.Wait(executor.m_done);
                if (m_tasks.empty())
                    return;
            }
            dropped.swap(m_tasks);
        }
        // Outside the lock: a dropped task's destructor may add to this group.
        dropped.clear();
    }
}

void TaskGroup::Add(Task&& task) {
    {
        const MutexLock lock(m_executor.m_mutex);
        if (!m_executor.m_shutDown) {
            m_tasks.push_back(std::move(task));
            m_executor.ScheduleLocked(*this);
            return;
        }
    }
    RunDroppingErrors(task);
}

void TaskGroup::Wait() {
    MutexLock lock(m_executor.m_mutex);
    while (m_running > 0 || !m_tasks.empty()) {
        if (!m_executor.RunOneLocked(*this, lock))
            lock.Wait(m_executor.m_done);
    }
}

void TaskGroup::Cancel() {
    FifoQueue<Task> dropped;
    {
        const MutexLock lock(m_executor.m_mutex);
        m_cancelling = true;
        dropped.swap(m_tasks);
    }
    dropped.clear();
    {
        MutexLock lock(m_executor.m_mutex);
        while (m_running > 0)
            lock.Wait(m_executor.m_done);
        m_cancelling = false;
        m_executor.ScheduleLocked(*this);
    }
    m_executor.m_done.notify_all();
}

bool TaskGroup::Busy() const {
    const MutexLock lock(m_executor.m_mutex);
    return m_running > 0 || !m_tasks.empty();
}

Executor& ProcessExecutor() {
    // Never destroyed (see the header); the exit handler joins its workers.
    static Executor* const executor = [] {
        auto* made = new Executor(ThreadsFromEnvironment());
        std::atexit([] { ProcessExecutor().Shutdown(); });
        return made;
    }();
    return *executor;
}

}  // namespace Zolvane::Core
