// The GPU frame service's contexts and their queues (OglManager::Service).
//
// The service runs a pool of context threads, each with an OpenGL ES context
// of one share group (OglEgl.h): textures are seen by every
// context, framebuffers and the frame scaler are each context's own
// (ContextState). Only these threads call GL. The count comes from the cores
// the process may use (sched_getaffinity), or from ZOLVANE_GPU_CONTEXTS; the
// texture pool they share is bounded by 64 MiB or ZOLVANE_GPU_TEXTURE_POOL_MIB.
//
// Each context thread takes, in this order of precedence: jobs for it alone
// (the test hooks' RunOnContext with an index), jobs for any context (work a
// caller waits for: uploads, RunOnContext), and then the next
// handed-over task. Tasks start in hand-over order, as many at once as there
// are contexts. None of the service's own work is held by the test gate.
// Textures released by pictures on other threads wake nobody (a wake-up per
// release would cost more than the recycling): the thread that takes the
// next job or task recycles them first.
//
// Visibility between contexts, as GLES 3 has it for shared objects: the
// context that changed a texture determines the completion of the change
// (an upload puts a fence behind its writes and waits for it on the client
// side before the picture exists), and the context that uses it attaches or
// binds it anew afterwards (a download attaches each plane to its own
// framebuffer, the pool binds a texture it hands out). Reads are
// glReadPixels into client memory, complete when they return, so a texture
// that goes back to the pool has no GL work pending on it and the next
// context may write it at once.
//
// Protocol: m_mutex guards every queue and flag below; it is never held
// across a task's Run(), a job or a GL call. Each context thread waits on its
// own condition variable (ContextState::wake) and lists itself in
// m_idleContexts while it does; work for any context wakes the one that went
// idle last (WakeOne), a job for one context wakes that one, the gate and the
// exit wake all. A thread looks at the queues under the mutex before it
// waits, so work queued while every context is busy is never missed.
// Job::finished wakes the caller of RunJob (which first waits awake on
// Job::settled for a short while, so that a short job costs no wake-up),
// m_idle the test hooks' WaitIdle, m_started the constructor. A job marked
// afterReleases waits while another thread recycles released textures
// (m_recycling), so such a job queued after a release sees its textures back
// in the pool; the recycler wakes it.
//
// The service is reached one way, Current(): OglManager publishes it once
// every context has started and withdraws it before the destructor stops and
// joins the threads. Tasks still queued then complete with
// std::runtime_error without running; pictures released afterwards (static
// destruction) leave their textures to die with the share group.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Base/FifoQueue.h"
#include "Base/Mutex.h"
#include "Ogl/OglTexturePool.h"
#include "Proc/FrameScaler.h"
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

// What one context thread keeps for itself; lives on that thread's stack.
struct ContextState {
    std::size_t index = 0;
    ShaderStorage shaders;
    std::optional<Proc::FrameScaler> scaler;
    GLuint readFramebuffer = 0;
    std::condition_variable wake;    // work for this context, or the exit
    bool inTask = false;             // a task's Run() is on this thread
    bool failTaskDownloads = false;  // the test hooks fail that task's downloads
};

class OglManager::Service {
  public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The running service; null before it started and once it is ending.
    static Service* Current() noexcept;
    // The running service, started on first use; std::runtime_error once it ended.
    static Service& Started();
    // The calling thread's context state when it is a context thread, else null.
    static ContextState* CurrentContext() noexcept;

    void QueueTask(const boost::intrusive_ptr<IOglTask>& task);
    // Runs work on a context thread (at once when called on one) and waits,
    // raising what work raised. afterReleases: not before every texture
    // released so far is back in the pool (the test hooks count them).
    void RunJob(const std::function<void()>& work, bool afterReleases = false);
    // The same on the context of that index (at once when called there),
    // after the releases.
    void RunJobOn(std::size_t context, const std::function<void()>& work);
    // The textures of a released picture, from any thread.
    void ReleaseTextures(std::span<const GLuint> names) noexcept;

