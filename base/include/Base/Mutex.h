// A std::mutex that clang's thread-safety analysis can follow, and its scoped
// lock; the annotations are in ThreadAnnotations.h. Other compilers see a
// plain std::mutex. Neither class is copyable or movable; a MutexLock lives
// on the stack of the thread that locked it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Base/ThreadAnnotations.h"

namespace Zolvane::Base {

class ZOLVANE_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Raises std::system_error as std::mutex::lock does.
    void Lock() ZOLVANE_ACQUIRE() { m_mutex.lock(); }
    void Unlock() ZOLVANE_RELEASE() { m_mutex.unlock(); }

  private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction, or to Unlock(); Lock()
// takes it again. Await() waits on a condition variable until a predicate
// holds: it tests the predicate first and again after every wake-up (which
// may come without a notify), with the mutex held; the mutex is released
// while the thread sleeps. The predicate is a lambda annotated with
// ZOLVANE_REQUIRES(the mutex), so the analysis checks what it reads. Wait()
// is the bare wait, for a loop that does more than test a condition.
class ZOLVANE_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ZOLVANE_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    // Takes over a mutex the caller has locked.
    MutexLock(Mutex& mutex, std::adopt_lock_t) ZOLVANE_REQUIRES(mutex)
        : m_lock(mutex.m_mutex, std::adopt_lock) {}
    ~MutexLock() ZOLVANE_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Lock() ZOLVANE_ACQUIRE() { m_lock.lock(); }
    void Unlock() ZOLVANE_RELEASE() { m_lock.unlock(); }
    void Wait(std::condition_variable& condition) { condition.wait(m_lock); }
    // The analysis cannot see that the predicate runs with this lock's mutex
    // held; the predicate's own annotation states it.
    template <class Ready>
    void Await(std::condition_variable& condition,
               Ready&& ready) ZOLVANE_NO_THREAD_SAFETY_ANALYSIS {
        while (!ready())
            condition.wait(m_lock);
    }

  private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace Zolvane::Base
