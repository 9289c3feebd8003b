// Test hooks of the GPU frame service, for tests and benchmarks only.
//
// HoldTasks()/ReleaseTasks() form a gate that keeps handed-over tasks from
// starting (the service's own work, uploads, deletions and RunOnContext, is
// never held). WaitIdle() blocks until no task runs and none may start
// (nothing is queued, or the gate holds the queue); by then the service has
// dropped every task it finished. FailNextDownloads(n) makes the next n
// Frame::Download calls raise std::runtime_error("download failed") before
// they touch the target; SetDownloadCost() busy-spins that long inside every
// download, standing for GPU work that keeps the context busy.
//
// RecordTasks(true) starts a log of the tasks handed over (name, capability,
// in hand-over order); TakeHandedTasks() returns it and empties it.
// RunOnContext() runs a function on the context thread and waits for it,
// raising what it raised. LiveTextures() counts the textures that exist in
// the context; GlErrors() counts the GL errors the service has met.
// SixteenBitAsInteger(true) makes new pictures hold 16-bit samples in integer
// textures (R16UI ...), as on a context without normalised 16-bit ones; set
// it only while no 16-bit picture lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Zolvane/Ogl/Ogl.h"

namespace Zolvane::Ogl::Testing {

struct HandedTask {
    std::string name;
    OglCapability capability;
    friend bool operator==(const HandedTask&, const HandedTask&) = default;
};

class ServiceHooks {
  public:
    static void HoldTasks();
    static void ReleaseTasks();
    static void WaitIdle();
    static std::uint64_t CompletedTasks();

    static void FailNextDownloads(std::uint32_t count);
    static void SetDownloadCost(std::chrono::nanoseconds cost);

    static void RecordTasks(bool on);
    static std::vector<HandedTask> TakeHandedTasks();

    static void RunOnContext(const std::function<void(OglContext&, const ShaderStorage&)>& work);
    static std::int64_t LiveTextures();
    static std::uint64_t GlErrors();
    static void SixteenBitAsInteger(bool on) noexcept;

    static std::uint64_t ExecuteCount(const DataVideoOGL& frame) noexcept {
        return frame.m_executeCount.load();
    }
    static bool LastExecuteWaited(const DataVideoOGL& frame) noexcept {
        return frame.m_lastExecuteWaited.load();
    }

  private:
    static OglManager::Service& TheService();
};

}  // namespace Zolvane::Ogl::Testing
