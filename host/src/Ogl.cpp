/*
 * Keeps pictures in OpenGL ES textures and runs tasks on them from a single thread that owns a
 * window-less context. OglManager creates one Service on first use; its Loop() makes the context,
 * then serves texture releases, blocking jobs, flush requests and queued tasks, in that order of
 * preference. Frame::Upload() reaches the thread through RunJob(), Frame::Download() must already
 * be on it, and a dying Frame returns its texture names from whichever thread drops it. Shared
 * state sits behind m_mutex or in atomics, while the spare textures and the scaler belong to the
 * context thread. Without a context the service still runs, but tasks and uploads fail with the
 * stored reason.
 */
#include "Zolvane/Ogl/Ogl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>

#include "FrameScaler.h"
#include "Zolvane/Core/FifoQueue.h"
#include "Zolvane/Core/Mutex.h"
#include "Zolvane/Ogl/OglTesting.h"

namespace Zolvane::Ogl {
namespace {

using Proc::ColorSpace;
using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::PixFmt;

// to_chars writes no terminating zero, so the string is cut at the returned end. A 32-bit value
// needs at most eight digits; 1282 becomes "0x502".
std::string Hex(unsigned value) {
    char digits[16];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr;
    return "0x" + std::string(digits, end);
}

std::string EglErrorText(EGLint error) {
    switch (error) {
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        default:
            return "EGL error " + Hex(static_cast<unsigned>(error));
    }
}

// For the steps before eglInitialize, when there is nothing to undo yet. Later steps use
// EglContext::Fail().
[[noreturn]] void ThrowEgl(const std::string& step) {
    throw std::runtime_error("GPU frame service: no OpenGL ES context: " + step + " failed (" +
                             EglErrorText(eglGetError()) + ")");
}

// A window-less OpenGL ES 3 context, current on the thread that made it.
class EglContext {
  public:
    // Follows the order EGL requires: display, initialise, API, context, make current. A
    // constructor that throws does not run its destructor, so from eglInitialize on each failing
    // step goes through Fail(), which releases what exists.
    EglContext() {
        const auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay == nullptr)
            ThrowEgl("eglGetProcAddress(eglGetPlatformDisplayEXT)");
        // The surfaceless platform needs no window system, so this also works where no display
        // server runs.
        m_display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (m_display == EGL_NO_DISPLAY)
            ThrowEgl("eglGetPlatformDisplayEXT(surfaceless)");
        EGLint major = 0, minor = 0;
        if (eglInitialize(m_display, &major, &minor) != EGL_TRUE)
            Fail("eglInitialize");
        m_initialized = true;
        if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE)
            Fail("eglBindAPI(OpenGL ES)");
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                                     EGL_NONE};
        m_context = eglCreateContext(m_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
        if (m_context == EGL_NO_CONTEXT)
            Fail("eglCreateContext(OpenGL ES 3)");
        // With no surface there is no default framebuffer to read from, which is why the service
        // keeps a framebuffer object of its own.
        if (eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context) != EGL_TRUE)
            Fail("eglMakeCurrent(no surface)");
    }
    ~EglContext() { Release(); }
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

  private:
    [[noreturn]] void Fail(const std::string& step) {
        // Read before Release(), whose own EGL calls would replace the error that is to be
        // reported.
        const EGLint error = eglGetError();
        Release();
        throw std::runtime_error("GPU frame service: no OpenGL ES context: " + step + " failed (" +
                                 EglErrorText(error) + ")");
    }
    // Clears each handle it releases, so a second call does nothing. The context is unbound before
    // it is destroyed, because EGL merely postpones the destruction of a context that is still
    // current. It has to run on the thread that made the context.
    void Release() noexcept {
        if (m_context != EGL_NO_CONTEXT) {
            eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(m_display, m_context);
            m_context = EGL_NO_CONTEXT;
        }
        // The display stays initialised: EGL gives every user in the process the
        // same one, and terminating it would end theirs too.
        if (m_initialized) {
            eglReleaseThread();
            m_initialized = false;
        }
    }

    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    bool m_initialized = false;
};

// How one plane of a pixel format lives in a texture.
struct PlaneTexture {
    // The sized format allocates storage; the unsized one below describes the bytes passed to GL.
    // Both must name the same channels and agree with texelBytes.
    GLenum internalFormat = GL_RGBA8;
    GLenum format = GL_RGBA;
    int texelBytes = 4;
    int width = 0;  // texels
    int height = 0;
    // Can be less than width * texelBytes: an rgb24 row of 1918 pixels has 5754 bytes and takes
    // 1439 RGBA texels, which is 5756 bytes.
    int rowBytes = 0;  // bytes of one row of the plane itself
};

