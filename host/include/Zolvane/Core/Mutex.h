// A std::mutex that clang's thread-safety analysis (-Wthread-safety) can
// follow, its scoped lock, and the annotation macros. Fields name their mutex
// with GUARDED_BY, functions the mutexes they need held (REQUIRES) or free
// (EXCLUDES), mutexes their lock order (ACQUIRED_BEFORE/ACQUIRED_AFTER); the
// compiler then checks each access and call against them. Other compilers see
// empty macros and a plain std::mutex. Neither class is copyable or movable;
// a MutexLock lives on the stack of the thread that locked it.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZOLVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOLVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZOLVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZOLVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZOLVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZOLVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZOLVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZOLVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZOLVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZOLVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZOLVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZOLVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZOLVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZOLVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Zolvane::Core {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Raises std::system_error as std::mutex::lock does.
    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

  private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction, or to Unlock(); Lock()
// takes it again. Wait() is a condition-variable wait: the mutex is released
// while the thread sleeps and held again when it returns, which may be
// without a notify, so the caller tests its condition in a loop.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    // Takes over a mutex the caller has locked.
    MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex)
        : m_lock(mutex.m_mutex, std::adopt_lock) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Lock() ACQUIRE() { m_lock.lock(); }
    void Unlock() RELEASE() { m_lock.unlock(); }
    void Wait(std::condition_variable& condition) { condition.wait(m_lock); }

  private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace Zolvane::Core
