// The GPU frame service's contexts and their queues (OglManager::Service).
//
// The service runs a pool of context threads, each with an OpenGL ES context
// of one share group (OglEgl.h): textures and fences are seen by every
// context, framebuffers and the frame scaler are each context's own
// (ContextState). Only these threads call GL. The count comes from the cores
// the process may use (sched_getaffinity), or from ZOLVANE_GPU_CONTEXTS; the
// texture pool they share is bounded by 64 MiB or ZOLVANE_GPU_TEXTURE_POOL_MIB.
//
// Each context thread takes, in this order of precedence: textures released
// by pictures on other threads, jobs for it alone (the test hooks'
// RunOnContext with an index), jobs for any context (work a caller waits
// for: uploads, fences, RunOnContext), and then the next handed-over task.
// Tasks start in hand-over order, as many at once as there are contexts. None
// of the service's own work is held by the test gate.
//
// Visibility between contexts: an upload puts a fence behind its writes and
// flushes it; a download waits for that fence on its own context (glWaitSync)
// before it reads, and a picture's textures go back to the pool only after a
// context has waited for the fence on the client side, so the next context
// that takes them writes them after that completion. Every context binds a
// texture anew after the wait, as GLES 3 requires for the change to be seen.
//
// Protocol: m_mutex guards every queue and flag below; it is never held
// across a task's Run(), a job or a GL call. m_wake wakes the context threads
// (notify_one where any one may take the work, notify_all for a job of one
// context, for the gate and for the exit), m_jobDone the callers of RunJob,
// m_idle the test hooks' WaitIdle, m_started the constructor. A job waits
// while another thread recycles released textures (m_recycling), so a job
// queued after a release sees its textures back in the pool.
//
// The service is reached one way, Current(), set by the constructor once
// every context has started and cleared first by the destructor, which then
// stops and joins the threads. Tasks still queued then complete with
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

// What one context thread keeps for itself; lives on that thread's stack.
struct ContextState {
    std::size_t index = 0;
    ShaderStorage shaders;
    std::optional<Proc::FrameScaler> scaler;
    GLuint readFramebuffer = 0;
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
    // raising what work raised.
    void RunJob(const std::function<void()>& work);
    // The same on the context of that index (at once when called there).
    void RunJobOn(std::size_t context, const std::function<void()>& work);
    // The textures and upload fence of a released picture, from any thread.
    void ReleaseTextures(std::span<const GLuint> names, GLsync written) noexcept;

    // The reason there is no GL context; empty when there is one.
    const std::string& Unavailable() const noexcept { return m_unavailable; }
    void RequireContext() const {
        if (!m_unavailable.empty())
            throw std::runtime_error(m_unavailable);
    }
    int MaxTextureSize() const noexcept { return m_maxTextureSize; }
    std::size_t ContextCount() const noexcept { return m_contextCount; }
    TexturePool& Pool() noexcept { return m_pool; }  // context threads only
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

    void Loop(std::size_t index, EGLContext share);
    // The context thread's work until the exit; true for the last context to end.
    bool Serve(ContextState& state) ZOLVANE_EXCLUDES(m_mutex);
    std::exception_ptr RunWork(const std::function<void()>& work) noexcept;
    // context: the index of the one context to run it, or any.
    void QueueJobAndWait(std::optional<std::size_t> context, const std::function<void()>& work)
        ZOLVANE_EXCLUDES(m_mutex);
    bool JobReady(std::size_t index) const ZOLVANE_REQUIRES(m_mutex);
    void RunTask(ContextState& state, boost::intrusive_ptr<IOglTask> task) noexcept;
    void CheckGlError() noexcept;
    // Context thread only: textures no picture holds any more, and their fences.
    void RecycleTextures(std::span<const GLuint> names, std::span<const GLsync> written) noexcept;

    mutable Core::Mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::condition_variable m_jobDone;
    std::condition_variable m_started;
    Core::FifoQueue<boost::intrusive_ptr<IOglTask>> m_tasks ZOLVANE_GUARDED_BY(m_mutex);
    Core::FifoQueue<Job*> m_jobs ZOLVANE_GUARDED_BY(m_mutex);  // for any context
    std::vector<Core::FifoQueue<Job*>> m_contextJobs ZOLVANE_GUARDED_BY(m_mutex);  // by index
    std::vector<GLuint> m_releasedTextures ZOLVANE_GUARDED_BY(m_mutex);
    std::vector<GLsync> m_releasedFences ZOLVANE_GUARDED_BY(m_mutex);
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
