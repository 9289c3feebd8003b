#include "Zolvane/Core/ThreadPool.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/Gate.h"

namespace Zolvane::Core {
namespace {

using Proc::Testing::Gate;
using Proc::Testing::GateGuard;

// Tells whether the probed tasks ran and counts them out as they are destroyed.
class Probe {
  public:
    explicit Probe(int tasks) : m_alive(tasks) {}

    std::function<void()> Task() {
        std::shared_ptr<void> onDestroy(nullptr, [this](void*) { Destroyed(); });
        return [this, onDestroy] { m_ran = true; };
    }
    bool Ran() const { return m_ran; }
    // A watchdog, not a timing: false only when the tasks are never destroyed.
    bool WaitDestroyed() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_alive == 0; });
    }

  private:
    void Destroyed() {
        std::lock_guard lock(m_mutex);
        --m_alive;
        m_changed.notify_all();
    }

    std::atomic<bool> m_ran{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_alive;  // guarded by m_mutex
};

TEST(ThreadPoolTest, RefusesZeroThreads) {
    EXPECT_THROW(ThreadPool(0), std::invalid_argument);
}

TEST(ThreadPoolTest, RunsTasksFirstInFirstOut) {
    constexpr int kTasks = 20;
    Gate gate;
    std::vector<int> order;  // written by the single worker only
    std::latch done(kTasks);
    ThreadPool pool(1);
    GateGuard guard(gate);  // released before the pool joins its worker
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

TEST(ThreadPoolTest, RunsAsManyTasksAtOnceAsItHasThreads) {
    constexpr std::uint64_t kThreads = 3;
    ThreadPool pool(kThreads);
    EXPECT_EQ(pool.ThreadCount(), kThreads);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t inside = 0;
    std::atomic<int> sawAll{0};
    std::latch done(kThreads);
    for (std::uint64_t i = 0; i < kThreads; ++i) {
        pool.AddTask([&] {
            std::unique_lock lock(mutex);
            ++inside;
            changed.notify_all();
            // A watchdog, not a timing: with fewer workers this would hang.
            if (changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return inside == kThreads; }))
                ++sawAll;
            done.count_down();
        });
    }
    done.wait();
    EXPECT_EQ(sawAll.load(), static_cast<int>(kThreads));
}

// Both ways of stopping: queued tasks are destroyed without running while the
// running one is allowed to finish.
TEST(ThreadPoolTest, StoppingDropsQueuedTasksAndLetsTheRunningOneFinish) {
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
        GateGuard guard(gate);  // released before the pool joins its worker
        gate.Hold();
        pool->AddTask([&] {
            started.count_down();
            gate.Pass();
            runningFinished = true;
        });
        pool->AddTask(queued.Task());
        pool->AddTask(queued.Task());
        started.wait();

        std::thread stopper([&] { c.stop(pool); });
        EXPECT_TRUE(queued.WaitDestroyed())
            << "queued tasks are dropped before the running one ends";
        EXPECT_FALSE(runningFinished.load());
        gate.Release();
        stopper.join();
        EXPECT_TRUE(runningFinished.load());
        EXPECT_FALSE(queued.Ran());
    }
}

TEST(ThreadPoolTest, AcceptsTasksAgainAfterStop) {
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

TEST(ThreadPoolTest, WorkerSurvivesAThrowingTask) {
    ThreadPool pool(1);
    std::latch ran(1);
    pool.AddTask([] { throw std::runtime_error("task failed"); });
    pool.AddTask([&] { ran.count_down(); });
    ran.wait();
}

}  // namespace
}  // namespace Zolvane::Core
