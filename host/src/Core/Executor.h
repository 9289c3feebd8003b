// One pool of CPU worker threads shared by every parallel part of a process,
// and the groups of tasks that its clients queue on it.
//
// An Executor starts its workers (named "zolvane-cpu") when it is made and
// joins them on Shutdown() or destruction. The process has one,
// ProcessExecutor(), sized once from the CPUs the process may run on;
// ThreadPool and the band conversions are its clients. Work reaches it only
// through a TaskGroup: a client's own tasks, started first in, first out
// within the group and run at most `concurrency` at a time (and never more
// than the executor's thread count, plus the threads that wait for the
// group). The executor serves the groups that have work in turn (one task,
// then the next group), so a group with many tasks does not hold every
// worker while another waits. All state is behind one mutex, which is never
// held while a task runs or is destroyed.
//
// A TaskGroup is used by the threads of its owner (Add, Wait, Cancel from
// any of them, also from its own tasks); its tasks may run on any worker, and
// on a thread that waits for the group. Wait() runs the group's queued tasks
// on the calling thread while others run on workers, so waiting never
// depends on a free worker: a task that waits for its own or another group,
// on a worker or on a thread waiting for a group, cannot deadlock the pool.
// A task that waits for (or cancels) its own group waits for the group's
// other tasks, not for itself, and lends its place under the concurrency
// limit to the tasks it runs meanwhile; two tasks of one group that wait for
// it at once wait for each other. An exception escaping a task is dropped
// (tasks report their own failures). Tasks dropped unrun (by Cancel(), or by
// a group or executor being destroyed) are destroyed outside the mutex, which
// is how a task owning a promise breaks it; a dropped task's destructor may
// add to its group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "Base/FifoQueue.h"
#include "Base/Mutex.h"
#include "Zolvane/Core/Task.h"

namespace Zolvane::Core {

class TaskGroup;

class Executor {
  public:
    // Throws std::invalid_argument for a count below 1.
    explicit Executor(int threads);
    // Shutdown(); every group must be destroyed first.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    int ThreadCount() const noexcept { return m_threadCount; }
    // Workers waiting for work at this moment (a hint: it may change at once).
    int IdleThreads() const ZOLVANE_EXCLUDES(m_mutex);
    // Whether the calling thread is one of this executor's workers.
    bool IsWorkerThread() const noexcept;

    // Lets the running tasks finish, joins the workers and destroys the
    // tasks still queued for a worker, unrun. From then on a group runs each
    // task it is given on the adding thread, inside Add() (a task queued
    // behind one that a waiting thread runs meanwhile is run by that Wait(),
    // or dropped by Cancel() or the group's destruction). Idempotent; not
    // from a worker.
    void Shutdown() ZOLVANE_EXCLUDES(m_mutex);

  private:
    friend class TaskGroup;

    void WorkerLoop() ZOLVANE_EXCLUDES(m_mutex);
    // Queues the group for a worker if it may start a task and is not
    // queued yet; returns whether it did.
    bool OfferLocked(TaskGroup& group) ZOLVANE_REQUIRES(m_mutex);
    // Runs the group's next task on the calling thread, with the mutex
    // released around it; the group must have one it may start.
    void RunOneLocked(TaskGroup& group) ZOLVANE_REQUIRES(m_mutex);

    const int m_threadCount;
    mutable Base::Mutex m_mutex;
    std::condition_variable m_wake;  // with m_mutex: workers wait for a group or the end
    // The groups that may start a task, each at most once, served in turn.
    Base::FifoQueue<TaskGroup*> m_ready ZOLVANE_GUARDED_BY(m_mutex);
    int m_idle ZOLVANE_GUARDED_BY(m_mutex) = 0;
    int m_groups ZOLVANE_GUARDED_BY(m_mutex) = 0;         // alive, for the destructor's check
    bool m_stopping ZOLVANE_GUARDED_BY(m_mutex) = false;  // workers leave
    bool m_shutDown ZOLVANE_GUARDED_BY(m_mutex) = false;  // workers joined: Add() runs inline
    Base::Mutex m_shutdownMutex ZOLVANE_ACQUIRED_BEFORE(m_mutex);  // serialises Shutdown()
    std::vector<std::thread> m_workers ZOLVANE_GUARDED_BY(m_shutdownMutex);
};

class TaskGroup {
  public:
    static constexpr int kUnbounded = 1 << 30;

    // concurrency: at most this many of the group's tasks run at once (at
    // least 1); with 1 they run one after another in the order added.
    // Throws std::invalid_argument for a concurrency below 1.
    explicit TaskGroup(Executor& executor, int concurrency = kUnbounded);
    // Cancels the queued tasks and waits for the running ones; never throws.
    // A task still running may add to the group meanwhile: that task is
    // destroyed unrun too. Not from a task of the group.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void Add(Task&& task) ZOLVANE_EXCLUDES(m_executor.m_mutex);
    // Returns once every task added before or during the call has run (or
    // been cancelled), the caller's own running tasks aside, running queued
    // ones here when the concurrency allows.
    void Wait() ZOLVANE_EXCLUDES(m_executor.m_mutex);
    // Destroys the queued tasks unrun (outside the lock) and waits for the
    // running ones, the caller's own aside; tasks added meanwhile are kept
    // and run afterwards.
    void Cancel() ZOLVANE_EXCLUDES(m_executor.m_mutex);
    // Whether the group has tasks queued or running.
    bool Busy() const ZOLVANE_EXCLUDES(m_executor.m_mutex);

  private:
    friend class Executor;

    // The executor reaches its groups with its own mutex held, which is the
    // one that guards them; this says so to clang's analysis, which cannot
    // tell that m_executor is that executor.
    void ExecutorHoldsItsMutex() const
        ZOLVANE_THREAD_ANNOTATION(assert_capability(m_executor.m_mutex)) {}
    // The destructor's work: drops the queued tasks, waits for the running ones.
    void DropAndWait() ZOLVANE_EXCLUDES(m_executor.m_mutex);
    // Whether a thread running `own` of the group's tasks itself may start one more.
    bool MayStartLocked(int own) const ZOLVANE_REQUIRES(m_executor.m_mutex) {
        return m_cancelling == 0 && !m_tasks.empty() && m_running - own < m_concurrency;
    }

    Executor& m_executor;
    const int m_concurrency;
    // With the executor's mutex: a task of the group ended, its queue was
    // dropped, a Cancel() ended or a task came while a thread waits.
    std::condition_variable m_changed;
    Base::FifoQueue<Task> m_tasks ZOLVANE_GUARDED_BY(m_executor.m_mutex);
    int m_running ZOLVANE_GUARDED_BY(m_executor.m_mutex) = 0;       // tasks being run or dropped
    int m_waiters ZOLVANE_GUARDED_BY(m_executor.m_mutex) = 0;       // threads in Wait()
    int m_cancelling ZOLVANE_GUARDED_BY(m_executor.m_mutex) = 0;    // Cancel() calls, destructor
    bool m_offered ZOLVANE_GUARDED_BY(m_executor.m_mutex) = false;  // in m_ready
};

// The process's executor: made on first use with ZOLVANE_CPU_THREADS workers
// if that variable holds a count from 1 to 1024, else one per CPU the process
// may run on. It is never destroyed, so a thread still working while the
// process exits finds it; an exit handler shuts it down (its workers joined),
// after which each group runs its tasks on the thread that adds them.
Executor& ProcessExecutor();

}  // namespace Zolvane::Core
