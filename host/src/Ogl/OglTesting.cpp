// The GPU frame service's test hooks (Zolvane/Ogl/OglTesting.h) and the
// service's side of them; their state is the service's HookState member.
#include "Zolvane/Ogl/OglTesting.h"

#include <chrono>
#include <stdexcept>

#include "Ogl/OglService.h"
#include "Ogl/OglTransfers.h"

namespace Zolvane::Ogl {

void OglManager::Service::BeforeDownload() {
    const ContextState* context = CurrentContext();
    std::chrono::nanoseconds cost{0};
    bool fail = context->inTask && context->failTaskDownloads;
    {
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
    if (fail)
        throw std::runtime_error("download failed");
}

void OglManager::Service::Hold(bool held) {
    {
        Base::MutexLock lock(m_mutex);
        m_hooks.holdTasks = held;
        WakeAll();
    }
    m_idle.notify_all();
}

void OglManager::Service::WaitIdle() {
    Base::MutexLock lock(m_mutex);
    while (m_runningTasks > 0 || !(m_tasks.empty() || m_hooks.holdTasks))
        lock.Wait(m_idle);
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

void OglManager::Service::RecordTasks(bool on) {
    Base::MutexLock lock(m_mutex);
    m_hooks.recordTasks = on;
    if (!on)
        m_hooks.handed.clear();
}

std::vector<Testing::HandedTask> OglManager::Service::TakeHandedTasks() {
    Base::MutexLock lock(m_mutex);
    std::vector<Testing::HandedTask> handed;
    handed.swap(m_hooks.handed);
    return handed;
}

namespace Testing {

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
    service.RequireContext();
    service.RunJob(
        [&] {
            OglContext context;
            work(context, OglManager::Service::CurrentContext()->shaders);
        },
        true);
}
void ServiceHooks::RunOnContext(
    std::size_t index, const std::function<void(OglContext&, const ShaderStorage&)>& work) {
    OglManager::Service& service = TheService();
    service.RequireContext();
    service.RunJobOn(index, [&] {
        OglContext context;
        work(context, OglManager::Service::CurrentContext()->shaders);
    });
}
std::int64_t ServiceHooks::LiveTextures() {
    return TheService().LiveTextures();
}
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
