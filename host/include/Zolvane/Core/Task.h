// A move-only holder of a callable that takes nothing and returns nothing: the
// task type of ThreadPool. Unlike std::function it takes callables that cannot
// be copied (one that owns a std::promise, say), and it never copies what it
// holds, so the owner that drops a task destroys the one instance of its
// callable. A callable of up to kInlineSize bytes whose move cannot throw is
// kept inside the Task (making, moving and destroying one allocate nothing);
// a larger one is kept on the heap. A moved-from Task is empty; calling an
// empty Task raises std::bad_function_call. Not synchronised: one thread at a
// time uses a Task.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace Zolvane::Core {

class Task {
  public:
    static constexpr std::size_t kInlineSize = 6 * sizeof(void*);
    // Whether a Task keeps a callable of this type inside itself.
    template <class Stored>
    static constexpr bool kKeptInline = sizeof(Stored) <= kInlineSize &&
                                        alignof(Stored) <= alignof(std::max_align_t) &&
                                        std::is_nothrow_move_constructible_v<Stored>;

    Task() noexcept = default;

    template <class Callable, class Stored = std::decay_t<Callable>>
    requires(!std::is_same_v<Stored, Task> && std::is_invocable_r_v<void, Stored&>)
        Task(Callable&& callable)  // NOLINT(google-explicit-constructor): a task is its callable
        : m_operations(&kOperations<Stored>) {
        if constexpr (kKeptInline<Stored>)
            ::new (static_cast<void*>(m_storage)) Stored(std::forward<Callable>(callable));
        else
            ::new (static_cast<void*>(m_storage))
                Stored*(new Stored(std::forward<Callable>(callable)));
    }

    Task(Task&& other) noexcept { TakeFrom(other); }
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            Reset();
            TakeFrom(other);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { Reset(); }

    explicit operator bool() const noexcept { return m_operations != nullptr; }

    void operator()() {
        if (!m_operations)
            throw std::bad_function_call();
        m_operations->invoke(m_storage);
    }

    // Destroys the callable; the Task is empty afterwards.
    void Reset() noexcept {
        if (m_operations)
            std::exchange(m_operations, nullptr)->destroy(m_storage);
    }

  private:
    struct Operations {
        void (*invoke)(void* storage);
        // Moves the callable (or its heap pointer) into empty storage and ends the source's.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* storage) noexcept;
    };

    template <class Stored>
    static Stored& Callable(void* storage) noexcept {
        if constexpr (kKeptInline<Stored>)
            return *std::launder(static_cast<Stored*>(storage));
        else
            return **std::launder(static_cast<Stored**>(storage));
    }

    template <class Stored>
    static constexpr Operations kOperations{
        [](void* storage) { Callable<Stored>(storage)(); },
        [](void* from, void* to) noexcept {
            if constexpr (kKeptInline<Stored>) {
                ::new (to) Stored(std::move(Callable<Stored>(from)));
                Callable<Stored>(from).~Stored();
            } else {
                ::new (to) Stored*(*std::launder(static_cast<Stored**>(from)));
            }
        },
        [](void* storage) noexcept {
            if constexpr (kKeptInline<Stored>)
                Callable<Stored>(storage).~Stored();
            else
                delete &Callable<Stored>(storage);
        },
    };

    void TakeFrom(Task& other) noexcept {
        if (other.m_operations) {
            other.m_operations->relocate(other.m_storage, m_storage);
            m_operations = std::exchange(other.m_operations, nullptr);
        }
    }

    alignas(std::max_align_t) std::byte m_storage[kInlineSize];
    const Operations* m_operations = nullptr;
};

}  // namespace Zolvane::Core
