// Test hooks of the GPU frame service, for tests and benchmarks only.
//
// HoldTasks()/ReleaseTasks() form a gate that keeps handed-over tasks from
// starting (the service's own work, uploads, deletions and RunOnContext, is
// never held). WaitIdle() blocks until no task runs and none may start
// (nothing is queued, or the gate holds the queue); by then the service has
// dropped every task it finished. FailNextDownloads(n) makes the next n
// downloads raise std::runtime_error("download failed") before they touch
// the target: each of the next n tasks to start (in hand-over order, however
// many contexts run them) fails every Frame::Download it makes, and a
// download outside a task (RunOnContext) takes one of the n as it is made.
// SetDownloadCost() busy-spins that long inside every download, standing for
// GPU work that keeps a context busy.
//
// RecordTasks(true) starts a log of the tasks handed over (name, capability
// and the task itself, in hand-over order); the log keeps each task alive
// until it is taken or the recording stops, so a test can look at a task
// after it ran. TakeHandedTasks() returns the log and empties it.
// RunOnContext() runs a function on a context thread (on the context of that
// index when one is given, 0 to ContextCount() - 1) and waits for it,
// raising what it raised; the service recycles the textures released before
// the call first. LiveTextures() counts the textures that pictures hold;
// SpareTextureBytes() the bytes of released textures kept for reuse, which
// never exceed MaxSpareTextureBytes(); GlErrors() counts the GL errors the
// service has met, its own and those tasks left pending.
// SixteenBitAsInteger(true) makes new pictures hold 16-bit samples in integer
// textures (R16UI ...), as on a context without normalised 16-bit ones; set
// it only while no 16-bit picture lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Zolvane/Ogl/Ogl.h"

namespace Zolvane::Ogl::Testing {

// Equal when name and capability are: the task is there to be kept and looked at.
struct HandedTask {
    HandedTask(std::string name, OglCapability capability,
               boost::intrusive_ptr<IOglTask> task = nullptr)
        : name(std::move(name)), capability(capability), task(std::move(task)) {}

    std::string name;
    OglCapability capability;
    boost::intrusive_ptr<IOglTask> task;
    friend bool operator==(const HandedTask& a, const HandedTask& b) {
        return a.name == b.name && a.capability == b.capability;
    }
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
    static void RunOnContext(std::size_t context,
                             const std::function<void(OglContext&, const ShaderStorage&)>& work);
    static std::int64_t LiveTextures();
    static std::size_t SpareTextureBytes();
    static std::size_t MaxSpareTextureBytes();
    static std::uint64_t GlErrors();
    static void SixteenBitAsInteger(bool on) noexcept;

    // How often Execute() was called on a live frame, and whether the last call waited.
    static std::uint64_t ExecuteCount(const DataVideoOGL& frame);
    static bool LastExecuteWaited(const DataVideoOGL& frame);

  private:
    static OglManager::Service& TheService();
};

}  // namespace Zolvane::Ogl::Testing
