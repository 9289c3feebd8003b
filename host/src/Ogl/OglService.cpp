// The GPU frame service's context threads, their queues, and OglManager
// (OglService.h).
#include "Ogl/OglService.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Base/CpuCount.h"
#include "Ogl/OglEgl.h"
#include "Ogl/OglTransfers.h"

namespace Zolvane::Ogl {
namespace {

std::atomic<OglManager::Service*> g_service{nullptr};
thread_local ContextState* t_context = nullptr;

// A positive whole number from the environment, or nothing.
std::optional<std::size_t> Setting(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr)
        return std::nullopt;
    std::size_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || stop != end || value == 0)
        return std::nullopt;
    return value;
}

std::size_t ContextCountSetting() {
    if (const auto count = Setting("ZOLVANE_GPU_CONTEXTS"))
        return std::min<std::size_t>(*count, OglManager::kMaxContexts);
    return std::min<std::size_t>(std::size_t(Base::UsableCpus()), OglManager::kMaxContexts);
}

std::size_t SpareBytesSetting() {
    if (const auto mebibytes = Setting("ZOLVANE_GPU_TEXTURE_POOL_MIB"))
        return std::min<std::size_t>(*mebibytes, OglManager::kMaxPoolMebibytes) << 20;
    return TexturePool::kDefaultSpareBytes;
}

const char* const kEnded = "GPU frame service has ended";

// Released textures an idle context gathers before it is woken to recycle
// them: enough that a busy stream costs no extra wake-up, few enough that an
// idle context holds little memory for nothing.
constexpr std::size_t kReleasesBeforeWake = 16;

// How long the caller of a job stays awake before it sleeps: a 1080p upload
// of four bytes per pixel takes about this long on the software rasteriser.
constexpr std::chrono::microseconds kAwakeWait{300};

}  // namespace

OglManager::Service::Service()
    : m_contextCount(ContextCountSetting()), m_pool(m_contextCount, SpareBytesSetting()) {
    const std::size_t wanted = m_contextCount;
    Base::MutexLock lock(m_mutex);
    m_contextJobs.resize(wanted);
    m_contexts.resize(wanted, nullptr);
    m_leftovers.resize(wanted);
    // The first context tells whether there is a driver at all.
    m_threads.emplace_back([this] { Loop(0); });
    lock.Await(m_started, [&]() ZOLVANE_REQUIRES(m_mutex) { return m_startedContexts >= 1; });
    if (m_unavailable.empty()) {
        for (std::size_t index = 1; index < wanted; ++index)
            m_threads.emplace_back([this, index] { Loop(index); });
        lock.Await(m_started,
                   [&]() ZOLVANE_REQUIRES(m_mutex) { return m_startedContexts >= wanted; });
    }
    m_contextCount = std::max<std::size_t>(1, m_liveContexts);
}

void OglManager::Service::Stop() {
    {
        Base::MutexLock lock(m_mutex);
        if (m_exiting)
            return;
        m_exiting = true;
        m_ended.store(true, std::memory_order_release);
        WakeAll();
    }
    for (std::thread& thread : m_threads) {
        if (thread.get_id() != std::this_thread::get_id())
            thread.join();
        else
            thread.detach();  // exit() called inside a task: the thread ends with the process
    }
    // Jobs nobody could take any more (a context that never started) fail.
    Base::MutexLock lock(m_mutex);
    const auto ended = std::make_exception_ptr(std::runtime_error(kEnded));
    for (Job* job : m_jobs)
        Finish(*job, ended);
    m_jobs.clear();
    for (auto& jobs : m_contextJobs) {
        for (Job* job : jobs)
            Finish(*job, ended);
        jobs.clear();
    }
}

void OglManager::Service::RequireRunning() const {
    if (Ended())
        throw std::runtime_error(kEnded);
}

OglManager::Service* OglManager::Service::Current() noexcept {
    return g_service.load(std::memory_order_acquire);
}

OglManager::Service& OglManager::Service::Started() {
    OglManager::GetInstance();
    return *g_service.load(std::memory_order_acquire);
}

ContextState* OglManager::Service::CurrentContext() noexcept {
    return t_context;
}

