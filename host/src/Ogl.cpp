#include "Zolvane/Ogl/Ogl.h"

#include <stdexcept>

#include "FrameScaler.h"

namespace Zolvane::Ogl {

Core::Utils::TaskFuture GpuTask::GetFuture() const {
    return Core::Utils::TaskFuture(boost::intrusive_ptr<const Core::Utils::TaskCompletion>(this));
}

boost::intrusive_ptr<Frame> Frame::Upload(const Proc::DataVideoFF& source) {
    boost::intrusive_ptr<Proc::IDataVideo> texels = Proc::DataVideoFF::Create(
        source.GetColorSpace(), source.GetPixFmt(), source.GetFrameInfo());
    Proc::FrameScaler().Convert(source, static_cast<Proc::DataVideoFF&>(*texels));
    return new Frame(std::move(texels));
}

Frame::Frame(boost::intrusive_ptr<Proc::IDataVideo> texels)
    : m_info(static_cast<const Proc::DataVideoFF&>(*texels).GetFrameInfo()),
      m_pixFmt(texels->GetPixFmt()),
      m_texels(std::move(texels)) {}

void Frame::Download(const boost::intrusive_ptr<Proc::IDataVideo>& target,
                     const ShaderStorage& /*shaders*/) const {
    auto* frame = dynamic_cast<Proc::DataVideoFF*>(target.get());
    if (frame == nullptr) {
        throw std::invalid_argument("Frame::Download: the target is not a system-memory frame");
    }
    if (!(frame->GetFrameInfo() == m_info)) {
        throw std::invalid_argument("Frame::Download: the target has another geometry");
    }
    OglManager::GetInstance().BeforeDownload();
    // Downloads run on the context thread only: one scaler serves them all.
    thread_local Proc::FrameScaler scaler;
    scaler.Convert(static_cast<const Proc::DataVideoFF&>(*m_texels), *frame);
}

boost::intrusive_ptr<DataVideoOGL> DataVideoOGL::Create(boost::intrusive_ptr<Frame> frame,
                                                        const Proc::ColorSpace& colorSpace) {
    if (!frame)
        throw std::invalid_argument("DataVideoOGL::Create: no picture");
    return new DataVideoOGL(std::move(frame), colorSpace);
}

DataVideoOGL::DataVideoOGL(boost::intrusive_ptr<Frame> frame, const Proc::ColorSpace& colorSpace)
    // Copied, not moved: the order in which the arguments are evaluated is unspecified.
    : DataVideoGPU_T(colorSpace, frame->GetPixFmt(), frame->Info(), SharedDataVideoOGL{frame}) {}

void DataVideoOGL::Execute(bool wait) noexcept {
    m_lastExecuteWaited.store(wait);
    m_executeCount.fetch_add(1);
}

const std::vector<Proc::PixFmt>& GetSupportedPixFmt() {
    // Every named format the conversion can write; argb among them.
    static const std::vector<Proc::PixFmt> formats = [] {
        std::vector<Proc::PixFmt> list;
        for (Proc::PixFmt format : Proc::NamedPixFmts()) {
            if (Proc::FrameScaler::CanWrite(format))
                list.push_back(format);
        }
        return list;
    }();
    return formats;
}

OglManager& OglManager::GetInstance() {
    static OglManager instance;
    return instance;
}

OglManager::OglManager() {
    std::lock_guard lock(m_mutex);
    m_thread = std::thread([this] { ContextLoop(); });
    m_shaders.m_contextThread = m_thread.get_id();
}

OglManager::~OglManager() {
    {
        std::lock_guard lock(m_mutex);
        m_exiting = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void OglManager::DoBackgroundTask(const boost::intrusive_ptr<IOglTask>& task) {
    if (!task)
        throw std::invalid_argument("OglManager::DoBackgroundTask: no task");
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_exiting) {
            m_tasks.push_back(task);
            queued = true;
        }
    }
    if (queued) {
        m_wake.notify_one();
        return;
    }
    task->Complete(std::make_exception_ptr(std::runtime_error("GPU frame service has ended")));
}

void OglManager::HoldTasks() {
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    m_idle.notify_all();
}

void OglManager::ReleaseTasks() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_wake.notify_all();
}

void OglManager::WaitIdle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_running && (m_tasks.empty() || m_held); });
}

void OglManager::FailNextDownloads(std::uint32_t count) {
    std::lock_guard lock(m_mutex);
    m_failDownloads = count;
}

void OglManager::SetDownloadCost(std::chrono::nanoseconds cost) {
    m_downloadCostNs.store(cost.count(), std::memory_order_relaxed);
}

std::uint64_t OglManager::CompletedTasks() const {
    std::lock_guard lock(m_mutex);
    return m_completed;
}

void OglManager::BeforeDownload() {
    // A busy spin stands for GPU work: the context thread stays occupied.
    const std::chrono::nanoseconds cost{m_downloadCostNs.load(std::memory_order_relaxed)};
    if (cost.count() > 0) {
        const auto end = std::chrono::steady_clock::now() + cost;
        while (std::chrono::steady_clock::now() < end) {
        }
    }
    bool fail = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_failDownloads > 0) {
            --m_failDownloads;
            fail = true;
        }
    }
    if (fail)
        throw std::runtime_error("download failed");
}

void OglManager::ContextLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_exiting || (!m_held && !m_tasks.empty()); });
        if (m_exiting)
            break;
        boost::intrusive_ptr<IOglTask> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_running = true;
        lock.unlock();

        std::exception_ptr failure;
        try {
            task->Run(m_context, m_shaders);
        } catch (...) {
            failure = std::current_exception();
        }
        ++m_context.m_tasksRun;
        task->Complete(std::move(failure));
        // The service's reference goes before the task counts as done, so
        // WaitIdle() also means the service holds no finished task.
        task.reset();

        // Ending this task and taking the next happen under one lock, so
        // WaitIdle() never sees a gap between two runnable tasks.
        lock.lock();
        m_running = false;
        ++m_completed;
        m_idle.notify_all();
    }
    Core::FifoQueue<boost::intrusive_ptr<IOglTask>> left;
    left.swap(m_tasks);
    lock.unlock();
    const auto ended = std::make_exception_ptr(std::runtime_error("GPU frame service has ended"));
    for (const auto& task : left)
        task->Complete(ended);
    left.clear();
    m_idle.notify_all();
}

}  // namespace Zolvane::Ogl
