// A queue of tasks started first in, first out and run at most threadCount
// at a time, on the worker threads of the process's one CPU executor, which
// every pool shares: a pool starts no thread of its own, so a pool of more
// threads than the executor has runs at most the executor's count at once,
// and busy pools take turns on its workers (ZOLVANE_CPU_THREADS sets their
// number, else one per CPU the process may run on).
//
// AddTask() may be called from any thread, also from a task and from the
// destructor of a task being dropped. It never waits for a task, but it takes
// the executor's lock for a moment, which other pools take too. Once the
// process is exiting (the executor's exit handler has joined the workers) it
// runs the task on the calling thread before it returns. Stop() destroys the
// tasks not yet started without running them (outside the executor's lock)
// and waits for the running ones to finish; it must not be called from a task
// of the same pool. After Stop() the pool accepts tasks again; a task added
// while Stop() is dropping or waiting is kept and runs once Stop() is done.
// An exception escaping a task is dropped (tasks report their own failures).
// The destructor stops the pool; a task added while it does so is destroyed
// unrun.
//
// A task is moved into the pool and never copied: a task dropped unrun is
// destroyed once, which is how a task owning a promise breaks it. The pool's
// state lives behind one allocation made with the pool; queuing a task whose
// callable fits a Task allocates only when the queue grows.
#pragma once

#include <cstdint>
#include <memory>

#include "Zolvane/Core/Task.h"

namespace Zolvane::Core {

class ThreadPool {
  public:
    // Throws std::invalid_argument for a count of 0: such a pool never runs a task.
    explicit ThreadPool(std::uint64_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void AddTask(Task&& task);
    void Stop();

    std::uint64_t ThreadCount() const noexcept { return m_threadCount; }

  private:
    class State;

    const std::uint64_t m_threadCount;
    const std::unique_ptr<State> m_state;
};

}  // namespace Zolvane::Core
