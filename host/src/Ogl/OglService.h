// The GPU frame service's contexts and their queues (OglManager::Service).
//
// The service runs a pool of context threads, each with an OpenGL ES context
// that is a share group of its own (OglEgl.h): the driver serialises the
// uploads of one share group, separate ones run side by side. Only these
// threads call GL. A picture's textures belong to the context that wrote
// them (the texture pool keeps each context's apart); another context reads
// them through a texture of its own bound to the same EGLImage, made on its
// first read of that texture and kept, by the texture's serial, as long as
// the texture lives (ContextState::imports). The count of contexts is the
// CPUs the process may use (Base::UsableCpus), or ZOLVANE_GPU_CONTEXTS, at
// most kMaxContexts; the texture pool is bounded by 64 MiB or
// ZOLVANE_GPU_TEXTURE_POOL_MIB, at most kMaxPoolMebibytes.
//
// An upload goes where a texture of its shape can be reused, as making one
// costs about twelve uploads (storage, its first touch, its image): to the
// context of the calling thread's last upload when that one is idle; else to
// an idle context whose pool (or released textures) holds one; else, when no
// context is idle, to the last one if it holds one; else to any (an idle
// one makes the texture: waiting on a busy context while others idle would
// pair streams on it). A stream's pictures then cycle through one context's
// pool.
//
// Each context thread takes, in this order of precedence: its own released
// textures and the imports it must drop, jobs for it alone (the test hooks'
// RunOnContext with an index), jobs for any context (work a caller waits
// for: uploads, RunOnContext), and then the next handed-over task. Tasks
// start in hand-over order, as many at once as there are contexts. None of
// the service's own work is held by the test gate. Textures released by
// pictures on other threads wake nobody (a wake-up per release would cost
// more than the recycling): their context recycles them when it takes its
// next work, or is woken once kReleasesBeforeWake have gathered; a texture
// the pool deletes makes every other context drop its import (which keeps
// the storage alive), waking the idle ones.
//
// Visibility between contexts: an upload puts a fence behind its writes and
// waits for it on the client side before the picture exists, so the shared
// storage is complete before any other context can bind it; the reading
// context binds its import anew for each read. Reads are glReadPixels into
// client memory, complete when they return, so a texture that goes back to
// the pool has no GL work pending on it and its context may write it again
// at once.
//
// GL state: a task may leave any state of its context changed. Each
// transfer first sets every state it relies on (OglTransfers.h), and a GL
// error left pending is counted as the task's (GlErrors) before the transfer
// starts, so it never fails the transfer.
//
// Protocol: m_mutex guards every queue and flag below; it is never held
// across a task's Run(), a job or a GL call. Each context thread waits on its
// own condition variable (ContextState::wake) and lists itself in
// m_idleContexts while it does; work for any context wakes the one that went
// idle last (WakeOne), a job for one context wakes that one, the gate and the
// exit wake all. A thread looks at the queues under the mutex before it
// waits, so work queued while every context is busy is never missed.
// Job::finished wakes the caller of a job (which first waits awake on
// Job::settled for a short while, so that a short job costs no wake-up),
// m_idle the test hooks' WaitIdle, m_started the constructor.
//
// Lifetime: the service is made once, on first use, and never destroyed
// (pictures and threads of a host may reach it until the process ends). At
// process exit an exit handler calls Stop(). Exit handlers run in the
// reverse order of their registration, and the driver registers some of its
// own lazily on its first transfers (its settings cache, freed by one): the
// first context makes one transfer (PrimeTransfers) before the service
// registers Stop(), so that Stop() runs first and no task is still in the
// driver when it tears its globals down. Stop(): the contexts finish the work
// they hold, wait until every context has (m_served: a task still running
// on one may bind another's image, which must live until then), delete
// their GL objects, end their contexts and are joined;
// tasks still queued complete with std::runtime_error without running, jobs
// still queued fail with it, and everything handed over afterwards fails
// the same way (uploads raise, tasks complete with it, releases return).
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <atomic>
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
#include <unordered_map>
#include <vector>