void OglManager::Service::Loop(std::size_t index) {
    // Named, so that a host counting its threads tells these from the driver's own.
    const std::string name = "zolvane-gl-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    ContextState state;
    state.index = index;
    state.shaders = OglManager::MakeShaders(std::this_thread::get_id());
    std::optional<EglContext> egl;
    std::string unavailable;
    try {
        egl.emplace();
        state.egl = &*egl;
        if (index == 0) {
            glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_maxTextureSize);
            SixteenBitAsInteger();  // asks the context once, for every thread
        }
        glGenFramebuffers(1, &state.readFramebuffer);
        if (index == 0)
            PrimeTransfers(state.readFramebuffer);
        state.scaler.emplace();
    } catch (const std::exception& error) {
        unavailable = error.what();
        state.scaler.reset();
        state.egl = nullptr;
        egl.reset();
    }
    {
        Base::MutexLock lock(m_mutex);
        if (index == 0)
            m_unavailable = std::move(unavailable);
        ++m_startedContexts;
        if (egl)
            ++m_liveContexts;
        if (egl || index == 0)
            m_contexts[index] = &state;
    }
    m_started.notify_all();
    // A context that could not be made leaves the work to the others;
    // without the first there is none, and its thread fails every task.
    if (!egl && index != 0)
        return;
    if (egl)
        t_context = &state;
    Serve(state);
    if (egl) {
        {
            Base::MutexLock lock(m_mutex);
            lock.Await(m_served, [&]() ZOLVANE_REQUIRES(m_mutex) { return m_liveContexts == 0; });
        }
        EndContext(state);
    }
    t_context = nullptr;
}

void OglManager::Service::Serve(ContextState& state) {
    Base::MutexLock lock(m_mutex);
    for (;;) {
        Leftovers& mine = m_leftovers[state.index];
        while (!(m_exiting || !mine.Empty() || JobReady(state.index) ||
                 (!m_hooks.holdTasks && !m_tasks.empty()))) {
            m_idleContexts.push_back(&state);
            lock.Wait(state.wake);
            std::erase(m_idleContexts, &state);
        }
        // Released textures and dropped imports wake nobody: the context
        // recycles them when it takes its next work, then looks again.
        if (!mine.Empty()) {
            Leftovers taken;
            std::swap(taken, mine);
            lock.Unlock();
            if (state.egl != nullptr)
                Recycle(state, taken);
            lock.Lock();
            continue;
        }
        if (JobReady(state.index)) {
            Base::FifoQueue<Job*>& own = m_contextJobs[state.index];
            Base::FifoQueue<Job*>& jobs = own.empty() ? m_jobs : own;
            Job* job = jobs.front();
            jobs.pop_front();
            lock.Unlock();
            std::exception_ptr failure = RunWork(*job->work);
            lock.Lock();
            Finish(*job, std::move(failure));
            continue;
        }
        if (m_exiting)
            break;
        boost::intrusive_ptr<IOglTask> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        ++m_runningTasks;
        // Decided as the task starts, so failures meet tasks in hand-over order.
        state.failTaskDownloads = m_hooks.failDownloads > 0;
        if (state.failTaskDownloads)
            --m_hooks.failDownloads;
        lock.Unlock();
        RunTask(state, std::move(task));
        // Ending this task and taking the next happen under one lock, so
        // WaitIdle() never sees a gap between two runnable tasks.
        lock.Lock();
        --m_runningTasks;
        ++m_hooks.completedTasks;
        m_idle.notify_all();
    }
    m_contexts[state.index] = nullptr;
    Base::FifoQueue<boost::intrusive_ptr<IOglTask>> left;
    left.swap(m_tasks);
    if (m_liveContexts > 0 && --m_liveContexts == 0)
        m_served.notify_all();
    lock.Unlock();
    const auto ended = std::make_exception_ptr(std::runtime_error(kEnded));
    for (const auto& task : left)
        task->Complete(ended);
    left.clear();
    m_idle.notify_all();
}

void OglManager::Service::Finish(Job& job, std::exception_ptr failure) {
    job.failure = std::move(failure);
    job.done = true;
    job.settled.store(true, std::memory_order_release);
    job.finished.notify_one();
}

std::exception_ptr OglManager::Service::RunWork(const std::function<void()>& work) noexcept {
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    DrainGlErrors();
    return failure;
}

void OglManager::Service::Recycle(ContextState& state, Leftovers& leftovers) noexcept {
    std::vector<std::uint64_t> deleted;
    m_pool.Give(state.index, *state.egl, leftovers.released, deleted);
    for (const std::uint64_t serial : leftovers.dropped) {
        const auto import = state.imports.find(serial);
        if (import == state.imports.end())
            continue;
        glDeleteTextures(1, &import->second.name);
        state.imports.erase(import);
    }
    DrainGlErrors();
    if (deleted.empty())
        return;
    // Every other context may hold an import of a deleted texture.
    try {
        Base::MutexLock lock(m_mutex);
        for (std::size_t index = 0; index < m_leftovers.size(); ++index) {
            if (index != state.index)
                m_leftovers[index].dropped.insert(m_leftovers[index].dropped.end(), deleted.begin(),
                                                  deleted.end());
        }
    } catch (...) {
        // Out of memory: those imports stay until their context ends.
    }
}

