// The GPU frame service's context thread, its queues, and OglManager
// (OglService.h).
#include "OglService.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "OglEgl.h"

namespace Zolvane::Ogl {
namespace {

// Non-null from the end of the constructor until the context thread has been joined, so code that
// runs on that thread during shutdown still finds the service.
std::atomic<OglManager::Service*> g_service{nullptr};

}  // namespace

OglManager::Service* OglManager::Service::Current() noexcept {
    return g_service.load();
}

OglManager::Service::Service() {
    // Held while the thread starts: Loop cannot get past its own lock until the wait below
    // releases this one, so m_threadId and m_shaders are set before any job or task runs.
    Core::MutexLock lock(m_mutex);
    m_thread = std::thread([this] { Loop(); });
    m_threadId = m_thread.get_id();
    m_shaders = OglManager::MakeShaders(m_threadId);
    while (!m_ready)
        lock.Wait(m_wake);
    g_service.store(this);
}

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
    std::optional<EglContext> egl;
    std::string unavailable;
    try {
        egl.emplace();
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &m_maxTextureSize);
        glGenFramebuffers(1, &m_readFramebuffer);
        m_scaler.emplace();
    } catch (const std::exception& error) {
        // A failed setup does not end the thread: the loop runs on with the reason in
        // m_unavailable, and each task it takes completes with that as its error.
        unavailable = error.what();
    }
    Core::MutexLock lock(m_mutex);
    m_unavailable = std::move(unavailable);
    m_ready = true;
    m_wake.notify_all();
    for (;;) {
        // Each turn does one kind of work and then looks again from the top: textures to retire,
        // jobs, a flush, exit, tasks. A job therefore runs before tasks queued earlier, and
        // holdTasks stops tasks alone.
        while (!(m_exiting || !m_doomed.empty() || !m_jobs.empty() || m_flush ||
                 (!m_hooks.holdTasks && !m_tasks.empty())))
            lock.Wait(m_wake);
        if (!m_doomed.empty()) {
            std::vector<GLuint> doomed;
            // Emptied under the lock, so other threads can add names while this batch is retired
            // without it.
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
            // The job lives on the stack of the waiting RunJob. done is set under the lock and
            // nothing here touches the job afterwards, since that caller may return as soon as the
            // lock is free.
            job->failure = std::move(failure);
            job->done = true;
            m_jobDone.notify_all();
            continue;
        }
        if (m_flush) {
            // Cleared before the flush, so a request arriving during it causes another; requests
            // that pile up before it share one.
            m_flush = false;
            lock.Unlock();
            if (egl)
                glFlush();
            lock.Lock();
            continue;
        }
        // Checked after the others, so textures and jobs queued before the exit are still handled,
        // while queued tasks are failed below.
        if (m_exiting)
            break;
        boost::intrusive_ptr<IOglTask> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        lock.Unlock();

        std::exception_ptr failure;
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
        // Called without the lock, so a completion that hands over a further task does not block
        // on m_mutex.
        task->Complete(std::move(failure));
        // The service's reference goes before the task counts as done, so
        // WaitIdle() also means the service holds no finished task.
        task.reset();

        // Ending this task and taking the next happen under one lock, so
        // WaitIdle() never sees a gap between two runnable tasks.
        lock.Lock();
        m_running = false;
        ++m_hooks.completedTasks;
        m_idle.notify_all();
    }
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
    // GL objects can be deleted only while their context is current, so this comes before
    // egl.reset().
    if (egl) {
        m_pool.Clear();
        glDeleteFramebuffers(1, &m_readFramebuffer);
    }
    egl.reset();
    m_pool.Forget();
}

void OglManager::Service::CheckGlError() noexcept {
    if (!m_unavailable.empty())
        return;
    // GL may hold several error flags, and each call returns and clears one, so a single call
    // could leave some for the next task.
    while (glGetError() != GL_NO_ERROR)
        m_glErrors.fetch_add(1);
}

void OglManager::Service::Hand(const boost::intrusive_ptr<IOglTask>& task) {
    // Decided under the lock but acted on outside it: a refused task is completed at once, on the
    // caller's thread.
    bool queued = false;
    {
        Core::MutexLock lock(m_mutex);
        if (!m_exiting) {
            m_tasks.push_back(task);
            if (m_hooks.recordTasks)
                m_hooks.handed.push_back({task->GetName(), task->GetCapability()});
            queued = true;
        }
    }
    if (queued) {
        m_wake.notify_one();
        return;
    }
    task->Complete(std::make_exception_ptr(std::runtime_error("GPU frame service has ended")));
}

void OglManager::Service::RunJob(const std::function<void()>& work) {
    // The context thread would wait for itself if it queued the job, so it runs the work directly
    // and exceptions pass straight through.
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

void OglManager::Service::Retire(std::span<const GLuint> names) noexcept {
    m_pool.Give(names);
}

Core::Utils::TaskFuture GpuTask::GetFuture() const {
    return Core::Utils::TaskFuture(boost::intrusive_ptr<const Core::Utils::TaskCompletion>(this));
}

OglManager& OglManager::GetInstance() {
    static OglManager instance;
    return instance;
}

OglManager::OglManager() : m_service(std::make_unique<Service>()) {}

OglManager::~OglManager() = default;

void OglManager::DoBackgroundTask(const boost::intrusive_ptr<IOglTask>& task) {
    if (!task)
        throw std::invalid_argument("OglManager::DoBackgroundTask: no task");
    m_service->Hand(task);
}

}  // namespace Zolvane::Ogl
