/*
 * Forwards thread counts from the process's executor.
 */
#include "support/ExecutorProbe.h"

#include <thread>

#include "Core/Executor.h"

namespace Zolvane::Proc::Testing {

int ExecutorThreads() {
    return Core::ProcessExecutor().ThreadCount();
}

void WaitForIdleExecutorThreads(int count) {
    // No timeout: this spins for as long as fewer than count workers are idle.
    while (Core::ProcessExecutor().IdleThreads() < count)
        std::this_thread::yield();
}

}  // namespace Zolvane::Proc::Testing
