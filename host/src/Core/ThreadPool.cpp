#include "Zolvane/Core/ThreadPool.h"

#include <stdexcept>
#include <utility>

#include "Base/Mutex.h"
#include "Core/Executor.h"

namespace Zolvane::Core {

// The pool's tasks are one group on the process's executor, run at most
// threadCount at a time; the pool starts no thread of its own.
class ThreadPool::State {
  public:
    explicit State(std::uint64_t threadCount)
        : m_group(ProcessExecutor(),
                  static_cast<int>(std::min<std::uint64_t>(threadCount, TaskGroup::kUnbounded))) {}

    void AddTask(Task&& task) { m_group.Add(std::move(task)); }
    void Stop() ZOLVANE_EXCLUDES(m_stopMutex) {
        const Base::MutexLock lock(m_stopMutex);
        m_group.Cancel();
    }

  private:
    Base::Mutex m_stopMutex;  // one Cancel() at a time
    TaskGroup m_group;        // its destructor drops what is queued and waits for the rest
};

ThreadPool::ThreadPool(std::uint64_t threadCount)
    : m_threadCount(threadCount),
      m_state(threadCount == 0 ? throw std::invalid_argument("ThreadPool needs at least one thread")
                               : std::make_unique<State>(threadCount)) {}

ThreadPool::~ThreadPool() = default;

void ThreadPool::AddTask(Task&& task) {
    m_state->AddTask(std::move(task));
}

void ThreadPool::Stop() {
    m_state->Stop();
}

}  // namespace Zolvane::Core
