// The GPU frame service's context threads, their queues, and OglManager
// (OglService.h).
#include "Ogl/OglService.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Ogl/OglEgl.h"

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
        return std::min<std::size_t>(*count, 64);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&cpus));
}

std::size_t SpareBytesSetting() {
    if (const auto mebibytes = Setting("ZOLVANE_GPU_TEXTURE_POOL_MIB"))
        return std::min<std::size_t>(*mebibytes, std::size_t{1} << 20) << 20;
    return TexturePool::kDefaultSpareBytes;
}

const char* const kEnded = "GPU frame service has ended";

// How long the caller of a job stays awake before it sleeps: a 1080p upload
// of four bytes per pixel takes about this long on the software rasteriser.
constexpr std::chrono::microseconds kAwakeWait{300};

}  // namespace

OglManager::Service::Service() : m_pool(SpareBytesSetting()) {
    const std::size_t wanted = ContextCountSetting();
    Base::MutexLock lock(m_mutex);
    m_contextJobs.resize(wanted);
    m_contexts.resize(wanted, nullptr);
    // The first context makes the share group; the others join it.
    m_threads.emplace_back([this] { Loop(0, EGL_NO_CONTEXT); });
    while (m_startedContexts < 1)
        lock.Wait(m_started);
    if (m_unavailable.empty()) {
        for (std::size_t index = 1; index < wanted; ++index)
            m_threads.emplace_back([this, index] { Loop(index, m_shareContext); });
        while (m_startedContexts < wanted)
            lock.Wait(m_started);
    }
    m_contextCount = std::max<std::size_t>(1, m_liveContexts);
}

OglManager::Service::~Service() {
    {
        Base::MutexLock lock(m_mutex);
        m_exiting = true;
        WakeAll();
    }
    for (std::thread& thread : m_threads)
        thread.join();
}

OglManager::Service* OglManager::Service::Current() noexcept {
    return g_service.load();
}

OglManager::Service& OglManager::Service::Started() {
    OglManager::GetInstance();
    Service* service = g_service.load();
    if (service == nullptr)
        throw std::runtime_error(kEnded);
    return *service;
}

ContextState* OglManager::Service::CurrentContext() noexcept {
    return t_context;
}

void OglManager::Service::Loop(std::size_t index, EGLContext share) {
    ContextState state;
    state.index = index;
    state.shaders = OglManager::MakeShaders(std::this_thread::get_id());
    std::optional<EglContext> egl;
    std::string unavailable;
    try {
        egl.emplace(share);
        if (index == 0)
            glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_maxTextureSize);
        glGenFramebuffers(1, &state.readFramebuffer);
        state.scaler.emplace();
    } catch (const std::exception& error) {
        unavailable = error.what();
        state.scaler.reset();
        egl.reset();
    }
    {
        Base::MutexLock lock(m_mutex);
        if (index == 0) {
            m_unavailable = std::move(unavailable);
            if (egl)
                m_shareContext = egl->Handle();
        }
        ++m_startedContexts;
        if (egl)
            ++m_liveContexts;
        if (egl || index == 0)
            m_contexts[index] = &state;
    }
    m_started.notify_all();
    // A context that could not join the group leaves the work to the others;
    // without the first there is none, and its thread fails every task.
    if (!egl && index != 0)
        return;
    if (egl)
        t_context = &state;
    const bool last = Serve(state) && egl;
    t_context = nullptr;
    state.scaler.reset();
    if (egl) {
        glDeleteFramebuffers(1, &state.readFramebuffer);
        // The share group ends with its last context and takes every texture
        // with it; the kept ones go first.
        if (last)
            m_pool.Clear();
        egl.reset();
    }
}