struct TextureLayout {
    int planes = 0;
    std::array<PlaneTexture, Frame::kMaxTextures> textures{};
};

// One texture per plane of the format: a texel per pixel where a pixel takes
// one, two or four bytes in the plane, else the plane's bytes four to a texel.
// pal8's palette (plane 1) is 256 RGBA texels. The format and geometry are
// those of a system-memory frame, which libavutil has accepted.
TextureLayout LayoutOf(PixFmt pixFmt, const FrameInfo& info) {
    const auto format = static_cast<AVPixelFormat>(pixFmt);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    TextureLayout layout;
    layout.planes = av_pix_fmt_count_planes(format);
    for (int plane = 0; plane < layout.planes; ++plane) {
        // Planes 1 and 2 are subsampled, while plane 0 and an alpha plane 3 keep the full size.
        // The shift rounds up so that an odd edge keeps its chroma: width 1919 with shift 1 gives
        // 960.
        const bool chroma = plane == 1 || plane == 2;
        const int planeWidth = chroma ? AV_CEIL_RSHIFT(width, descriptor->log2_chroma_w) : width;
        const int rows = chroma ? AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h) : height;
        const int rowBytes = av_image_get_linesize(format, width, plane);
        PlaneTexture& texture = layout.textures[plane];
        // For 1920x1080 nv12 the Y row has 1920 bytes for 1920 pixels and lands here. The chroma
        // row has 1920 bytes for 960 pairs and takes the next branch as 960x540 RG8.
        if (rowBytes == planeWidth) {
            texture = {GL_R8, GL_RED, 1, planeWidth, rows, rowBytes};
        } else if (rowBytes == 2 * planeWidth) {
            // Two bytes can be a chroma pair or one 16-bit sample. The texture stores them as they
            // are, so a 10-bit sample is split over the red and green channels.
            texture = {GL_RG8, GL_RG, 2, planeWidth, rows, rowBytes};
        } else {
            texture = {GL_RGBA8, GL_RGBA, 4, (rowBytes + 3) / 4, rows, rowBytes};
        }
    }
    // The plane count covers only the index plane, so the palette is appended here. Raising the
    // count makes the upload and download loops carry it along.
    if ((descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0)
        layout.textures[layout.planes++] = {GL_RGBA8, GL_RGBA, 4, 256, 1, 1024};
    return layout;
}

// GL reads and writes a plane in place: a frame's line size is a multiple of
// 64 bytes, so it holds a whole number of texels, and a row of whole texels
// (the last one of a packed plane partly padding) fits in it.
static_assert(DataVideoFF::kAlignment % 4 == 0);

std::uint64_t Elapsed(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

// Set once the service is ready and cleared after its thread has ended. Frames and DataVideoOGL go
// through it rather than GetInstance(), so a picture dropped late neither creates the service nor
// touches a finished one; they must handle null.
std::atomic<OglManager::Service*> g_service{nullptr};

}  // namespace

// The context thread, its queues and the test hooks' state.
class OglManager::Service {
  public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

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
    void CreateTextures(const TextureLayout& layout, const DataVideoFF& source,
                        std::array<std::uint32_t, Frame::kMaxTextures>& names);
    void ReadTextures(const TextureLayout& layout,
                      const std::array<std::uint32_t, Frame::kMaxTextures>& names,
                      DataVideoFF& target);
    // Valid only while Unavailable() is empty: the scaler is made after the context and is absent
    // if that failed.
    Proc::FrameScaler& Scaler() noexcept { return *m_scaler; }
    void BeforeDownload();

    // Hooks.
    void Hold(bool held);
    void WaitIdle();
    std::uint64_t Completed() const;
    void FailNextDownloads(std::uint32_t count);
    void SetDownloadCost(std::chrono::nanoseconds cost) noexcept {
        m_downloadCostNs.store(cost.count(), std::memory_order_relaxed);
    }
    void RecordTasks(bool on);
    std::vector<Testing::HandedTask> TakeHandedTasks();
    std::int64_t LiveTextures() const noexcept { return m_liveTextures.load(); }
    std::uint64_t GlErrors() const noexcept { return m_glErrors.load(); }

  private:
    // Lives on the stack of the RunJob() caller, which stays blocked until done is set. After the
    // context thread has set done and given up the lock, it must not touch the job again.
    struct Job {
        const std::function<void()>* work;
        std::exception_ptr failure;
        bool done = false;
    };

