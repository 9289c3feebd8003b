// The GPU frame service's context thread and its queues (OglManager::Service).
//
// One thread owns the OpenGL ES context (OglEgl.h), its texture pool and its
// scaler, and is the only thread that calls GL. It takes, in this order of
// precedence: textures released by pictures on other threads, jobs (work a
// caller waits for: uploads, fences, the test hooks' RunOnContext), a flush
// request, and then the next handed-over task, one task at a time in
// hand-over order. None of the service's own work is held by the test gate.
//
// m_mutex guards every queue and flag below; it is never held across a
// task's Run(), a job or a GL call. m_wake wakes the context thread, m_jobDone
// the callers of RunJob, m_idle the test hooks' WaitIdle.
#pragma once

#include <GLES3/gl3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "FrameScaler.h"
#include "OglTexturePool.h"
#include "Zolvane/Core/FifoQueue.h"
#include "Zolvane/Core/Mutex.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"

namespace Zolvane::Ogl {

// The test hooks' state (OglTesting.h), one member of the service.
struct HookState {
    bool holdTasks = false;
    std::uint64_t completedTasks = 0;
    std::uint32_t failDownloads = 0;
    std::chrono::nanoseconds downloadCost{0};
    bool recordTasks = false;
    std::vector<Testing::HandedTask> handed;
};

class OglManager::Service {
  public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The running service; null before it started and once it is destroyed.
    static Service* Current() noexcept;

    void Hand(const boost::intrusive_ptr<IOglTask>& task);
    // Runs work on the context thread (at once when called there) and waits.
    void RunJob(const std::function<void()>& work);
    void DeleteTextures(std::span<const GLuint> names) noexcept;
    void RequestFlush() noexcept;

    bool OnContextThread() const noexcept { return std::this_thread::get_id() == m_threadId; }
    // The reason there is no GL context; empty when there is one.
    const std::string& Unavailable() const noexcept { return m_unavailable; }
    void RequireContext() const {
        if (!m_unavailable.empty())
            throw std::runtime_error(m_unavailable);
    }
    int MaxTextureSize() const noexcept { return m_maxTextureSize; }
    const ShaderStorage& Shaders() const noexcept { return m_shaders; }

    // Context thread only.
    TexturePool& Pool() noexcept { return m_pool; }
    GLuint ReadFramebuffer() const noexcept { return m_readFramebuffer; }
    Proc::FrameScaler& Scaler() noexcept { return *m_scaler; }
    void CountGlError() noexcept { m_glErrors.fetch_add(1); }

    // Test hooks (OglTesting.cpp).
    void BeforeDownload();
    void Hold(bool held);
    void WaitIdle();
    std::uint64_t Completed() const;
    void FailNextDownloads(std::uint32_t count);
    void SetDownloadCost(std::chrono::nanoseconds cost);
    void RecordTasks(bool on);
    std::vector<Testing::HandedTask> TakeHandedTasks();
    std::int64_t LiveTextures() const noexcept { return m_pool.Live(); }
    std::uint64_t GlErrors() const noexcept { return m_glErrors.load(); }

  private:
    struct Job {
        const std::function<void()>* work;
        std::exception_ptr failure;
        bool done = false;
    };

    void Loop();
    void CheckGlError() noexcept;
    // Context thread only: textures no picture holds any more.
    void Retire(std::span<const GLuint> names) noexcept;

    mutable Core::Mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::condition_variable m_jobDone;
    Core::FifoQueue<boost::intrusive_ptr<IOglTask>> m_tasks ZOLVANE_GUARDED_BY(m_mutex);
    Core::FifoQueue<Job*> m_jobs ZOLVANE_GUARDED_BY(m_mutex);
    std::vector<GLuint> m_doomed ZOLVANE_GUARDED_BY(m_mutex);  // textures to delete
    bool m_flush ZOLVANE_GUARDED_BY(m_mutex) = false;
    bool m_running ZOLVANE_GUARDED_BY(m_mutex) = false;  // a task is in Run()
    bool m_exiting ZOLVANE_GUARDED_BY(m_mutex) = false;
    bool m_ready ZOLVANE_GUARDED_BY(m_mutex) = false;  // the context was tried
    HookState m_hooks ZOLVANE_GUARDED_BY(m_mutex);
    std::atomic<std::uint64_t> m_glErrors{0};

    // Written by the context thread before m_ready, read-only afterwards.
    std::string m_unavailable;
    int m_maxTextureSize = 0;
    std::optional<Proc::FrameScaler> m_scaler;  // context thread only
    GLuint m_readFramebuffer = 0;               // context thread only
    TexturePool m_pool;                         // context thread only
    ShaderStorage m_shaders;
    std::thread::id m_threadId;
    std::thread m_thread;  // joined by the destructor at process exit
};

}  // namespace Zolvane::Ogl
