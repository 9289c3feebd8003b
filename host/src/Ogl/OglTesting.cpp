// The GPU frame service's test hooks (Zolvane/Ogl/OglTesting.h) and the
// service's side of them; their state is the service's HookState member.
#include "Zolvane/Ogl/OglTesting.h"

#include <chrono>
#include <stdexcept>
#include <unordered_map>

#include "Ogl/OglService.h"
#include "Ogl/OglTransfers.h"

namespace Zolvane::Ogl {

// Runs on a context thread only, as it dereferences CurrentContext() unchecked. A task's downloads
// fail by the flag its context carries, while downloads outside a task use up the counter. With
// failDownloads at 2, the next two such downloads throw and the third goes through.
void OglManager::Service::BeforeDownload() {
    const ContextState* context = CurrentContext();
    std::chrono::nanoseconds cost{0};
    bool fail = context->inTask && context->failTaskDownloads;
    {
        // The mutex covers just the copying of the hook state, so the spin and the throw below
        // happen without it and other threads can still queue work.
        Base::MutexLock lock(m_mutex);
        cost = m_hooks.downloadCost;
        if (!context->inTask && m_hooks.failDownloads > 0) {
            --m_hooks.failDownloads;
            fail = true;
        }
    }
    // A busy spin stands for GPU work: the context thread stays occupied.
    if (cost.count() > 0) {
        const auto end = std::chrono::steady_clock::now() + cost;
        while (std::chrono::steady_clock::now() < end) {
        }
    }
    // Thrown after the spin, so a download made to fail still takes the full set cost.
    if (fail)
        throw std::runtime_error("download failed");
}

// Closes or opens the gate for queued tasks. It returns at once and does not wait for tasks
// already in Run().
void OglManager::Service::Hold(bool held) {
    {
        Base::MutexLock lock(m_mutex);
        m_hooks.holdTasks = held;
        WakeAll();
    }
    // holdTasks is part of WaitIdle()'s condition, so closing the gate can end a wait although no
    // task has finished.
    m_idle.notify_all();
}

// Tasks behind a closed gate count as idle: with three queued, none running and the gate held,
// this returns, while with the gate open it waits for all three. Jobs are not looked at.
void OglManager::Service::WaitIdle() {
    Base::MutexLock lock(m_mutex);
    lock.Await(m_idle, [&]() ZOLVANE_REQUIRES(m_mutex) {
        return m_runningTasks == 0 && (m_tasks.empty() || m_hooks.holdTasks);
    });
}

std::uint64_t OglManager::Service::Completed() const {
    Base::MutexLock lock(m_mutex);
    return m_hooks.completedTasks;
}

void OglManager::Service::FailNextDownloads(std::uint32_t count) {
    Base::MutexLock lock(m_mutex);
    m_hooks.failDownloads = count;
}

void OglManager::Service::SetDownloadCost(std::chrono::nanoseconds cost) {
    Base::MutexLock lock(m_mutex);
    m_hooks.downloadCost = cost;
}

// Switching on keeps what is already recorded; switching off discards it.
void OglManager::Service::RecordTasks(bool on) {
    // Declared before the lock so that it is destroyed after it, when the mutex is free again.
    std::vector<Testing::HandedTask> dropped;  // released without the mutex: they may hold pictures
    Base::MutexLock lock(m_mutex);
    m_hooks.recordTasks = on;
    if (!on)
        dropped.swap(m_hooks.handed);
    lock.Unlock();
}

// Hands over the record and leaves it empty, so a second call returns just the tasks recorded in
// between. Recording itself stays on or off as it was.
std::vector<Testing::HandedTask> OglManager::Service::TakeHandedTasks() {
    Base::MutexLock lock(m_mutex);
    std::vector<Testing::HandedTask> handed;
    handed.swap(m_hooks.handed);
    return handed;
}

namespace Testing {
namespace {

struct ExecuteRecord {
    std::uint64_t count = 0;
    bool lastWaited = false;
};

// Execute() calls of live frames; never freed, as frames may end at exit.
struct ExecuteLog {
    Base::Mutex mutex;
    std::unordered_map<const DataVideoOGL*, ExecuteRecord> frames ZOLVANE_GUARDED_BY(mutex);
};

ExecuteLog& Executes() {
    static ExecuteLog* const log = new ExecuteLog;
    return *log;
}

// Returns a copy, since the entry may change or go once the mutex is released. The lookup uses
// find() so that asking about a frame adds no entry; an unrecorded frame gives a count of 0 and
// false.
ExecuteRecord ExecutesOf(const DataVideoOGL& frame) {
    ExecuteLog& log = Executes();
    Base::MutexLock lock(log.mutex);
    const auto found = log.frames.find(&frame);
    return found != log.frames.end() ? found->second : ExecuteRecord{};
}

}  // namespace

void NoteExecute(const DataVideoOGL* frame, bool wait) noexcept {
    ExecuteLog& log = Executes();
    Base::MutexLock lock(log.mutex);
    try {
        // The first call for a frame creates its entry at zero, so the increment below makes it 1.
        ExecuteRecord& record = log.frames[frame];
        ++record.count;
        record.lastWaited = wait;
    } catch (...) {
        // Out of memory: the call goes unrecorded.
    }
}

// The log is keyed by address. Without this, a later frame at the same address would start with
// the old one's count. Erasing a frame that was never noted does nothing.
void ForgetExecutes(const DataVideoOGL* frame) noexcept {
    ExecuteLog& log = Executes();
    Base::MutexLock lock(log.mutex);
    log.frames.erase(frame);
}

std::uint64_t ServiceHooks::ExecuteCount(const DataVideoOGL& frame) {
    return ExecutesOf(frame).count;
}

bool ServiceHooks::LastExecuteWaited(const DataVideoOGL& frame) {
    return ExecutesOf(frame).lastWaited;
}

// Goes through Started(), so even a hook that merely reads a counter starts the service if nothing
// has yet.
OglManager::Service& ServiceHooks::TheService() {
    return OglManager::Service::Started();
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
void ServiceHooks::RunOnContext(
    const std::function<void(OglContext&, const ShaderStorage&)>& work) {
    OglManager::Service& service = TheService();
    // Raises the reason for a missing GL context here, before any work is queued.
    service.RequireContext();
    // Comes first so that the work finds textures released before this call already recycled, not
    // still waiting for their context's next wake-up.
    service.RecycleReleased();
    // Capturing by reference holds because RunJob() returns only after the work is done.
    // CurrentContext() is called inside the lambda, on the thread that runs it, and so yields the
    // shaders of whichever context took the job.
    service.RunJob([&] {
        OglContext context;
        work(context, OglManager::Service::CurrentContext()->shaders);
    });
}
void ServiceHooks::RunOnContext(
    std::size_t index, const std::function<void(OglContext&, const ShaderStorage&)>& work) {
    OglManager::Service& service = TheService();
    service.RequireContext();
    service.RecycleReleased();
    service.RunJobOn(index, [&] {
        OglContext context;
        work(context, OglManager::Service::CurrentContext()->shaders);
    });
}
std::int64_t ServiceHooks::LiveTextures() {
    return TheService().LiveTextures();
}
// The sum over all contexts, not the share of one.
std::size_t ServiceHooks::SpareTextureBytes() {
    return TheService().Pool().SpareBytes();
}
std::size_t ServiceHooks::MaxSpareTextureBytes() {
    return TheService().Pool().MaxSpareBytes();
}
std::uint64_t ServiceHooks::GlErrors() {
    return TheService().GlErrors();
}
void ServiceHooks::SixteenBitAsInteger(bool on) noexcept {
    ForceSixteenBitAsInteger(on);
}

}  // namespace Testing
}  // namespace Zolvane::Ogl