void OglManager::Service::EndContext(ContextState& state) noexcept {
    for (const auto& [serial, import] : state.imports)
        glDeleteTextures(1, &import.name);
    state.imports.clear();
    m_pool.Clear(state.index, *state.egl);
    glDeleteFramebuffers(1, &state.readFramebuffer);
    state.scaler.reset();
}

GLuint OglManager::Service::ImportedTexture(ContextState& state, const Frame::Storage& storage,
                                            int plane, std::uint64_t picture,
                                            const std::array<GLint, 4>& swizzle) noexcept {
    CheckContextThread();
    Import* import = nullptr;
    try {
        import = &state.imports[storage.serials[std::size_t(plane)]];
    } catch (...) {
        return 0;
    }
    if (import->name != 0 && import->picture == picture)
        return import->name;
    // The caller's binding stays as it was.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    if (import->name == 0) {
        glGenTextures(1, &import->name);
        glBindTexture(GL_TEXTURE_2D, import->name);
        EglContext::BindImage(static_cast<EGLImageKHR>(storage.images[std::size_t(plane)]));
    } else {
        glBindTexture(GL_TEXTURE_2D, import->name);
    }
    SetTextureDefaults(swizzle);
    import->picture = picture;
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    return import->name;
}

void OglManager::Service::WakeOne() {
    if (m_idleContexts.empty())
        return;  // the busy ones look at the queues before they wait
    ContextState* context = m_idleContexts.back();
    m_idleContexts.pop_back();
    context->wake.notify_one();
}

void OglManager::Service::WakeIfIdle(std::size_t index) {
    ContextState* context = m_contexts[index];
    const auto idle = std::find(m_idleContexts.begin(), m_idleContexts.end(), context);
    if (context == nullptr || idle == m_idleContexts.end())
        return;
    m_idleContexts.erase(idle);
    context->wake.notify_one();
}

void OglManager::Service::WakeAll() {
    for (ContextState* context : m_idleContexts)
        context->wake.notify_one();
    m_idleContexts.clear();
}

bool OglManager::Service::JobReady(std::size_t index) const {
    return !m_contextJobs[index].empty() || !m_jobs.empty();
}

void OglManager::Service::RunTask(ContextState& state,
                                  boost::intrusive_ptr<IOglTask> task) noexcept {
    std::exception_ptr failure;
    if (!m_unavailable.empty()) {
        failure = std::make_exception_ptr(std::runtime_error(m_unavailable));
    } else {
        state.inTask = true;
        try {
            OglContext context;
            task->Run(context, state.shaders);
        } catch (...) {
            failure = std::current_exception();
        }
        state.inTask = false;
        DrainGlErrors();
    }
    task->Complete(std::move(failure));
    // The service's reference goes before the task counts as done, so
    // WaitIdle() also means the service holds no finished task.
    task.reset();
}

void OglManager::Service::DrainGlErrors() noexcept {
    if (!m_unavailable.empty())
        return;
    CheckContextThread();
    while (glGetError() != GL_NO_ERROR)
        m_glErrors.fetch_add(1);
}

void OglManager::Service::QueueTask(const boost::intrusive_ptr<IOglTask>& task) {
    {
        Base::MutexLock lock(m_mutex);
        if (!m_exiting) {
            m_tasks.push_back(task);
            if (m_hooks.recordTasks)
                m_hooks.handed.push_back({task->GetName(), task->GetCapability(), task});
            WakeOne();
            return;
        }
    }
    task->Complete(std::make_exception_ptr(std::runtime_error(kEnded)));
}

void OglManager::Service::RunJob(const std::function<void()>& work,
                                 const std::optional<UploadPlace>& upload) {
    if (t_context != nullptr) {
        work();
        return;
    }
    QueueJobAndWait(std::nullopt, work, upload);
}

bool OglManager::Service::Idle(std::size_t index) const {
    return m_contexts[index] != nullptr && std::find(m_idleContexts.begin(), m_idleContexts.end(),
                                                     m_contexts[index]) != m_idleContexts.end();
}

std::optional<std::size_t> OglManager::Service::PlaceUpload(const UploadPlace& upload) const {
    const auto reusable = [&](std::size_t index) ZOLVANE_REQUIRES(m_mutex) {
        return m_pool.CanReuse(index, upload.shape, m_leftovers[index].released);
    };
    const std::optional<std::size_t> last = upload.preferred &&
                                                    *upload.preferred < m_contexts.size() &&
                                                    m_contexts[*upload.preferred] != nullptr
                                                ? upload.preferred
                                                : std::nullopt;
    if (last && Idle(*last))
        return last;
    for (auto idle = m_idleContexts.rbegin(); idle != m_idleContexts.rend(); ++idle) {
        if (reusable((*idle)->index))
            return (*idle)->index;
    }
    if (last && reusable(*last) && m_idleContexts.empty())
        return last;
    return std::nullopt;
}