    void Loop();
    void CheckGlError() noexcept;
    // Context thread only: textures no picture holds any more.
    void Retire(std::span<const GLuint> names) noexcept;
    GLuint TakeTexture(const PlaneTexture& texture);

    mutable Core::Mutex m_mutex;
    // The context thread sleeps on this; the constructor also waits on it, until m_ready is set.
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    // Shared by all RunJob() callers, so it is signalled with notify_all and each caller checks
    // its own job.
    std::condition_variable m_jobDone;
    Core::FifoQueue<boost::intrusive_ptr<IOglTask>> m_tasks ZOLVANE_GUARDED_BY(m_mutex);
    Core::FifoQueue<Job*> m_jobs ZOLVANE_GUARDED_BY(m_mutex);
    std::vector<GLuint> m_doomed ZOLVANE_GUARDED_BY(m_mutex);  // textures to delete
    // A flag, not a counter: requests that arrive before the thread gets to them are met by one
    // glFlush.
    bool m_flush ZOLVANE_GUARDED_BY(m_mutex) = false;
    // Stops queued tasks only. Jobs, deletions and flushes continue, so uploads still work while
    // tasks are held.
    bool m_held ZOLVANE_GUARDED_BY(m_mutex) = false;
    bool m_running ZOLVANE_GUARDED_BY(m_mutex) = false;  // a task is in Run()
    bool m_exiting ZOLVANE_GUARDED_BY(m_mutex) = false;
    bool m_ready ZOLVANE_GUARDED_BY(m_mutex) = false;  // the context was tried
    std::uint64_t m_completed ZOLVANE_GUARDED_BY(m_mutex) = 0;
    std::uint32_t m_failDownloads ZOLVANE_GUARDED_BY(m_mutex) = 0;
    bool m_recordTasks ZOLVANE_GUARDED_BY(m_mutex) = false;
    std::vector<Testing::HandedTask> m_handed ZOLVANE_GUARDED_BY(m_mutex);
    std::atomic<std::int64_t> m_downloadCostNs{0};
    // Counts textures that belong to pictures; spare ones waiting for reuse are not included.
    std::atomic<std::int64_t> m_liveTextures{0};
    std::atomic<std::uint64_t> m_glErrors{0};

    // Written by the context thread before m_ready, read-only afterwards.
    std::string m_unavailable;
    int m_maxTextureSize = 0;
    std::optional<Proc::FrameScaler> m_scaler;  // context thread only
    GLuint m_readFramebuffer = 0;               // context thread only
    // Textures of released pictures kept for new pictures of the same shape:
    // allocating a texture costs far more than filling one. Context thread only.
    using Shape = std::tuple<GLenum, int, int>;  // internal format, width, height
    std::unordered_map<GLuint, Shape> m_shapes;  // every texture the service made
    std::multimap<Shape, GLuint> m_spare;
    // Must equal the storage of the textures in m_spare. Retire() adds to it and TakeTexture()
    // subtracts, so their byte sizes per format have to agree.
    std::size_t m_spareBytes = 0;
    // 64 MiB, or 67108864 bytes. A 1920x1080 nv12 picture takes 2073600 + 1036800 = 3110400 bytes,
    // so 21 whole ones fit.
    static constexpr std::size_t kMaxSpareBytes = std::size_t{64} << 20;
    ShaderStorage m_shaders;
    std::thread::id m_threadId;
    std::thread m_thread;  // joined by the destructor at process exit
};

// Holds the lock while it fills in the thread id and shaders. Loop() takes the same lock before it
// serves anything, so tasks see both. The wait gives up the lock and returns once the context has
// been tried, whether or not that worked.
OglManager::Service::Service() {
    Core::MutexLock lock(m_mutex);
    m_thread = std::thread([this] { Loop(); });
    m_threadId = m_thread.get_id();
    m_shaders = OglManager::MakeShaders(m_threadId);
    while (!m_ready)
        lock.Wait(m_wake);
    g_service.store(this);
}

