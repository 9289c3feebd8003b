// A process that exits from main while a task on every context is about to
// read pictures back, and reads them while the exit handlers run. The tasks
// start before main calls std::exit and wait on a gate that an exit handler
// opens; that handler is registered once the service has started and before
// the first upload, so it runs before the service's own handler and after
// any handler the driver registers on its first transfers. Such a handler
// of the driver frees a table that every read-back looks up, so the
// service's handler must run before it: the reads then finish, and the
// contexts end, before the driver tears down. The gate's handler first
// fills the heap's free blocks, so a read of freed memory meets garbage and
// faults instead of finding what was there. The process must end with
// status 0; CTest runs it a few times (gpu_exit_with_reads_in_the_driver).
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <latch>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Ogl/Ogl.h"

namespace {

using Zolvane::Ogl::Frame;
using Zolvane::Ogl::OglManager;
using Zolvane::Proc::ColorSpace;
using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::PixFmt;

constexpr int kReads = 16;  // per task, once the gate opens

// Never freed: the tasks use them while the process exits.
std::latch* g_started = nullptr;
std::latch* g_gate = nullptr;
std::atomic<std::ptrdiff_t> g_reads{0};  // read-backs done
std::ptrdiff_t g_tasks = 0;

class GatedReads final : public Zolvane::Ogl::IOglTask {
  public:
    explicit GatedReads(boost::intrusive_ptr<Frame> picture)
        : IOglTask(Zolvane::Ogl::OglCapability::Transfer, "GatedReads"),
          m_picture(std::move(picture)) {}
    void Run(Zolvane::Ogl::OglContext&, const Zolvane::Ogl::ShaderStorage& shaders) override {
        g_started->count_down();
        g_gate->wait();
        for (int read = 0; read < kReads; ++read) {
            const auto format = read % 2 == 0 ? PixFmt::Gray8 : PixFmt::Rgba;
            m_picture->Download(DataVideoFF::Create(ColorSpace{}, format, {64, 32}), shaders);
            g_reads.fetch_add(1);
        }
    }

  private:
    boost::intrusive_ptr<Frame> m_picture;
};

// A busy host allocates while it exits: blocks of every size up to 16 KiB,
// filled, take back whatever was freed before this handler ran, so a read of
// freed memory meets garbage instead of what was there. Kept (reachable) to
// the end.
void ChurnHeap() {
    constexpr std::size_t kLargest = 16384;
    constexpr std::size_t kStep = 16;
    constexpr int kEach = 2;
    static std::vector<void*>* const blocks = new std::vector<void*>;
    blocks->reserve(kLargest / kStep * kEach);
    for (std::size_t bytes = kStep; bytes <= kLargest; bytes += kStep) {
        for (int copy = 0; copy < kEach; ++copy) {
            void* block = std::malloc(bytes);
            if (block != nullptr)
                std::memset(block, 0xa5, bytes);
            blocks->push_back(block);
        }
    }
}

}  // namespace

int main() {
    // Runs last, once the service has stopped: every read took place.
    std::atexit([] {
        if (g_reads.load() != g_tasks * kReads) {
            std::fprintf(stderr, "%td of %td read-backs done\n", g_reads.load(), g_tasks * kReads);
            std::_Exit(1);
        }
    });
    OglManager& manager = OglManager::GetInstance();
    const auto tasks = std::ptrdiff_t(manager.ContextCount());
    g_tasks = tasks;
    g_started = new std::latch(tasks);
    g_gate = new std::latch(1);
    std::atexit([] {
        ChurnHeap();
        g_gate->count_down();
    });
    // Both uploaded before any task holds a context.
    std::vector<boost::intrusive_ptr<Frame>> pictures;
    try {
        for (const PixFmt format : {PixFmt::Gray8, PixFmt::Rgba}) {
            const auto source = DataVideoFF::Create(ColorSpace{}, format, {64, 32});
            pictures.push_back(Frame::Upload(static_cast<const DataVideoFF&>(*source)));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "no GPU frames: %s\n", error.what());
        return 1;
    }
    for (std::ptrdiff_t task = 0; task < tasks; ++task) {
        manager.DoBackgroundTask(new GatedReads(pictures[std::size_t(task) % pictures.size()]));
    }
    g_started->wait();
    std::exit(0);
}