#include "Base/FifoQueue.h"
#include "Base/Mutex.h"
#include "Ogl/OglTexturePool.h"
#include "Proc/FrameScaler.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"

namespace Zolvane::Ogl {

class EglContext;

namespace Testing {
// DataVideoOGL's side of the test hooks' Execute record (OglTesting.cpp).
void NoteExecute(const DataVideoOGL* frame, bool wait) noexcept;
void ForgetExecutes(const DataVideoOGL* frame) noexcept;
}  // namespace Testing

// The test hooks' state (OglTesting.h), one member of the service.
struct HookState {
    bool holdTasks = false;
    std::uint64_t completedTasks = 0;
    std::uint32_t failDownloads = 0;
    std::chrono::nanoseconds downloadCost{0};
    bool recordTasks = false;
    std::vector<Testing::HandedTask> handed;
};

// Another context's texture as this context sees it.
struct Import {
    GLuint name = 0;            // this context's texture bound to the image
    std::uint64_t picture = 0;  // the picture whose parameters it was last given
};

// What one context thread keeps for itself; lives on that thread's stack.
struct ContextState {
    std::size_t index = 0;
    const EglContext* egl = nullptr;
    ShaderStorage shaders;
    std::optional<Proc::FrameScaler> scaler;
    GLuint readFramebuffer = 0;
    std::unordered_map<std::uint64_t, Import> imports;  // by the texture's serial
    std::condition_variable wake;                       // work for this context, or the exit
    bool inTask = false;                                // a task's Run() is on this thread
    bool failTaskDownloads = false;                     // the test hooks fail that task's downloads
};

class OglManager::Service {
  public:
    Service();
    ~Service() = delete;  // lives for the whole process
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The service, started on first use; never null afterwards.
    static Service& Started();
    // The service once it has started, else null.
    static Service* Current() noexcept;
    // The calling thread's context state when it is a context thread, else null.
    static ContextState* CurrentContext() noexcept;

    // Stops the contexts and joins their threads (the exit handler).
    void Stop() ZOLVANE_EXCLUDES(m_mutex);
    bool Ended() const noexcept { return m_ended.load(std::memory_order_acquire); }

    void QueueTask(const boost::intrusive_ptr<IOglTask>& task);
    // Where an upload would rather run: the context of the caller's last
    // upload, and the shape of the picture's first texture.
    struct UploadPlace {
        std::optional<std::size_t> preferred;
        TextureShape shape;
    };
    // Runs work on a context thread (at once when called on one) and waits,
    // raising what work raised; std::runtime_error once the service ended.
    // An upload goes where it can reuse a texture (see the block above).
    void RunJob(const std::function<void()>& work,
                const std::optional<UploadPlace>& upload = std::nullopt);
    // The same on the context of that index (at once when called there).
    void RunJobOn(std::size_t context, const std::function<void()>& work);
    // Has every context recycle the textures released so far (test hooks).
    void RecycleReleased();
    // The textures of a released picture, from any thread.
    void ReleaseTextures(std::size_t context, std::span<const GLuint> names) noexcept;
    // Context thread only: the calling context's texture for a texture of
    // the picture; 0 where it cannot be bound.
    GLuint ImportedTexture(ContextState& state, const Frame::Storage& storage, int plane,
                           std::uint64_t picture, const std::array<GLint, 4>& swizzle) noexcept;

    // The reason there is no GL context; empty when there is one.
    const std::string& Unavailable() const noexcept { return m_unavailable; }
    void RequireContext() const {
        if (!m_unavailable.empty())
            throw std::runtime_error(m_unavailable);
    }
    // std::runtime_error once the service ended.
    void RequireRunning() const;
    int MaxTextureSize() const noexcept { return m_maxTextureSize; }
    std::size_t ContextCount() const noexcept { return m_contextCount; }
    TexturePool& Pool() noexcept { return m_pool; }  // GL operations on context threads only
    // Context thread only: drains GL errors left pending, counting them.
    void DrainGlErrors() noexcept;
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
        std::exception_ptr failure{};
        bool done = false;
        std::condition_variable finished{};
        std::atomic<bool> settled{false};
    };
    // What a context must recycle: released textures, imports to drop.
    struct Leftovers {
        std::vector<GLuint> released;
        std::vector<std::uint64_t> dropped;
        bool Empty() const noexcept { return released.empty() && dropped.empty(); }
    };