// Setting m_exiting makes Hand() fail new tasks and RunJob() throw. g_service is cleared only
// after the join, so work that finishes during shutdown can still find the service.
OglManager::Service::~Service() {
    {
        Core::MutexLock lock(m_mutex);
        m_exiting = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    g_service.store(nullptr);
}

void OglManager::Service::Loop() {
    // A local of the thread function, so the context is created, current and destroyed on this one
    // thread.
    std::optional<EglContext> egl;
    std::string unavailable;
    try {
        egl.emplace();
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_maxTextureSize);
        glGenFramebuffers(1, &m_readFramebuffer);
        m_scaler.emplace();
    } catch (const std::exception& error) {
        // Kept as text instead of passed on: an exception that leaves a thread function ends the
        // process. RequireContext() and the task path report it later.
        unavailable = error.what();
    }
    Core::MutexLock lock(m_mutex);
    m_unavailable = std::move(unavailable);
    m_ready = true;
    m_wake.notify_all();
    for (;;) {
        // Held tasks are no reason to wake up, but m_exiting is, even with a hold in place. The
        // condition is tested again after each wait because a wake-up may be spurious.
        while (!(m_exiting || !m_doomed.empty() || !m_jobs.empty() || m_flush ||
                 (!m_held && !m_tasks.empty())))
            lock.Wait(m_wake);
        // Each kind of work ends in continue, so the checks restart from the top and a task begins
        // only when no deletion, job or flush is pending. Deletions come first, which lets the
        // next upload reuse their textures.
        if (!m_doomed.empty()) {
            std::vector<GLuint> doomed;
            // Taken as a batch so that the GL calls run without the lock and other threads can go
            // on queueing.
            doomed.swap(m_doomed);
            lock.Unlock();
            Retire(doomed);
            CheckGlError();
            lock.Lock();
            continue;
        }
        if (!m_jobs.empty()) {
            Job* job = m_jobs.front();
            m_jobs.pop_front();
            lock.Unlock();
            std::exception_ptr failure;
            try {
                (*job->work)();
            } catch (...) {
                failure = std::current_exception();
            }
            CheckGlError();
            lock.Lock();
            // Written under the lock the caller waits with, so it sees the failure together with
            // done.
            job->failure = std::move(failure);
            job->done = true;
            m_jobDone.notify_all();
            continue;
        }
        if (m_flush) {
            m_flush = false;
            lock.Unlock();
            if (egl)
                glFlush();
            lock.Lock();
            continue;
        }
        // Comes after the three checks above, so jobs queued before shutdown still run and their
        // callers are not left waiting. Tasks still queued are failed below.
        if (m_exiting)
            break;
        boost::intrusive_ptr<IOglTask> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        lock.Unlock();

        std::exception_ptr failure;
        // Without a context Run() is skipped, yet the task still completes, so whoever waits for
        // its future gets the reason.
        if (!m_unavailable.empty()) {
            failure = std::make_exception_ptr(std::runtime_error(m_unavailable));
        } else {
            try {
                OglContext context;
                task->Run(context, m_shaders);
            } catch (...) {
                failure = std::current_exception();
            }
            CheckGlError();
        }
        // A null failure means success. Called without the lock, so completion code may hand in
        // further tasks.
        task->Complete(std::move(failure));
        // The service's reference goes before the task counts as done, so
        // WaitIdle() also means the service holds no finished task.
        task.reset();

        // Ending this task and taking the next happen under one lock, so
        // WaitIdle() never sees a gap between two runnable tasks.
        lock.Lock();
        m_running = false;
        ++m_completed;
        m_idle.notify_all();
    }
    // Hand() accepts nothing once m_exiting is set, so this swap takes the last tasks. They are
    // completed outside the lock, like finished ones.
    Core::FifoQueue<boost::intrusive_ptr<IOglTask>> left;
    left.swap(m_tasks);
    lock.Unlock();
    const auto ended = std::make_exception_ptr(std::runtime_error("GPU frame service has ended"));
    for (const auto& task : left)
        task->Complete(ended);
    left.clear();
    m_idle.notify_all();
    // Textures of pictures still alive die with the context.
    m_scaler.reset();
    // Spare textures and the framebuffer are deleted while the context is still current;
    // egl.reset() below ends that.
    if (egl) {
        for (const auto& [shape, name] : m_spare)
            glDeleteTextures(1, &name);
        glDeleteFramebuffers(1, &m_readFramebuffer);
    }
    m_spare.clear();
    m_shapes.clear();
    egl.reset();
    m_liveTextures.store(0);
}

// GL may hold several error flags and returns one per call, hence the loop until none is left. It
// leaves at once when no context was made, since GL calls need a current one.
void OglManager::Service::CheckGlError() noexcept {
    if (!m_unavailable.empty())
        return;
    while (glGetError() != GL_NO_ERROR)
        m_glErrors.fetch_add(1);
}

