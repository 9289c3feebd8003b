// What tests of the executor's clients see of the process's CPU executor
// (host/src/Core/Executor.h): its size, which caps how many tasks of a pool
// run at once, and a wait for its workers to go idle, after which no task of
// a group at its concurrency limit can start until one of its tasks ends.
#pragma once

namespace Zolvane::Proc::Testing {

int ExecutorThreads();

// Returns once at least `count` workers of the process's executor wait for
// work. It yields while it polls: the executor has no event for this.
void WaitForIdleExecutorThreads(int count);

}  // namespace Zolvane::Proc::Testing