void OglManager::Service::RunJobOn(std::size_t context, const std::function<void()>& work) {
    if (context >= m_contextCount)
        throw std::out_of_range("GPU frame service: no context " + std::to_string(context));
    if (t_context != nullptr && t_context->index == context) {
        work();
        return;
    }
    QueueJobAndWait(context, work);
}

void OglManager::Service::RecycleReleased() {
    std::vector<std::size_t> pending;
    {
        Base::MutexLock lock(m_mutex);
        // Every live context, also one whose leftovers look empty: it may
        // have taken them already and still be recycling them.
        for (std::size_t index = 0; index < m_contexts.size(); ++index) {
            if (m_contexts[index] != nullptr)
                pending.push_back(index);
        }
    }
    // A job on a context runs after it recycled its leftovers.
    for (const std::size_t index : pending)
        RunJobOn(index, [] {});
}

void OglManager::Service::QueueJobAndWait(std::optional<std::size_t> context,
                                          const std::function<void()>& work,
                                          const std::optional<UploadPlace>& upload) {
    Job job{&work};
    Base::MutexLock lock(m_mutex);
    if (m_exiting)
        throw std::runtime_error(kEnded);
    if (!context && upload)
        context = PlaceUpload(*upload);
    bool startsNow = false;  // an idle context takes it at once
    if (context) {
        ContextState* state = m_contexts[*context];
        if (state == nullptr)
            throw std::out_of_range("GPU frame service: no context " + std::to_string(*context));
        m_contextJobs[*context].push_back(&job);
        startsNow = std::erase(m_idleContexts, state) > 0;
        state->wake.notify_one();
    } else {
        m_jobs.push_back(&job);
        startsNow = !m_idleContexts.empty();
        WakeOne();
    }
    // Waking a sleeping caller costs as much as a small upload: the caller of
    // a job that starts at once first stays awake (yielding) for as long as
    // most jobs take; behind busy contexts it would only take CPU from them.
    lock.Unlock();
    const auto awakeUntil = std::chrono::steady_clock::now() + kAwakeWait;
    while (startsNow && !job.settled.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < awakeUntil)
        std::this_thread::yield();
    lock.Lock();
    lock.Await(job.finished, [&]() ZOLVANE_REQUIRES(m_mutex) { return job.done; });
    if (job.failure)
        std::rethrow_exception(job.failure);
}

void OglManager::Service::ReleaseTextures(std::size_t context,
                                          std::span<const GLuint> names) noexcept {
    if (names.empty())
        return;
    m_pool.Released(names.size());
    try {
        if (t_context != nullptr && t_context->index == context && t_context->egl != nullptr) {
            Leftovers now;
            now.released.assign(names.begin(), names.end());
            Recycle(*t_context, now);
            return;
        }
        Base::MutexLock lock(m_mutex);
        if (m_exiting)
            return;  // the contexts end and take their textures with them
        auto& released = m_leftovers[context].released;
        released.insert(released.end(), names.begin(), names.end());
        if (released.size() >= kReleasesBeforeWake)
            WakeIfIdle(context);
    } catch (...) {
        // Out of memory: the textures stay until their context ends.
    }
}

Core::Utils::TaskFuture GpuTask::GetFuture() const {
    return Core::Utils::TaskFuture(boost::intrusive_ptr<const Core::Utils::TaskCompletion>(this));
}

// The manager and its service live for the whole process: threads of a host
// may upload, download and release pictures until it ends. An exit handler
// stops and joins the contexts; nothing they or late callers touch is freed.
OglManager& OglManager::GetInstance() {
    static OglManager* const instance = new OglManager();
    return *instance;
}

OglManager::OglManager() {
    g_service.store(new Service(), std::memory_order_release);
    // After the service's first transfer (Loop), so before the driver's handlers.
    std::atexit([] { g_service.load(std::memory_order_acquire)->Stop(); });
}

std::size_t OglManager::ContextCount() const noexcept {
    const Service* service = Service::Current();
    return service != nullptr && !service->Ended() ? service->ContextCount() : 0;
}

int OglManager::MaxTextureSize() const noexcept {
    const Service* service = Service::Current();
    return service != nullptr && !service->Ended() ? service->MaxTextureSize() : 0;
}

void OglManager::DoBackgroundTask(const boost::intrusive_ptr<IOglTask>& task) {
    if (!task)
        throw std::invalid_argument("OglManager::DoBackgroundTask: no task");
    try {
        Service::Started().QueueTask(task);
    } catch (...) {
        // Not queued (out of memory): the future completes with the reason.
        task->Complete(std::current_exception());
    }
}

}  // namespace Zolvane::Ogl
