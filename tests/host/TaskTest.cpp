#include "Zolvane/Core/Task.h"

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

namespace Zolvane::Core {
namespace {

// A move-only callable that counts its calls and the destruction of its one
// live instance (a moved-from one does not count), padded to a chosen size.
template <std::size_t kPadding>
class Counted {
  public:
    Counted(int& calls, int& destroyed) : m_calls(&calls), m_destroyed(&destroyed) {}
    Counted(Counted&& other) noexcept
        : m_calls(other.m_calls), m_destroyed(std::exchange(other.m_destroyed, nullptr)) {}
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (m_destroyed)
            ++*m_destroyed;
    }
    void operator()() { ++*m_calls; }

  private:
    int* m_calls;
    int* m_destroyed;
    std::array<std::byte, kPadding> m_padding{};
};

// Inline and on the heap alike: a move hands the one callable over, the
// moved-from Task is empty, and the callable is destroyed once, with the
// last Task that held it.
template <std::size_t kPadding>
void CheckOwnership(bool expectInline) {
    int calls = 0;
    int destroyed = 0;
    {
        using C = Counted<kPadding>;
        EXPECT_EQ(sizeof(C) <= Task::kInlineSize, expectInline) << sizeof(C);
        Task first(Counted<kPadding>(calls, destroyed));
        EXPECT_EQ(destroyed, 0);
        Task second(std::move(first));
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty
        ASSERT_TRUE(second);
        second();
        second();
        Task third;
        third = std::move(second);
        third();
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(destroyed, 0);
        EXPECT_THROW(first(), std::bad_function_call);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(TaskTest, OwnsItsCallableAloneInlineAndOnTheHeap) {
    {
        SCOPED_TRACE("inline");
        CheckOwnership<8>(true);
    }
    {
        SCOPED_TRACE("heap");
        CheckOwnership<4 * Task::kInlineSize>(false);
    }
}

TEST(TaskTest, AssigningOverAFullTaskDestroysWhatItHeld) {
    int calls = 0;
    int destroyed = 0;
    Task task(Counted<8>(calls, destroyed));
    task = Task([&calls] { calls += 10; });
    EXPECT_EQ(destroyed, 1);
    task();
    EXPECT_EQ(calls, 10);
    task.Reset();
    EXPECT_FALSE(task);
}

}  // namespace
}  // namespace Zolvane::Core
