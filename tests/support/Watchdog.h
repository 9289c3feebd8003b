// Aborts the program when the scope that created it is still running after
// the limit, first letting onHang say what hung: a hang in the code under
// test then fails that one program instead of stalling the suite. Not a
// timing: a run that finishes in time only ends the watchdog's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace Zolvane::Proc::Testing {

class Watchdog {
  public:
    Watchdog(std::chrono::seconds limit, std::function<void()> onHang)
        : m_thread([this, limit, onHang = std::move(onHang)] {
              std::unique_lock lock(m_mutex);
              if (m_done.wait_for(lock, limit, [this] { return m_finished; }))
                  return;
              onHang();
              std::abort();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;  // guarded by m_mutex
    std::thread m_thread;     // joined by the destructor
};

}  // namespace Zolvane::Proc::Testing