bool OglManager::Service::Serve(ContextState& state) {
    Base::MutexLock lock(m_mutex);
    for (;;) {
        while (!(m_exiting || JobReady(state.index) || (!m_hooks.holdTasks && !m_tasks.empty()))) {
            m_idleContexts.push_back(&state);
            lock.Wait(state.wake);
            std::erase(m_idleContexts, &state);
        }
        // Released textures wake nobody: whoever takes the next work recycles
        // them first, then looks at the work again.
        if (!m_releasedTextures.empty()) {
            std::vector<GLuint> names;
            names.swap(m_releasedTextures);
            ++m_recycling;
            lock.Unlock();
            RecycleTextures(names);
            CheckGlError();
            lock.Lock();
            if (--m_recycling == 0 && JobAwaitsRecycling())
                WakeAll();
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
            job->failure = std::move(failure);
            job->done = true;
            job->settled.store(true, std::memory_order_release);
            job->finished.notify_one();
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
    const bool last = m_liveContexts <= 1;
    if (m_liveContexts > 0)
        --m_liveContexts;
    lock.Unlock();
    const auto ended = std::make_exception_ptr(std::runtime_error(kEnded));
    for (const auto& task : left)
        task->Complete(ended);
    left.clear();
    m_idle.notify_all();
    return last;
}

std::exception_ptr OglManager::Service::RunWork(const std::function<void()>& work) noexcept {
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    CheckGlError();
    return failure;
}

void OglManager::Service::WakeOne() {
    if (m_idleContexts.empty())
        return;  // the busy ones look at the queues before they wait
    ContextState* context = m_idleContexts.back();
    m_idleContexts.pop_back();
    context->wake.notify_one();
}

void OglManager::Service::WakeAll() {
    for (ContextState* context : m_idleContexts)
        context->wake.notify_one();
    m_idleContexts.clear();
}

bool OglManager::Service::JobReady(std::size_t index) const {
    return FrontJobReady(m_contextJobs[index]) || FrontJobReady(m_jobs);
}

bool OglManager::Service::FrontJobReady(const Base::FifoQueue<Job*>& jobs) const {
    return !jobs.empty() && (!(*jobs.begin())->afterReleases || m_recycling == 0);
}

bool OglManager::Service::JobAwaitsRecycling() const {
    if (!m_jobs.empty() && (*m_jobs.begin())->afterReleases)
        return true;
    return std::any_of(m_contextJobs.begin(), m_contextJobs.end(), [](const auto& jobs) {
        return !jobs.empty() && (*jobs.begin())->afterReleases;
    });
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
        CheckGlError();
    }
    task->Complete(std::move(failure));
    // The service's reference goes before the task counts as done, so
    // WaitIdle() also means the service holds no finished task.
    task.reset();
}

void OglManager::Service::CheckGlError() noexcept {
    if (!m_unavailable.empty())
        return;
    AssertContextThread();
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

void OglManager::Service::RunJob(const std::function<void()>& work, bool afterReleases) {
    if (t_context != nullptr) {
        work();
        return;
    }
    QueueJobAndWait(std::nullopt, work, afterReleases);
}

void OglManager::Service::RunJobOn(std::size_t context, const std::function<void()>& work) {
    if (context >= m_contextCount)
        throw std::out_of_range("GPU frame service: no context " + std::to_string(context));
    if (t_context != nullptr && t_context->index == context) {
        work();
        return;
    }
    QueueJobAndWait(context, work, true);
}

void OglManager::Service::QueueJobAndWait(std::optional<std::size_t> context,
                                          const std::function<void()>& work, bool afterReleases) {
    Job job{&work, afterReleases};
    Base::MutexLock lock(m_mutex);
    if (m_exiting)
        throw std::runtime_error(kEnded);
    if (context) {
        ContextState* state = m_contexts[*context];
        if (state == nullptr)
            throw std::out_of_range("GPU frame service: no context " + std::to_string(*context));
        m_contextJobs[*context].push_back(&job);
        std::erase(m_idleContexts, state);
        state->wake.notify_one();
    } else {
        m_jobs.push_back(&job);
        WakeOne();
    }
    // Waking a sleeping caller costs as much as a small upload: the caller
    // first stays awake (yielding) for as long as most jobs take.
    lock.Unlock();
    const auto awakeUntil = std::chrono::steady_clock::now() + kAwakeWait;
    while (!job.settled.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < awakeUntil)
        std::this_thread::yield();
    lock.Lock();
    while (!job.done)
        lock.Wait(job.finished);
    if (job.failure)
        std::rethrow_exception(job.failure);
}

void OglManager::Service::ReleaseTextures(std::span<const GLuint> names) noexcept {
    if (names.empty())
        return;
    if (t_context != nullptr) {
        RecycleTextures(names);
        return;
    }
    try {
        Base::MutexLock lock(m_mutex);
        if (m_exiting)
            return;  // the share group ends and takes its textures with it
        m_releasedTextures.insert(m_releasedTextures.end(), names.begin(), names.end());
    } catch (...) {
        // Out of memory: the textures stay until the share group ends.
    }
}

void OglManager::Service::RecycleTextures(std::span<const GLuint> names) noexcept {
    m_pool.Give(names);
}

Core::Utils::TaskFuture GpuTask::GetFuture() const {
    return Core::Utils::TaskFuture(boost::intrusive_ptr<const Core::Utils::TaskCompletion>(this));
}

OglManager& OglManager::GetInstance() {
    static OglManager instance;
    return instance;
}

// g_service owns the service: published once it has started, withdrawn
// before it stops.
OglManager::OglManager() {
    g_service.store(new Service());
}

OglManager::~OglManager() {
    delete g_service.exchange(nullptr);
}

std::size_t OglManager::ContextCount() const noexcept {
    const Service* service = Service::Current();
    return service != nullptr ? service->ContextCount() : 0;
}

int OglManager::MaxTextureSize() const noexcept {
    const Service* service = Service::Current();
    return service != nullptr ? service->MaxTextureSize() : 0;
}

void OglManager::DoBackgroundTask(const boost::intrusive_ptr<IOglTask>& task) {
    if (!task)
        throw std::invalid_argument("OglManager::DoBackgroundTask: no task");
    Service::Started().QueueTask(task);
}

}  // namespace Zolvane::Ogl
