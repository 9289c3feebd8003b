#include "Zolvane/Core/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/ExecutorProbe.h"
#include "support/Gate.h"
#include "support/TaskProbes.h"
#include "support/Watchdog.h"

namespace Zolvane::Core {
namespace {

using Proc::Testing::ExecutorThreads;
using Proc::Testing::Gate;
using Proc::Testing::GateGuard;
using Proc::Testing::OnDestroy;
using Proc::Testing::Probe;
using Proc::Testing::WaitForIdleExecutorThreads;
using Proc::Testing::Watchdog;

// Each test under a watchdog: a pool that deadlocks or never runs a task
// fails the test program in seconds (each test runs as a program of its own
// under CTest).
class ThreadPoolTest : public ::testing::Test {
  private:
    Watchdog m_watchdog{std::chrono::seconds(20), [] {
                            const auto* info =
                                ::testing::UnitTest::GetInstance()->current_test_info();
                            std::fprintf(stderr, "watchdog: ThreadPoolTest.%s hung; aborting\n",
                                         info ? info->name() : "?");
                        }};
};

TEST_F(ThreadPoolTest, RefusesZeroThreads) {
    EXPECT_THROW(ThreadPool(0), std::invalid_argument);
}

TEST_F(ThreadPoolTest, RunsTasksFirstInFirstOut) {
    constexpr int kTasks = 20;
    Gate gate;
    std::vector<int> order;  // written by one task at a time
    std::latch done(kTasks);
    ThreadPool pool(1);
    GateGuard guard(gate);  // released before the pool waits for its task
    gate.Hold();
    pool.AddTask([&] { gate.Pass(); });
    for (int i = 0; i < kTasks; ++i) {
        pool.AddTask([&order, &done, i] {
            order.push_back(i);
            done.count_down();
        });
    }
    gate.Release();
    done.wait();
    std::vector<int> expected(kTasks);
    for (int i = 0; i < kTasks; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
}

// A pool runs as many tasks at once as it has threads, capped by the
// executor's: that many meet while more are queued, and once the spare
// workers have gone idle no further task has started.
TEST_F(ThreadPoolTest, RunsAsManyTasksAtOnceAsItHasThreadsAndNoMore) {
    constexpr std::uint64_t kThreads = 3;
    ThreadPool pool(kThreads);
    EXPECT_EQ(pool.ThreadCount(), kThreads);
    const int workers = ExecutorThreads();
    const int atOnce = std::min<int>(kThreads, workers);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    bool open = false;
    std::latch done(2 * kThreads);
    for (std::uint64_t i = 0; i < 2 * kThreads; ++i) {
        pool.AddTask([&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++inside);
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            --inside;
            done.count_down();
        });
    }
    {
        std::unique_lock lock(mutex);
        // With fewer running at once this hangs: the fixture's watchdog fails the test.
        changed.wait(lock, [&] { return inside == atOnce; });
    }
    WaitForIdleExecutorThreads(workers - atOnce);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(inside, atOnce);
        open = true;
    }
    changed.notify_all();
    done.wait();
    EXPECT_EQ(most, atOnce);
}

// Both ways of stopping: queued tasks are destroyed without running while the
// running one is allowed to finish.
TEST_F(ThreadPoolTest, StoppingDropsQueuedTasksAndLetsTheRunningOneFinish) {
    struct Case {
        const char* name;
        std::function<void(std::optional<ThreadPool>&)> stop;
    };
    const Case cases[] = {
        {"Stop", [](std::optional<ThreadPool>& pool) { pool->Stop(); }},
        {"destructor", [](std::optional<ThreadPool>& pool) { pool.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::latch started(1);
        std::atomic<bool> runningFinished{false};
        Probe queued(2);
        std::optional<ThreadPool> pool(std::in_place, 1);
        GateGuard guard(gate);  // released before the pool waits for its task
        gate.Hold();
        pool->AddTask([&] {
            started.count_down();
            gate.Pass();
            runningFinished = true;
        });
        pool->AddTask(queued.MakeTask());
        pool->AddTask(queued.MakeTask());
        started.wait();

        std::thread stopper([&] { c.stop(pool); });
        queued.WaitDestroyed();  // before the running task ends
        EXPECT_FALSE(runningFinished.load());
        gate.Release();
        stopper.join();
        EXPECT_TRUE(runningFinished.load());
        EXPECT_FALSE(queued.Ran());
    }
}

// A task added while Stop() drops the queue or waits for the running task is
// kept and runs once Stop() is done: from a running task once the queue is
// dropped, and from the destructor of a dropped task (which runs outside the
// executor's lock, or it would deadlock).
TEST_F(ThreadPoolTest, TaskAddedDuringStopRunsAfterIt) {
    struct Case {
        const char* name;
        bool fromDroppedTask;  // else from the running task
    };
    for (const Case c : {Case{"from the running task", false}, Case{"from a dropped task", true}}) {
        SCOPED_TRACE(c.name);
        ThreadPool pool(1);
        Gate gate;
        GateGuard guard(gate);  // released before the pool waits for its task
        std::latch started(1);
        std::latch dropped(1);
        std::latch lateRan(1);
        const auto addLate = [&] { pool.AddTask([&] { lateRan.count_down(); }); };
        gate.Hold();
        pool.AddTask([&] {
            started.count_down();
            gate.Pass();
            if (!c.fromDroppedTask)
                addLate();
        });
        pool.AddTask([guard = OnDestroy([&] {
                          if (c.fromDroppedTask)
                              addLate();
                          dropped.count_down();
                      })] {});
        started.wait();
        std::thread stopper([&] { pool.Stop(); });
        dropped.wait();  // Stop() has taken the queue and is about to wait
        gate.Release();
        stopper.join();
        lateRan.wait();  // a Stop() that leaves it queued for good: the watchdog fires
    }
}

// The destructor drops what comes in while it stops, rather than leaving a
// worker running on a destroyed pool.
TEST_F(ThreadPoolTest, DestructorDropsTasksAddedByDroppedTasks) {
    std::latch started(1);
    Gate gate;
    GateGuard guard(gate);
    std::atomic<bool> lateRan{false};
    std::atomic<bool> lateDestroyed{false};
    std::optional<ThreadPool> pool(std::in_place, 1);
    gate.Hold();
    pool->AddTask([&] {
        started.count_down();
        gate.Pass();
    });
    // Dropped by the destructor, this adds a task and only then lets the running one end.
    pool->AddTask([&, guard = OnDestroy([&] {
                          pool->AddTask([&, late = OnDestroy([&] { lateDestroyed = true; })] {
                              lateRan = true;
                          });
                          gate.Release();
                      })] {});
    started.wait();
    pool.reset();
    EXPECT_FALSE(lateRan.load());
    EXPECT_TRUE(lateDestroyed.load());
}

// The pool moves its tasks and never copies them: a task that owns a promise
// and is dropped unrun breaks it by its destruction.
TEST_F(ThreadPoolTest, DroppedMoveOnlyTaskBreaksItsPromise) {
    ThreadPool pool(1);
    Gate gate;
    GateGuard guard(gate);
    std::latch started(1);
    gate.Hold();
    pool.AddTask([&] {
        started.count_down();
        gate.Pass();
    });
    std::promise<int> promise;
    std::future<int> result = promise.get_future();
    pool.AddTask([promise = std::move(promise)]() mutable { promise.set_value(1); });
    started.wait();
    std::thread releaser([&] {
        // The queued task is gone once the future is ready; only then may the running one end.
        result.wait();
        gate.Release();
    });
    pool.Stop();
    releaser.join();
    try {
        result.get();
        ADD_FAILURE() << "the dropped task ran";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TEST_F(ThreadPoolTest, AcceptsTasksAgainAfterStop) {
    ThreadPool pool(2);
    pool.Stop();  // stopping a pool that never ran is harmless
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::latch ran(2);
        pool.AddTask([&] { ran.count_down(); });
        pool.AddTask([&] { ran.count_down(); });
        ran.wait();
        pool.Stop();
    }
}

TEST_F(ThreadPoolTest, WorkerSurvivesAThrowingTask) {
    ThreadPool pool(1);
    std::latch ran(1);
    pool.AddTask([] { throw std::runtime_error("task failed"); });
    pool.AddTask([&] { ran.count_down(); });
    ran.wait();
}

}  // namespace
}  // namespace Zolvane::Core
