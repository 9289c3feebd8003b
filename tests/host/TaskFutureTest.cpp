/*
 * Checks the waiting side of a task, TaskFuture, against the completing side, TaskCompletion. A
 * future is built on a counted completion state; Complete stores the outcome, and Wait then
 * returns or throws the stored exception. The cases run from no state at all, through repeated
 * completion on one thread, to several threads waiting on one state.
 */
#include "Zolvane/Core/TaskFuture.h"

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Zolvane::Core::Utils {
namespace {

class TestCompletion final : public TaskCompletion {
  public:
    ZOLVANE_REFCOUNT_IMPL()

  private:
    ~TestCompletion() override = default;
    RefCountImpl m_refCount;
};

TEST(TaskFutureTest, WithoutStateIsReadyAndWaitReturnsAtOnce) {
    const TaskFuture future;
    EXPECT_FALSE(future.HasState());
    EXPECT_TRUE(future.IsReady());
    EXPECT_NO_THROW(future.Wait());
}

TEST(TaskFutureTest, FirstCompletionWins) {
    struct Case {
        const char* name;
        std::exception_ptr first;
        std::exception_ptr second;
        bool raises;
    };
    // A null exception pointer stands for success, so one Complete call reports both outcomes.
    const auto failure = std::make_exception_ptr(std::runtime_error("task failed"));
    const Case cases[] = {
        {"success then failure", nullptr, failure, false},
        {"failure then success", failure, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<TestCompletion> state(new TestCompletion);
        const TaskFuture future(state);
        EXPECT_FALSE(future.IsReady());
        state->Complete(c.first);
        state->Complete(c.second);
        EXPECT_TRUE(future.IsReady());
        if (c.raises) {
            EXPECT_THROW(future.Wait(), std::runtime_error);
            EXPECT_THROW(future.Wait(), std::runtime_error) << "a failure is raised on every wait";
        } else {
            EXPECT_NO_THROW(future.Wait());
        }
    }
}

TEST(TaskFutureTest, CompletionWakesEveryWaiterWithTheFailure) {
    constexpr int kWaiters = 3;
    boost::intrusive_ptr<TestCompletion> state(new TestCompletion);
    std::latch waiting(kWaiters);
    std::vector<std::string> messages(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Each thread owns its future and its index by value, as the loop variable changes while
        // threads start. The rest is captured by reference and outlives them because they are
        // joined below.
        waiters.emplace_back([&, i, future = TaskFuture(state)] {
            waiting.count_down();
            try {
                future.Wait();
            } catch (const std::runtime_error& e) {
                // Each thread writes its own element, so no lock is needed, and the joins make the
                // writes visible to the checks.
                messages[i] = e.what();
            }
        });
    }
    // Ensures every thread has started, though one may not have reached Wait yet; the expected
    // result is the same either way.
    waiting.wait();
    state->Complete(std::make_exception_ptr(std::runtime_error("download failed")));
    for (std::thread& waiter : waiters)
        waiter.join();
    for (int i = 0; i < kWaiters; ++i)
        EXPECT_EQ(messages[i], "download failed") << "waiter " << i;
}

}  // namespace
}  // namespace Zolvane::Core::Utils