// A task refused during shutdown is completed with an error on the caller's thread, after the lock
// is released. Recording happens under the same lock as queueing, so the recorded order is the
// queue order.
void OglManager::Service::Hand(const boost::intrusive_ptr<IOglTask>& task) {
    bool queued = false;
    {
        Core::MutexLock lock(m_mutex);
        if (!m_exiting) {
            m_tasks.push_back(task);
            if (m_recordTasks)
                m_handed.push_back({task->GetName(), task->GetCapability()});
            queued = true;
        }
    }
    if (queued) {
        m_wake.notify_one();
        return;
    }
    task->Complete(std::make_exception_ptr(std::runtime_error("GPU frame service has ended")));
}

// Blocks until the work has run and rethrows its exception here, so work may capture the caller's
// locals by reference. On the context thread it runs directly: queueing would make that thread
// wait for itself.
void OglManager::Service::RunJob(const std::function<void()>& work) {
    if (OnContextThread()) {
        work();
        return;
    }
    Job job{&work, nullptr};
    Core::MutexLock lock(m_mutex);
    if (m_exiting)
        throw std::runtime_error("GPU frame service has ended");
    m_jobs.push_back(&job);
    m_wake.notify_one();
    while (!job.done)
        lock.Wait(m_jobDone);
    if (job.failure)
        std::rethrow_exception(job.failure);
}

// Callable from destructors on any thread, hence noexcept. Off the context thread it just queues
// the names; Loop() retires them later.
void OglManager::Service::DeleteTextures(std::span<const GLuint> names) noexcept {
    if (names.empty())
        return;
    if (OnContextThread()) {
        Retire(names);
        return;
    }
    try {
        {
            Core::MutexLock lock(m_mutex);
            if (m_exiting)
                return;  // the context ends and takes its textures with it
            m_doomed.insert(m_doomed.end(), names.begin(), names.end());
        }
        m_wake.notify_one();
    } catch (...) {
        // Out of memory: the textures stay until the context ends.
    }
}

void OglManager::Service::RequestFlush() noexcept {
    {
        Core::MutexLock lock(m_mutex);
        m_flush = true;
    }
    m_wake.notify_one();
}

// Keeps a texture as a spare while the budget allows, otherwise deletes it. The live count drops
// in both cases.
void OglManager::Service::Retire(std::span<const GLuint> names) noexcept {
    for (const GLuint name : names) {
        m_liveTextures.fetch_sub(1);
        const auto shape = m_shapes.find(name);
        if (shape == m_shapes.end())
            continue;
        const auto& [internalFormat, width, height] = shape->second;
        const std::size_t bytes = std::size_t(width) * height *
                                  (internalFormat == GL_R8    ? 1
                                   : internalFormat == GL_RG8 ? 2
                                                              : 4);
        try {
            // The byte total grows only after emplace has succeeded, so a failed insertion leaves
            // it correct and falls through to deletion.
            if (m_spareBytes + bytes <= kMaxSpareBytes) {
                m_spare.emplace(shape->second, name);
                m_spareBytes += bytes;
                continue;
            }
        } catch (...) {
            // No room to keep it: delete it.
        }
        // A deleted name may be handed out again by glGenTextures, so its old shape must go with
        // it; emplace would not overwrite a leftover entry.
        m_shapes.erase(shape);
        glDeleteTextures(1, &name);
    }
}

// Returns a texture of exactly this shape, bound to GL_TEXTURE_2D, which the caller relies on for
// its upload. A reused one still holds its old texels and has to be filled completely.
GLuint OglManager::Service::TakeTexture(const PlaneTexture& texture) {
    const Shape shape{texture.internalFormat, texture.width, texture.height};
    const auto spare = m_spare.find(shape);
    if (spare != m_spare.end()) {
        const GLuint name = spare->second;
        m_spare.erase(spare);
        m_spareBytes -= std::size_t(texture.width) * texture.height * texture.texelBytes;
        glBindTexture(GL_TEXTURE_2D, name);
        return name;
    }
    GLuint name = 0;
    glGenTextures(1, &name);
    m_shapes.emplace(name, shape);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexStorage2D(GL_TEXTURE_2D, 1, texture.internalFormat, texture.width, texture.height);
    // Nearest sampling returns texels unmixed. That matters because one texel may hold
    // neighbouring bytes of a packed row or half of a 16-bit sample.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return name;
}

