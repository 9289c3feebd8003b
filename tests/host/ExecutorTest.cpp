#include "Core/Executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Base/CpuCount.h"
#include "support/Gate.h"
#include "support/TaskProbes.h"
#include "support/Watchdog.h"

namespace Zolvane::Core {
namespace {

using Proc::Testing::Gate;
using Proc::Testing::GateGuard;
using Proc::Testing::OnDestroy;
using Proc::Testing::Probe;
using Proc::Testing::Watchdog;

// Each test on executors of its own, under a watchdog: an executor that
// deadlocks or never runs a task fails the test program in seconds.
class ExecutorTest : public ::testing::Test {
  private:
    Watchdog m_watchdog{std::chrono::seconds(20), [] {
                            const auto* info =
                                ::testing::UnitTest::GetInstance()->current_test_info();
                            std::fprintf(stderr, "watchdog: ExecutorTest.%s hung; aborting\n",
                                         info ? info->name() : "?");
                        }};
};

// Counts the tasks inside a section at once and the most seen; a task may
// wait there until the test lets it go.
class Section {
  public:
    void Enter() {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_most = std::max(m_most, m_inside);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_inside;
    }
    void WaitForInside(int count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_inside >= count; });
    }
    int Inside() {
        std::lock_guard lock(m_mutex);
        return m_inside;
    }
    int Most() {
        std::lock_guard lock(m_mutex);
        return m_most;
    }
    void Open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;     // guarded by m_mutex
    int m_most = 0;       // guarded by m_mutex
    bool m_open = false;  // guarded by m_mutex
};

// Keeps one worker of an executor inside a task of its own until Release()
// or the end of the scope.
class HeldWorker {
  public:
    explicit HeldWorker(Executor& executor) : m_group(executor) {
        m_gate.Hold();
        m_group.Add([this] { m_gate.Pass(); });
        m_gate.WaitForWaiters();
    }
    ~HeldWorker() { Release(); }  // then the group waits for its task
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;

    void Release() { m_gate.Release(); }

  private:
    Gate m_gate;
    TaskGroup m_group;
};

// ZOLVANE_CPU_THREADS sizes the process's executor (CTest runs this program
// with it set to 1, and without it); else the CPUs the process may run on.
TEST_F(ExecutorTest, ProcessExecutorIsSizedByTheVariableOrTheCpus) {
    const char* value = std::getenv("ZOLVANE_CPU_THREADS");
    EXPECT_EQ(ProcessExecutor().ThreadCount(), value ? std::atoi(value) : Base::UsableCpus());
}

TEST_F(ExecutorTest, RefusesNoThreadsAndNoConcurrency) {
    EXPECT_THROW(Executor(0), std::invalid_argument);
    Executor executor(1);
    EXPECT_THROW(TaskGroup(executor, 0), std::invalid_argument);
}

// Wait() returns once every task has run, also when some raise: what escapes
// a task is dropped and the workers go on with the next ones.
TEST_F(ExecutorTest, WaitReturnsOnceEveryTaskRanAlsoWhenSomeRaise) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Executor executor(threads);
        TaskGroup group(executor);
        constexpr int kTasks = 64;
        std::atomic<int> ran{0};
        for (int i = 0; i < kTasks; ++i) {
            group.Add([&ran, i] {
                ran.fetch_add(1);
                if (i % 3 == 0)
                    throw std::runtime_error("task failed");
            });
        }
        group.Wait();
        EXPECT_EQ(ran.load(), kTasks);
        EXPECT_FALSE(group.Busy());
        // The workers survived: a second round runs too.
        group.Add([&ran] { ran.fetch_add(1); });
        group.Wait();
        EXPECT_EQ(ran.load(), kTasks + 1);
    }
}

