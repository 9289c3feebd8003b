// The GPU frame service: GPU pictures (Frame), GPU frames (DataVideoOGL) and
// one process-wide background context (OglManager) that runs GPU tasks.
//
// OglManager starts its context thread on first use and joins it at process
// exit. DoBackgroundTask() queues a task and returns at once; the context runs
// tasks one at a time in the order they were handed over, keeps each alive
// until its Run() has returned, and completes the task's future afterwards:
// with success, or with whatever Run() raised (the service itself never ends
// on a task's failure). Tasks still queued at exit, or handed over after it,
// complete with std::runtime_error without running. A null task raises
// std::invalid_argument.
//
// Test hooks: HoldTasks()/ReleaseTasks() form a gate that keeps queued tasks
// from starting; FailNextDownloads(n) makes the next n Frame::Download calls
// raise std::runtime_error("download failed"); SetDownloadCost() busy-spins
// that long inside every download. WaitIdle() blocks until no task runs and
// none may start (nothing is queued, or the gate holds the queue); by then the
// service has dropped every task it finished.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Core/FifoQueue.h"
#include "Zolvane/Core/TaskFuture.h"
#include "Zolvane/Proc/Data.h"
#include "Zolvane/RefCount.h"

namespace Zolvane::Ogl {

enum class OglCapability : std::uint32_t { None = 0, Transfer = 1, Compute = 2, Render = 4 };

// Compiled GPU programs of the service's context. The stand-in keeps no
// programs; it only tells tasks which context they run in.
class ShaderStorage {
  public:
    std::thread::id ContextThread() const noexcept { return m_contextThread; }

  private:
    friend class OglManager;
    std::thread::id m_contextThread;
};

// The service's context as a running task sees it.
class OglContext {
  public:
    std::uint64_t TasksRun() const noexcept { return m_tasksRun; }

  private:
    friend class OglManager;
    std::uint64_t m_tasksRun = 0;
};

class GpuTask : public Core::Utils::TaskCompletion {
  public:
    // Ready once Run() has finished (or the task was dropped at exit).
    Core::Utils::TaskFuture GetFuture() const;
    OglCapability GetCapability() const noexcept { return m_capability; }
    const std::string& GetName() const noexcept { return m_name; }

  protected:
    GpuTask(OglCapability capability, std::string&& name)
        : m_capability(capability), m_name(std::move(name)) {}

  private:
    OglCapability m_capability;
    std::string m_name;
};

class IOglTask : public GpuTask {
  public:
    ZOLVANE_REFCOUNT_IMPL()
    // The task's work; runs on the service's context thread.
    virtual void Run(OglContext& context, const ShaderStorage& shaders) = 0;

  protected:
    IOglTask(OglCapability capability, std::string&& name) : GpuTask(capability, std::move(name)) {}

  private:
    RefCountImpl m_refCount;
};

// A GPU picture. The stand-in keeps its texels as a system-memory frame in
// the picture's own pixel format.
class Frame : public virtual IRefCountable {
  public:
    // A new picture holding a copy of source (format, geometry and pixels).
    // Callable from any thread.
    static boost::intrusive_ptr<Frame> Upload(const Proc::DataVideoFF& source);

    const Proc::FrameInfo& Info() const noexcept { return m_info; }
    Proc::PixFmt GetPixFmt() const noexcept { return m_pixFmt; }

    // Fills target, a system-memory frame (Proc::DataVideoFF) of the same
    // geometry, with the picture in the target's pixel format. Raises
    // std::invalid_argument for another target or a format the conversion
    // cannot write.
    void Download(const boost::intrusive_ptr<Proc::IDataVideo>& target,
                  const ShaderStorage& shaders) const;

    ZOLVANE_REFCOUNT_IMPL()

  private:
    explicit Frame(boost::intrusive_ptr<Proc::IDataVideo> texels);

    RefCountImpl m_refCount;
    Proc::FrameInfo m_info;
    Proc::PixFmt m_pixFmt;
    boost::intrusive_ptr<Proc::IDataVideo> m_texels;  // a Proc::DataVideoFF, never written
};

struct SharedDataVideoOGL {
    boost::intrusive_ptr<Frame> frame;
};

template <class SharedData>
class DataVideoGPU_T : public Proc::DataVideoCommon {
  public:
    Proc::FrameAllocType GetFrameAllocType() const noexcept override {
        return Proc::FrameAllocType::OGL;
    }
    using Proc::DataVideoCommon::GetFrameInfo;

  protected:
    DataVideoGPU_T(const Proc::ColorSpace& colorSpace, Proc::PixFmt pixFmt,
                   const Proc::FrameInfo& info, SharedData shared)
        : DataVideoCommon(colorSpace, pixFmt, info), m_shared(std::move(shared)) {}

    SharedData m_shared;
};

// A GPU frame. Execute(wait) flushes the GPU work pending on the frame; the
// stand-in has none and only records the calls.
class DataVideoOGL final : public DataVideoGPU_T<SharedDataVideoOGL> {
  public:
    static boost::intrusive_ptr<DataVideoOGL> Create(boost::intrusive_ptr<Frame> frame,
                                                     const Proc::ColorSpace& colorSpace);

    void Execute(bool wait) noexcept;
    std::uint64_t ExecuteCount() const noexcept { return m_executeCount.load(); }
    bool LastExecuteWaited() const noexcept { return m_lastExecuteWaited.load(); }
    const boost::intrusive_ptr<Frame>& FrameData() const noexcept { return m_shared.frame; }

    ZOLVANE_REFCOUNT_IMPL()

  private:
    DataVideoOGL(boost::intrusive_ptr<Frame> frame, const Proc::ColorSpace& colorSpace);

    std::atomic<std::uint64_t> m_executeCount{0};
    std::atomic<bool> m_lastExecuteWaited{false};
};

// The formats a download can write, in increasing order. Contains 25 (argb),
// which callers must skip.
const std::vector<Proc::PixFmt>& GetSupportedPixFmt();

class OglManager {
  public:
    static OglManager& GetInstance();

    void DoBackgroundTask(const boost::intrusive_ptr<IOglTask>& task);

    void HoldTasks();
    void ReleaseTasks();
    void WaitIdle();
    void FailNextDownloads(std::uint32_t count);
    void SetDownloadCost(std::chrono::nanoseconds cost);
    std::uint64_t CompletedTasks() const;

    // Used by Frame::Download: consumes one pending failure, spins the cost.
    void BeforeDownload();

    OglManager(const OglManager&) = delete;
    OglManager& operator=(const OglManager&) = delete;

  private:
    OglManager();
    ~OglManager();
    void ContextLoop();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    Core::FifoQueue<boost::intrusive_ptr<IOglTask>> m_tasks;  // guarded by m_mutex
    bool m_held = false;                                      // guarded by m_mutex
    bool m_running = false;             // guarded by m_mutex; a task is in Run()
    bool m_exiting = false;             // guarded by m_mutex
    std::uint64_t m_completed = 0;      // guarded by m_mutex
    std::uint32_t m_failDownloads = 0;  // guarded by m_mutex
    std::atomic<std::int64_t> m_downloadCostNs{0};
    OglContext m_context;  // context thread only
    ShaderStorage
        m_shaders;         // written under m_mutex by the constructor, read by the context thread
    std::thread m_thread;  // joined by the destructor at process exit
};

}  // namespace Zolvane::Ogl