void OglManager::Service::CreateTextures(const TextureLayout& layout, const DataVideoFF& source,
                                         std::array<std::uint32_t, Frame::kMaxTextures>& names) {
    std::array<GLuint, Frame::kMaxTextures> created{};
    // With alignment 1 GL adds no rounding, so the stride is exactly the row length times the
    // texel size.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        created[plane] = TakeTexture(texture);
        m_liveTextures.fetch_add(1);
        // A palette has no line size: its one row is its 1024 bytes.
        const int lineSize = std::max(source.LineSizes()[plane], texture.rowBytes);
        // GL counts this in texels: a chroma line of 1920 bytes in RG8 is 960. For the palette,
        // lineSize falls back to rowBytes, 1024 / 4 = 256 texels.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, lineSize / texture.texelBytes);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, texture.width, texture.height, texture.format,
                        GL_UNSIGNED_BYTE, source.PlaneData()[plane]);
    }
    // Pixel-store settings belong to the context, so the default is restored for tasks that upload
    // after this.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        // glGetError has just cleared this error, so CheckGlError() would miss it unless it is
        // counted here.
        m_glErrors.fetch_add(1);
        DeleteTextures(std::span<const GLuint>(created.data(), layout.planes));
        throw std::runtime_error("Frame::Upload: GL error " + Hex(error));
    }
    // Copied only on success. Entries past the plane count stay 0, the mark by which ~Frame()
    // finds the end of the names.
    std::copy(created.begin(), created.end(), names.begin());
}

void OglManager::Service::ReadTextures(const TextureLayout& layout,
                                       const std::array<std::uint32_t, Frame::kMaxTextures>& names,
                                       DataVideoFF& target) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_readFramebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Allocated only if a plane needs it, then shared by the planes that follow.
    std::vector<std::uint8_t> staging;
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, names[plane],
                               0);
        // A driver may read a one- or two-channel texture only as RGBA.
        GLint readFormat = GL_RGBA;
        glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &readFormat);
        std::uint8_t* bytes = target.PlaneData()[plane];
        const int lineSize = std::max(target.LineSizes()[plane], texture.rowBytes);
        // When the driver can return the plane's own channels, GL writes straight into the target,
        // using its line size as the stride.
        if (static_cast<GLenum>(readFormat) == texture.format) {
            glPixelStorei(GL_PACK_ROW_LENGTH, lineSize / texture.texelBytes);
            glReadPixels(0, 0, texture.width, texture.height, texture.format, GL_UNSIGNED_BYTE,
                         bytes);
            continue;
        }
        // Otherwise the plane is read as RGBA, four bytes per texel, and the surplus channels are
        // dropped. A 1920-texel R8 row arrives as 7680 bytes, of which every fourth, starting with
        // the first, is kept.
        staging.resize(std::size_t(texture.width) * 4 * texture.height);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glReadPixels(0, 0, texture.width, texture.height, GL_RGBA, GL_UNSIGNED_BYTE,
                     staging.data());
        for (int row = 0; row < texture.height; ++row) {
            const std::uint8_t* from = staging.data() + std::size_t(texture.width) * 4 * row;
            std::uint8_t* to = bytes + std::size_t(lineSize) * row;
            for (int texel = 0; texel < texture.width; ++texel) {
                for (int channel = 0; channel < texture.texelBytes; ++channel)
                    to[texel * texture.texelBytes + channel] = from[texel * 4 + channel];
            }
        }
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // The texture is detached so that the framebuffer does not keep referring to a picture that
    // may be retired next.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        m_glErrors.fetch_add(1);
        throw std::runtime_error("Frame::Download: GL error " + Hex(error));
    }
}

void OglManager::Service::BeforeDownload() {
    // A busy spin stands for GPU work: the context thread stays occupied.
    const std::chrono::nanoseconds cost{m_downloadCostNs.load(std::memory_order_relaxed)};
    if (cost.count() > 0) {
        const auto start = std::chrono::steady_clock::now();
        while (Elapsed(start) < static_cast<std::uint64_t>(cost.count())) {
        }
    }
    bool fail = false;
    {
        Core::MutexLock lock(m_mutex);
        // Each download uses up one requested failure. The throw waits until the lock is released.
        if (m_failDownloads > 0) {
            --m_failDownloads;
            fail = true;
        }
    }
    if (fail)
        throw std::runtime_error("download failed");
}

void OglManager::Service::Hold(bool held) {
    {
        Core::MutexLock lock(m_mutex);
        m_held = held;
    }
    // Both sides need to look again: a hold can make WaitIdle() true with tasks still queued, and
    // a release makes those tasks runnable.
    m_idle.notify_all();
    m_wake.notify_all();
}

void OglManager::Service::WaitIdle() {
    Core::MutexLock lock(m_mutex);
    // Idle means no task is running and none could start; a held queue therefore counts as idle
    // even when it is not empty.
    while (m_running || !(m_tasks.empty() || m_held))
        lock.Wait(m_idle);
}

std::uint64_t OglManager::Service::Completed() const {
    Core::MutexLock lock(m_mutex);
    return m_completed;
}

