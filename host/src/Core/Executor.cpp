#include "Core/Executor.h"

#include <pthread.h>

#include <cassert>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Base/CpuCount.h"

namespace Zolvane::Core {

using Base::FifoQueue;
using Base::MutexLock;

namespace {

thread_local const Executor* t_workerOf = nullptr;

// The tasks this thread is running, innermost first: a Wait() or Cancel()
// does not wait for the caller's own.
struct RunningTask {
    const TaskGroup* group;
    const RunningTask* outer;
};
thread_local const RunningTask* t_running = nullptr;

int OwnTasks(const TaskGroup* group) noexcept {
    int own = 0;
    for (const RunningTask* task = t_running; task; task = task->outer)
        own += task->group == group ? 1 : 0;
    return own;
}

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
#ifndef NDEBUG
    // A group outliving its executor would queue on a destroyed mutex.
    const MutexLock lock(m_mutex);
    assert(m_groups == 0);
#endif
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
    // The queued tasks of the groups waiting for a worker are dropped; each
    // such group counts the drop as a running task, so that neither its
    // destruction nor a Wait() ends before its tasks are destroyed (their
    // destructors may add to the group).
    std::vector<std::pair<TaskGroup*, FifoQueue<Task>>> dropped;
    MutexLock lock(m_mutex);
    m_shutDown = true;
    while (!m_ready.empty()) {
        TaskGroup* group = m_ready.front();
        group->ExecutorHoldsItsMutex();
        m_ready.pop_front();
        group->m_offered = false;
        ++group->m_running;
        dropped.emplace_back(group, FifoQueue<Task>());
        dropped.back().second.swap(group->m_tasks);
    }
    lock.Unlock();
    for (auto& [group, tasks] : dropped)
        tasks.clear();
    lock.Lock();
    for (auto& [group, tasks] : dropped) {
        group->ExecutorHoldsItsMutex();
        --group->m_running;
        group->m_changed.notify_all();  // with the lock held: the group may go once it is free
    }
}

void Executor::WorkerLoop() {
    t_workerOf = this;
    pthread_setname_np(pthread_self(), "zolvane-cpu");
    MutexLock lock(m_mutex);
    for (;;) {
        while (!m_stopping && m_ready.empty()) {
            ++m_idle;
            lock.Wait(m_wake);
            --m_idle;
        }
        if (m_stopping)
            return;
        TaskGroup& group = *m_ready.front();
        group.ExecutorHoldsItsMutex();
        m_ready.pop_front();
        group.m_offered = false;
        // A group queued before a Wait() took its last task, or a Cancel() began.
        if (group.MayStartLocked(0))
            RunOneLocked(group);
    }
}

bool Executor::OfferLocked(TaskGroup& group) {
    group.ExecutorHoldsItsMutex();
    if (group.m_offered || !group.MayStartLocked(0))
        return false;
    m_ready.push_back(&group);
    group.m_offered = true;
    m_wake.notify_one();
    return true;
}

void Executor::RunOneLocked(TaskGroup& group) {
    group.ExecutorHoldsItsMutex();
    Task task = std::move(group.m_tasks.front());
    group.m_tasks.pop_front();
    ++group.m_running;
    // The group's next task goes behind the groups already waiting (turns).
    OfferLocked(group);
    // The caller's MutexLock stays the owner: the mutex is held again before
    // it sees it (clang's analysis cannot follow a lock passed in).
    m_mutex.Unlock();
    {
        const RunningTask running{&group, t_running};
        t_running = &running;
        RunDroppingErrors(task);
        task.Reset();
        t_running = running.outer;
    }
    m_mutex.Lock();
    --group.m_running;
    OfferLocked(group);
    // With the lock held: the group may be destroyed as soon as it is free.
    group.m_changed.notify_all();
}

TaskGroup::TaskGroup(Executor& executor, int concurrency)
    : m_executor(executor),
      m_concurrency(concurrency < 1 ? throw std::invalid_argument("a task group needs a thread")
                                    : concurrency) {
    const MutexLock lock(m_executor.m_mutex);
    ++m_executor.m_groups;
}

TaskGroup::~TaskGroup() {
    try {
        DropAndWait();
    } catch (...) {
        // Only the executor's mutex can fail here; a group given up on while
        // a worker may still reach it would be worse than the end.
        std::abort();
    }
}

void TaskGroup::DropAndWait() {
    bool first = true;
    for (;;) {
        FifoQueue<Task> dropped;
        {
            MutexLock lock(m_executor.m_mutex);
            if (first) {
                first = false;
                ++m_cancelling;
                // Take back this group's turn, so no worker reaches it after.
                if (m_offered) {
                    FifoQueue<TaskGroup*> others;
                    for (; !m_executor.m_ready.empty(); m_executor.m_ready.pop_front()) {
                        if (m_executor.m_ready.front() != this)
                            others.push_back(m_executor.m_ready.front());
                    }
                    m_executor.m_ready.swap(others);
                    m_offered = false;
                }
            }
            // Queued tasks go first, running ones are waited for after; a
            // running task may still add one, dropped in the next round.
            lock.Await(m_changed, [&]() ZOLVANE_REQUIRES(m_executor.m_mutex) {
                return !m_tasks.empty() || m_running == 0;
            });
            if (m_tasks.empty()) {
                --m_executor.m_groups;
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
            // Queued already, the group may still start another task on an idle worker.
            if (!m_executor.OfferLocked(*this) && MayStartLocked(0))
                m_executor.m_wake.notify_one();
            if (m_waiters > 0)
                m_changed.notify_all();
            return;
        }
    }
    RunDroppingErrors(task);
}

void TaskGroup::Wait() {
    MutexLock lock(m_executor.m_mutex);
    const int own = OwnTasks(this);
    ++m_waiters;
    while (m_running > own || !m_tasks.empty()) {
        if (MayStartLocked(own))
            m_executor.RunOneLocked(*this);
        else
            lock.Wait(m_changed);
    }
    --m_waiters;
}

void TaskGroup::Cancel() {
    FifoQueue<Task> dropped;
    {
        const MutexLock lock(m_executor.m_mutex);
        ++m_cancelling;
        dropped.swap(m_tasks);
    }
    dropped.clear();
    MutexLock lock(m_executor.m_mutex);
    const int own = OwnTasks(this);
    lock.Await(m_changed, [&]() ZOLVANE_REQUIRES(m_executor.m_mutex) { return m_running <= own; });
    --m_cancelling;
    m_executor.OfferLocked(*this);
    m_changed.notify_all();  // a Wait() that found the group cancelling
}

bool TaskGroup::Busy() const {
    const MutexLock lock(m_executor.m_mutex);
    return m_running > 0 || !m_tasks.empty();
}

Executor& ProcessExecutor() {
    // Never destroyed (see the header); the exit handler joins its workers,
    // unless a worker itself ends the process (it cannot join itself).
    static Executor* const executor = [] {
        auto* made = new Executor(ThreadsFromEnvironment());
        std::atexit([] {
            if (!ProcessExecutor().IsWorkerThread())
                ProcessExecutor().Shutdown();
        });
        return made;
    }();
    return *executor;
}

}  // namespace Zolvane::Core
