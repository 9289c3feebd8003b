// The program's own threads while bridges carry 4K GPU frames into
// system-memory yuv420p frames (a read-back and a conversion each, the
// heaviest route): one stream stays within 2 x usable CPUs + 6 (the CPU
// executor's workers, the GPU contexts, the producer, the consumer and this
// program's own), and each further stream adds at most its producer and its
// consumer. The GL driver's threads are not counted: Mesa names its
// rasterisers llvmpipe-N, and it starts those and the rest of its threads
// (a pool for compute shaders as large, a disk cache) with every signal
// blocked, while every thread of this program is started by one that blocks
// none.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>

#include "Base/CpuCount.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Effects.h"
#include "support/ExecutorProbe.h"
#include "support/Frames.h"
#include "support/ScriptedSource.h"
#include "support/Watchdog.h"

namespace Zolvane::Proc::Testing {
namespace {

struct ThreadInfo {
    std::string name;
    bool driver = false;  // one of Mesa's (see the top)
};

// The threads of this process; a thread that ends meanwhile may be left out.
std::vector<ThreadInfo> Threads() {
    std::vector<ThreadInfo> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ThreadInfo thread;
        std::ifstream comm(task.path() / "comm");
        if (!std::getline(comm, thread.name))
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigBlk:"))
                thread.driver = line.find_first_not_of("0\t ", 7) != std::string::npos;
        }
        thread.driver = thread.driver || thread.name.starts_with("llvmpipe-");
        threads.push_back(thread);
    }
    return threads;
}

// The program's own threads by name (the driver's as "driver"), with how many carry each.
std::map<std::string, int> ThreadsByName() {
    std::map<std::string, int> names;
    for (const ThreadInfo& thread : Threads())
        ++names[thread.driver ? std::string("driver") : thread.name];
    return names;
}

int OwnThreads(const std::map<std::string, int>& names) {
    int own = 0;
    for (const auto& [name, count] : names)
        own += name == "driver" ? 0 : count;
    return own;
}

std::string Describe(const std::map<std::string, int>& names) {
    std::string text;
    for (const auto& [name, count] : names)
        text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    return text;
}

// The most threads seen at any sample, and what they were.
class Peak {
  public:
    void Sample() {
        const std::map<std::string, int> names = ThreadsByName();
        const int own = OwnThreads(names);
        const std::lock_guard lock(m_mutex);
        if (own > m_most) {
            m_most = own;
            m_seen = Describe(names);
        }
    }
    int Most() {
        const std::lock_guard lock(m_mutex);
        return m_most;
    }
    std::string Seen() {
        const std::lock_guard lock(m_mutex);
        return m_seen;
    }

  private:
    std::mutex m_mutex;
    int m_most = 0;      // guarded by m_mutex
    std::string m_seen;  // guarded by m_mutex
};

TEST(ThreadBudgetTest, StreamsOf4kGpuFramesStayWithinTheBudget) {
    const Watchdog watchdog(std::chrono::seconds(100), [] {
        std::fprintf(stderr, "watchdog: ThreadBudgetTest hung; aborting\n");
    });
    const int cpus = Base::UsableCpus();
    // Every frame wraps this one picture, so the test pays for one upload only.
    const boost::intrusive_ptr<Ogl::Frame> picture =
        Uploaded(*NewFrame(PixFmt::Rgb24, FrameInfo{3840, 2160}))->FrameData();
    // An executor or a GPU service made larger than the CPUs on purpose
    // (ZOLVANE_CPU_THREADS, ZOLVANE_GPU_CONTEXTS) brings its surplus.
    const int gpuContexts = static_cast<int>(Ogl::OglManager::GetInstance().ContextCount());
    const int oneStream =
        2 * cpus + 6 + std::max(0, ExecutorThreads() - cpus) + std::max(0, gpuContexts - cpus);
    constexpr int kFrames = 8;
    for (const int streams : {1, 4}) {
        SCOPED_TRACE(std::to_string(streams) + " streams");
        std::vector<boost::intrusive_ptr<IFerrolinkVideo>> bridges;
        for (int i = 0; i < streams; ++i) {
            const boost::intrusive_ptr<ScriptedSource> source =
                new ScriptedSource(FrameRun(kFrames, FrameAllocType::OGL));
            source->SetGpuPicture(picture);
            // The bridge's own settings: system-memory yuv420p frames.
            bridges.push_back(CreateFerrolinkVideo(source, CreateStandardEffectFactory()));
        }
        Peak peak;
        std::latch allRunning(streams);
        struct Delivered {
            int frames = 0;
            bool converted = true;  // each into system-memory yuv420p
        };
        std::vector<Delivered> delivered(streams);  // each by its consumer only
        std::vector<std::thread> consumers;
        for (int i = 0; i < streams; ++i) {
            consumers.emplace_back([&, i] {
                IFerrolinkVideo& bridge = *bridges[i];
                boost::intrusive_ptr<IDataVideo> frame = bridge.GetFrame();
                allRunning.arrive_and_wait();
                for (; frame; frame = bridge.GetFrame()) {
                    peak.Sample();
                    ++delivered[i].frames;
                    delivered[i].converted = delivered[i].converted &&
                                             frame->GetPixFmt() == PixFmt::Yuv420p &&
                                             frame->GetFrameAllocType() == FrameAllocType::FF;
                }
            });
        }
        for (std::thread& consumer : consumers)
            consumer.join();
        for (int i = 0; i < streams; ++i) {
            EXPECT_EQ(delivered[i].frames, kFrames) << "stream " << i;
            EXPECT_TRUE(delivered[i].converted) << "stream " << i;
        }
        // The count sees at least this program, its consumers and their producers.
        EXPECT_GE(peak.Most(), 1 + 2 * streams) << peak.Seen();
        EXPECT_LE(peak.Most(), oneStream + 2 * (streams - 1))
            << cpus << " usable CPUs; threads at the peak: " << peak.Seen();
    }
}

}  // namespace
}  // namespace Zolvane::Proc::Testing