void OglManager::Service::FailNextDownloads(std::uint32_t count) {
    Core::MutexLock lock(m_mutex);
    m_failDownloads = count;
}

void OglManager::Service::RecordTasks(bool on) {
    Core::MutexLock lock(m_mutex);
    m_recordTasks = on;
    // Switching recording off also discards what was recorded, so take the list first.
    if (!on)
        m_handed.clear();
}

std::vector<Testing::HandedTask> OglManager::Service::TakeHandedTasks() {
    Core::MutexLock lock(m_mutex);
    std::vector<Testing::HandedTask> handed;
    handed.swap(m_handed);
    return handed;
}

// The task is its own completion object. The future is built from a counted reference to it, not
// from separate shared state.
Core::Utils::TaskFuture GpuTask::GetFuture() const {
    return Core::Utils::TaskFuture(boost::intrusive_ptr<const Core::Utils::TaskCompletion>(this));
}

// Lays out the planes, checks their sizes, then fills the textures on the context thread and
// waits. The source is read only during this call.
boost::intrusive_ptr<Frame> Frame::Upload(const DataVideoFF& source) {
    const FrameInfo& info = source.GetFrameInfo();
    const TextureLayout layout = LayoutOf(source.GetPixFmt(), info);
    OglManager::Service& service = *OglManager::GetInstance().m_service;
    service.RequireContext();
    for (int plane = 0; plane < layout.planes; ++plane) {
        const PlaneTexture& texture = layout.textures[plane];
        // Checked before any texture is made, so a picture that is too large names the plane at
        // fault instead of ending in a bare GL error.
        if (texture.width > service.MaxTextureSize() || texture.height > service.MaxTextureSize()) {
            throw std::invalid_argument(
                "Frame::Upload: plane " + std::to_string(plane) + " needs a " +
                std::to_string(texture.width) + "x" + std::to_string(texture.height) +
                " texture, the context allows " + std::to_string(service.MaxTextureSize()));
        }
    }
    std::array<std::uint32_t, kMaxTextures> names{};
    service.RunJob([&] { service.CreateTextures(layout, source, names); });
    try {
        return new Frame(info, source.GetPixFmt(), names);
    } catch (...) {
        // Until the Frame exists nothing owns the textures, so they are given back by hand if its
        // construction fails.
        service.DeleteTextures(std::span<const GLuint>(names.data(), layout.planes));
        throw;
    }
}

Frame::~Frame() {
    OglManager::Service* service = g_service.load();
    if (service == nullptr)
        return;
    // GL never hands out the name 0, so the first 0 ends the used names. If there is none, all the
    // array's entries are used.
    const auto used = std::find(m_textures.begin(), m_textures.end(), 0u) - m_textures.begin();
    service->DeleteTextures(std::span<const GLuint>(m_textures.data(), std::size_t(used)));
}

void Frame::Download(const boost::intrusive_ptr<Proc::IDataVideo>& target,
                     const ShaderStorage& /*shaders*/) const {
    // A null target also gives a null result here and is refused with the same exception.
    auto* frame = dynamic_cast<DataVideoFF*>(target.get());
    if (frame == nullptr) {
        throw std::invalid_argument("Frame::Download: the target is not a system-memory frame");
    }
    if (!(frame->GetFrameInfo() == m_info)) {
        throw std::invalid_argument("Frame::Download: the target has another geometry");
    }
    OglManager::Service* service = g_service.load();
    // Reading needs the current context, and the scaler is not locked, so other threads are turned
    // away rather than sent through RunJob().
    if (service == nullptr || !service->OnContextThread()) {
        throw std::logic_error("Frame::Download: runs on the GPU service's context thread only");
    }
    // The pair is checked before BeforeDownload(), so a rejected pair neither spends the simulated
    // cost nor uses up a requested failure.
    if (frame->GetPixFmt() != m_pixFmt)
        Proc::FrameScaler::CheckPair(m_pixFmt, frame->GetPixFmt());
    service->BeforeDownload();
    const TextureLayout layout = LayoutOf(m_pixFmt, m_info);
    if (frame->GetPixFmt() == m_pixFmt) {
        service->ReadTextures(layout, m_textures, *frame);
        return;
    }
    // The textures hold the picture's own format, so another target format needs a system-memory
    // step in between. The scratch frame is created with the target's colour space, which gives
    // Convert() the same one on both sides.
    const boost::intrusive_ptr<Proc::IDataVideo> scratch =
        DataVideoFF::Create(frame->GetColorSpace(), m_pixFmt, m_info);
    auto& picture = static_cast<DataVideoFF&>(*scratch);
    service->ReadTextures(layout, m_textures, picture);
    service->Scaler().Convert(picture, *frame);
}