    // The reason there is no GL context; empty when there is one.
    const std::string& Unavailable() const noexcept { return m_unavailable; }
    void RequireContext() const {
        if (!m_unavailable.empty())
            throw std::runtime_error(m_unavailable);
    }
    int MaxTextureSize() const noexcept { return m_maxTextureSize; }
    std::size_t ContextCount() const noexcept { return m_contextCount; }
    TexturePool& Pool() noexcept { return m_pool; }  // GL operations on context threads only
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
    // On the stack of the thread that waits for it; done and failure are
    // guarded by m_mutex, finished wakes that thread alone, settled (set with
    // done) lets it wait awake for a while without the mutex.
    struct Job {
        const std::function<void()>* work;
        bool afterReleases;
        std::exception_ptr failure{};
        bool done = false;
        std::condition_variable finished{};
        std::atomic<bool> settled{false};
    };

    void Loop(std::size_t index, EGLContext share);
    // The context thread's work until the exit; true for the last context to end.
    bool Serve(ContextState& state) ZOLVANE_EXCLUDES(m_mutex);
    std::exception_ptr RunWork(const std::function<void()>& work) noexcept;
    // context: the index of the one context to run it, or any.
    void QueueJobAndWait(std::optional<std::size_t> context, const std::function<void()>& work,
                         bool afterReleases) ZOLVANE_EXCLUDES(m_mutex);
    // Work for any context goes to the one that became idle last, whose
    // caches are the warmest.
    void WakeOne() ZOLVANE_REQUIRES(m_mutex);
    void WakeAll() ZOLVANE_REQUIRES(m_mutex);
    bool JobReady(std::size_t index) const ZOLVANE_REQUIRES(m_mutex);
    bool FrontJobReady(const Base::FifoQueue<Job*>& jobs) const ZOLVANE_REQUIRES(m_mutex);
    bool JobAwaitsRecycling() const ZOLVANE_REQUIRES(m_mutex);
    void RunTask(ContextState& state, boost::intrusive_ptr<IOglTask> task) noexcept;
    void CheckGlError() noexcept;
    // Context thread only: textures no picture holds any more.
    void RecycleTextures(std::span<const GLuint> names) noexcept;

    mutable Base::Mutex m_mutex;
    std::condition_variable m_idle;
    std::condition_variable m_started;
    Base::FifoQueue<boost::intrusive_ptr<IOglTask>> m_tasks ZOLVANE_GUARDED_BY(m_mutex);
    Base::FifoQueue<Job*> m_jobs ZOLVANE_GUARDED_BY(m_mutex);  // for any context
    std::vector<Base::FifoQueue<Job*>> m_contextJobs ZOLVANE_GUARDED_BY(m_mutex);  // by index
    std::vector<ContextState*> m_contexts ZOLVANE_GUARDED_BY(m_mutex);  // by index, null ended
    // Waiting for work, the one that became idle last at the back.
    std::vector<ContextState*> m_idleContexts ZOLVANE_GUARDED_BY(m_mutex);
    std::vector<GLuint> m_releasedTextures ZOLVANE_GUARDED_BY(m_mutex);
    int m_recycling ZOLVANE_GUARDED_BY(m_mutex) = 0;     // threads recycling released textures
    int m_runningTasks ZOLVANE_GUARDED_BY(m_mutex) = 0;  // tasks in Run()
    std::size_t m_startedContexts ZOLVANE_GUARDED_BY(m_mutex) = 0;  // tried, made or not
    std::size_t m_liveContexts ZOLVANE_GUARDED_BY(m_mutex) = 0;     // made and not yet ended
    bool m_exiting ZOLVANE_GUARDED_BY(m_mutex) = false;
    HookState m_hooks ZOLVANE_GUARDED_BY(m_mutex);
    std::atomic<std::uint64_t> m_glErrors{0};

    // Written before Current() is set, read-only afterwards.
    std::string m_unavailable;
    int m_maxTextureSize = 0;
    std::size_t m_contextCount = 0;
    EGLContext m_shareContext = EGL_NO_CONTEXT;
    TexturePool m_pool;
    std::vector<std::thread> m_threads;  // joined by the destructor at process exit
};

}  // namespace Zolvane::Ogl
