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
// takes it again. Wait() is a condition-variable wait: the mutex is released
// while the thread sleeps and held again when it returns, which may be
// without a notify, so the caller tests its condition in a loop.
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

  private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace Zolvane::Base