// Waiting never depends on a free worker: with the only worker held, Wait()
// runs the group's queued tasks on the waiting thread.
TEST_F(ExecutorTest, WaitRunsQueuedTasksOnTheWaitingThread) {
    Executor executor(1);
    HeldWorker held(executor);
    TaskGroup group(executor);
    std::vector<std::thread::id> ranOn;  // by the waiting thread only
    for (int i = 0; i < 3; ++i)
        group.Add([&] { ranOn.push_back(std::this_thread::get_id()); });
    group.Wait();
    EXPECT_EQ(ranOn, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

// A task that waits, from a worker, for a group it adds to (its own or
// another) gets that group's work done and goes on: the waiter runs it
// itself when no worker is free, and with a concurrency limit of 1 a task
// waiting for its own group lends it its place.
TEST_F(ExecutorTest, TaskWaitingForAGroupFromAWorkerDoesNotDeadlock) {
    struct Case {
        const char* name;
        int threads;
        int concurrency;
        bool ownGroup;
    };
    const Case cases[] = {
        {"own group, 1 thread, concurrency 1", 1, 1, true},
        {"own group, 1 thread", 1, TaskGroup::kUnbounded, true},
        {"own group, 4 threads, concurrency 2", 4, 2, true},
        {"other group, 1 thread", 1, 1, false},
        {"other group, 4 threads", 4, TaskGroup::kUnbounded, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Executor executor(c.threads);
        TaskGroup outer(executor, c.concurrency);
        TaskGroup inner(executor, c.concurrency);
        TaskGroup& target = c.ownGroup ? outer : inner;
        constexpr int kInner = 8;
        std::atomic<int> innerRan{0};
        std::atomic<int> seenAfterWait{-1};
        std::atomic<bool> onWorker{false};
        std::latch done(1);  // not outer.Wait(): that could run the task on this thread
        outer.Add([&] {
            onWorker = executor.IsWorkerThread();
            for (int i = 0; i < kInner; ++i)
                target.Add([&] { innerRan.fetch_add(1); });
            target.Wait();
            seenAfterWait = innerRan.load();
            done.count_down();
        });
        done.wait();
        outer.Wait();
        inner.Wait();
        EXPECT_TRUE(onWorker.load());
        EXPECT_EQ(seenAfterWait.load(), kInner);
    }
}

// Cancel() and the destructor drop the queued tasks unrun, before the
// running one ends, and return once it has.
TEST_F(ExecutorTest, CancelAndDestructionDropQueuedTasksAndWaitForTheRunningOne) {
    struct Case {
        const char* name;
        std::function<void(std::optional<TaskGroup>&)> stop;
    };
    const Case cases[] = {
        {"Cancel", [](std::optional<TaskGroup>& group) { group->Cancel(); }},
        {"destructor", [](std::optional<TaskGroup>& group) { group.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Executor executor(2);
        Gate gate;
        GateGuard guard(gate);
        gate.Hold();
        std::atomic<bool> runningFinished{false};
        Probe queued(3);
        std::optional<TaskGroup> group(std::in_place, executor, 1);
        group->Add([&] {
            gate.Pass();
            runningFinished = true;
        });
        for (int i = 0; i < 3; ++i)
            group->Add(queued.MakeTask());
        gate.WaitForWaiters();

        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            c.stop(group);
            stopped = true;
        });
        queued.WaitDestroyed();
        EXPECT_FALSE(runningFinished.load());
        EXPECT_FALSE(stopped.load());
        gate.Release();
        stopper.join();
        EXPECT_TRUE(runningFinished.load());
        EXPECT_FALSE(queued.Ran());
        if (group) {
            // A cancelled group takes tasks again.
            std::latch ran(1);
            group->Add([&] { ran.count_down(); });
            ran.wait();
        }
    }
}

// A task added by the destructor of a dropped task (which runs outside the
// executor's lock, or this would deadlock): Cancel() keeps it and it runs;
// the group's destructor destroys it unrun.
TEST_F(ExecutorTest, TaskAddedByADroppedTaskRunsAfterCancelAndIsDroppedByDestruction) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destructor" : "Cancel");
        Executor executor(1);
        Gate gate;
        GateGuard guard(gate);
        gate.Hold();
        std::optional<TaskGroup> group(std::in_place, executor, 1);
        std::atomic<bool> lateRan{false};
        std::atomic<bool> lateDestroyed{false};
        group->Add([&] { gate.Pass(); });
        group->Add([&, added = OnDestroy([&] {
                           group->Add([&, late = OnDestroy([&] { lateDestroyed = true; })] {
                               lateRan = true;
                           });
                           gate.Release();  // only now may the running task end
                       })] {});
        gate.WaitForWaiters();
        if (destroy) {
            group.reset();
            EXPECT_FALSE(lateRan.load());
        } else {
            group->Cancel();
            group->Wait();
            EXPECT_TRUE(lateRan.load());
        }
        EXPECT_EQ(lateDestroyed.load(), destroy || lateRan.load());
    }
}

// Shutdown lets the running task finish, destroys the queued ones unrun, and
// from then on a group runs each task on the thread that adds it. The queued
// tasks wait behind the running one (concurrency 1) while the second worker
// idles; that worker leaving shows that Shutdown has begun, and only then
// may the running task end (else a worker could take the queued ones first).
TEST_F(ExecutorTest, ShutdownDropsQueuedTasksAndThenTasksRunInsideAdd) {
    Executor executor(2);
    Gate gate;
    GateGuard guard(gate);
    gate.Hold();
    TaskGroup group(executor, 1);
    std::atomic<bool> runningFinished{false};
    group.Add([&] {
        gate.Pass();
        runningFinished = true;
    });
    Probe queued(2);
    group.Add(queued.MakeTask());
    group.Add(queued.MakeTask());
    gate.WaitForWaiters();
    while (executor.IdleThreads() < 1)
        std::this_thread::yield();
    std::thread stopper([&] { executor.Shutdown(); });
    while (executor.IdleThreads() > 0)
        std::this_thread::yield();
    gate.Release();
    stopper.join();
    EXPECT_TRUE(runningFinished.load());
    queued.WaitDestroyed();
    EXPECT_FALSE(queued.Ran());
    EXPECT_FALSE(group.Busy());

    std::thread::id ranOn;
    group.Add([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    group.Add([] { throw std::runtime_error("dropped inside Add"); });
    group.Wait();
    executor.Shutdown();  // idempotent
}

// At most `concurrency` tasks of a group run at once, and that many do while
// workers are left over: once they meet, the spare workers go idle and no
// further task starts until the section opens.
TEST_F(ExecutorTest, GroupRunsAtMostItsConcurrencyAtOnce) {
    constexpr int kThreads = 4;
    for (const int concurrency : {1, 2, 3}) {
        SCOPED_TRACE(concurrency);
        Executor executor(kThreads);
        TaskGroup group(executor, concurrency);
        Section section;
        for (int i = 0; i < 3 * kThreads; ++i)
            group.Add([&] { section.Enter(); });
        section.WaitForInside(concurrency);
        while (executor.IdleThreads() < kThreads - concurrency)
            std::this_thread::yield();
        EXPECT_EQ(section.Inside(), concurrency);
        section.Open();
        group.Wait();
        EXPECT_EQ(section.Most(), concurrency);
    }
}

// With a concurrency of 1 the tasks run one after another in the order
// added, whichever workers take them: the unsynchronised log shows it (and
// ThreadSanitizer sees each hand-off).
TEST_F(ExecutorTest, ConcurrencyOneRunsTasksInTheOrderAdded) {
    Executor executor(4);
    TaskGroup group(executor, 1);
    constexpr int kTasks = 200;
    std::vector<int> order;
    for (int i = 0; i < kTasks; ++i)
        group.Add([&order, i] { order.push_back(i); });
    group.Wait();
    std::vector<int> expected(kTasks);
    for (int i = 0; i < kTasks; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
}

// The executor serves the groups in turn: with one worker, two groups queued
// together alternate task by task instead of the first running all of its.
TEST_F(ExecutorTest, GroupsTakeTurns) {
    Executor executor(1);
    HeldWorker held(executor);
    TaskGroup first(executor);
    TaskGroup second(executor);
    std::string log;  // by the one worker only
    constexpr int kEach = 6;
    std::latch done(2 * kEach);
    for (int i = 0; i < kEach; ++i) {
        first.Add([&] {
            log += 'a';
            done.count_down();
        });
    }
    for (int i = 0; i < kEach; ++i) {
        second.Add([&] {
            log += 'b';
            done.count_down();
        });
    }
    held.Release();
    done.wait();  // not Wait(): that would run tasks on this thread too
    EXPECT_EQ(log, "abababababab");
}

}  // namespace
}  // namespace Zolvane::Core