boost::intrusive_ptr<DataVideoOGL> DataVideoOGL::Create(boost::intrusive_ptr<Frame> frame,
                                                        const ColorSpace& colorSpace) {
    if (!frame)
        throw std::invalid_argument("DataVideoOGL::Create: no picture");
    return new DataVideoOGL(std::move(frame), colorSpace);
}

DataVideoOGL::DataVideoOGL(boost::intrusive_ptr<Frame> frame, const ColorSpace& colorSpace)
    // Copied, not moved: the order in which the arguments are evaluated is unspecified.
    : DataVideoGPU_T(colorSpace, frame->GetPixFmt(), frame->Info(), SharedDataVideoOGL{frame}) {}

// The two test records are updated before the early return, so they count calls made without a
// service too.
void DataVideoOGL::Execute(bool wait) noexcept {
    m_lastExecuteWaited.store(wait);
    m_executeCount.fetch_add(1);
    OglManager::Service* service = g_service.load();
    if (service == nullptr || !service->Unavailable().empty())
        return;  // a picture exists only where the context does
    // Without wait the call just leaves a flush request and returns; the commands are sent when
    // the context thread reaches it.
    if (!wait) {
        service->RequestFlush();
        return;
    }
    try {
        service->RunJob([] {
            // The fence completes after the GL commands issued before it. The flush bit makes sure
            // it is sent to the GPU, as otherwise the wait could last for a fence that never left
            // the queue.
            const GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, GL_TIMEOUT_IGNORED);
            glDeleteSync(fence);
        });
    } catch (...) {
        // The service has ended; its context finished all work.
    }
}

const std::vector<PixFmt>& GetSupportedPixFmt() {
    // Every named format a conversion can write (the picture's own format is
    // read straight from its textures); argb among them.
    static const std::vector<PixFmt> formats = [] {
        std::vector<PixFmt> list;
        for (PixFmt format : Proc::NamedPixFmts()) {
            if (Proc::FrameScaler::CanWrite(format))
                list.push_back(format);
        }
        return list;
    }();
    return formats;
}

// Created on the first call, thread-safely, which also starts the context thread and waits until
// it has tried to make a context. A missing context does not throw here; it shows up in later
// calls.
OglManager& OglManager::GetInstance() {
    static OglManager instance;
    return instance;
}

OglManager::OglManager() : m_service(std::make_unique<Service>()) {}

OglManager::~OglManager() = default;

void OglManager::DoBackgroundTask(const boost::intrusive_ptr<IOglTask>& task) {
    if (!task)
        throw std::invalid_argument("OglManager::DoBackgroundTask: no task");
    // Returns without waiting. The outcome, including a failed context or a service that is
    // ending, arrives through the task's Complete().
    m_service->Hand(task);
}

namespace Testing {

OglManager::Service& ServiceHooks::TheService() {
    return *OglManager::GetInstance().m_service;
}

void ServiceHooks::HoldTasks() {
    TheService().Hold(true);
}
void ServiceHooks::ReleaseTasks() {
    TheService().Hold(false);
}
void ServiceHooks::WaitIdle() {
    TheService().WaitIdle();
}
std::uint64_t ServiceHooks::CompletedTasks() {
    return TheService().Completed();
}
void ServiceHooks::FailNextDownloads(std::uint32_t count) {
    TheService().FailNextDownloads(count);
}
void ServiceHooks::SetDownloadCost(std::chrono::nanoseconds cost) {
    TheService().SetDownloadCost(cost);
}
void ServiceHooks::RecordTasks(bool on) {
    TheService().RecordTasks(on);
}
std::vector<HandedTask> ServiceHooks::TakeHandedTasks() {
    return TheService().TakeHandedTasks();
}
// Runs between tasks, even while they are held, and passes on what the work throws.
// RequireContext() comes first because jobs run without checking for a context.
void ServiceHooks::RunOnContext(
    const std::function<void(OglContext&, const ShaderStorage&)>& work) {
    OglManager::Service& service = TheService();
    service.RequireContext();
    service.RunJob([&] {
        OglContext context;
        work(context, service.Shaders());
    });
}
std::int64_t ServiceHooks::LiveTextures() {
    return TheService().LiveTextures();
}
std::uint64_t ServiceHooks::GlErrors() {
    return TheService().GlErrors();
}

}  // namespace Testing
}  // namespace Zolvane::Ogl
