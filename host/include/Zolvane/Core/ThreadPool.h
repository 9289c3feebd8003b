// A fixed-size pool of worker threads that runs queued tasks first in, first
// out. AddTask() never blocks and may be called from any thread, also from a
// task and from the destructor of a task being dropped. Stop() destroys the
// tasks not yet started without running them (outside the pool's lock),
// waits for running tasks to finish and joins the workers; it must not be
// called from a task of the same pool. After Stop() the pool accepts tasks
// again and starts its workers anew on the next AddTask(); a task added while
// Stop() is dropping or joining is kept and runs on workers that Stop()
// starts before it returns. An exception escaping a task is dropped (tasks
// report their own failures) and the worker goes on. The destructor stops the
// pool; a task added while it does so is destroyed unrun.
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