    void Loop(std::size_t index);
    // The context thread's work until the exit.
    void Serve(ContextState& state) ZOLVANE_EXCLUDES(m_mutex);
    std::exception_ptr RunWork(const std::function<void()>& work) noexcept;
    // Context thread only: recycles what it took from its leftovers.
    void Recycle(ContextState& state, Leftovers& leftovers) noexcept ZOLVANE_EXCLUDES(m_mutex);
    // Context thread only, at its end: deletes its imports and textures.
    void EndContext(ContextState& state) noexcept ZOLVANE_EXCLUDES(m_mutex);
    // context: the index of the one context to run it, or any.
    void QueueJobAndWait(std::optional<std::size_t> context, const std::function<void()>& work,
                         const std::optional<UploadPlace>& upload = std::nullopt)
        ZOLVANE_EXCLUDES(m_mutex);
    // The context an upload goes to, or any (nullopt).
    std::optional<std::size_t> PlaceUpload(const UploadPlace& upload) const
        ZOLVANE_REQUIRES(m_mutex);
    bool Idle(std::size_t index) const ZOLVANE_REQUIRES(m_mutex);
    void Finish(Job& job, std::exception_ptr failure) ZOLVANE_REQUIRES(m_mutex);
    // Work for any context goes to the one that became idle last, whose
    // caches are the warmest.
    void WakeOne() ZOLVANE_REQUIRES(m_mutex);
    void WakeAll() ZOLVANE_REQUIRES(m_mutex);
    // Wakes that context if it waits for work (it then recycles its leftovers).
    void WakeIfIdle(std::size_t index) ZOLVANE_REQUIRES(m_mutex);
    bool JobReady(std::size_t index) const ZOLVANE_REQUIRES(m_mutex);
    void RunTask(ContextState& state, boost::intrusive_ptr<IOglTask> task) noexcept;

    mutable Base::Mutex m_mutex;
    std::condition_variable m_idle;
    std::condition_variable m_started;
    std::condition_variable m_served;  // the last context left Serve(): the others may end
    Base::FifoQueue<boost::intrusive_ptr<IOglTask>> m_tasks ZOLVANE_GUARDED_BY(m_mutex);
    Base::FifoQueue<Job*> m_jobs ZOLVANE_GUARDED_BY(m_mutex);  // for any context
    std::vector<Base::FifoQueue<Job*>> m_contextJobs ZOLVANE_GUARDED_BY(m_mutex);  // by index
    std::vector<ContextState*> m_contexts ZOLVANE_GUARDED_BY(m_mutex);  // by index, null ended
    std::vector<Leftovers> m_leftovers ZOLVANE_GUARDED_BY(m_mutex);     // by index
    // Waiting for work, the one that became idle last at the back.
    std::vector<ContextState*> m_idleContexts ZOLVANE_GUARDED_BY(m_mutex);
    int m_runningTasks ZOLVANE_GUARDED_BY(m_mutex) = 0;             // tasks in Run()
    std::size_t m_startedContexts ZOLVANE_GUARDED_BY(m_mutex) = 0;  // tried, made or not
    std::size_t m_liveContexts ZOLVANE_GUARDED_BY(m_mutex) = 0;     // made and not yet ended
    bool m_exiting ZOLVANE_GUARDED_BY(m_mutex) = false;
    HookState m_hooks ZOLVANE_GUARDED_BY(m_mutex);
    std::atomic<std::uint64_t> m_glErrors{0};
    std::atomic<bool> m_ended{false};  // set by Stop() with m_exiting

    // Written by the constructor, read-only afterwards.
    std::string m_unavailable;
    int m_maxTextureSize = 0;
    std::size_t m_contextCount = 0;
    TexturePool m_pool;
    std::vector<std::thread> m_threads;  // joined by Stop() at process exit
};

}  // namespace Zolvane::Ogl
