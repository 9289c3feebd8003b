// N bridges in one process (N = 1, 2, 4, 8, 16), each fed 1080p GPU pictures
// by a synthetic source of its own (the pattern drawn and uploaded per frame,
// as the sample host does by default) and each read by a consumer thread of
// its own that takes system-memory frames. All consumers start together and
// pull for the same window of wall time. Counters: total frames/s over all
// streams, the slowest and fastest stream's frames/s and their ratio
// (spread), and the GPU service's context count. Routes: GPU rgb24 -> FF
// rgba, rgba -> rgba, yuv420p -> yuv420p, rgb24 -> yuv420p.
//
// The window is 2 s, or BENCH_STREAM_WINDOW_MS; run with
// --benchmark_repetitions and compare the medians of one run only (the
// machine is shared).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h"
#include "SyntheticSource.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Bench {
namespace {

using Clock = std::chrono::steady_clock;
using Zolvane::Proc::IDataVideo;
using Zolvane::Proc::IFerrolinkVideo;
using Zolvane::Proc::PixFmt;

// Frames each stream pulls before the window opens: producers, transformers
// and the GPU service's pools exist by then.
constexpr int kWarmUpFrames = 8;

struct Route {
    const char* name;
    PixFmt source;
    PixFmt target;
    // Moves: a system-memory source of one picture that the bridge uploads
    // (upload), or a GPU source of one picture that it reads back (readback);
    // else a GPU source drawing and uploading each frame.
    enum class Only { None, Upload, ReadBack } only = Only::None;
};

std::chrono::milliseconds Window() {
    const char* text = std::getenv("BENCH_STREAM_WINDOW_MS");
    const long value = text != nullptr ? std::atol(text) : 0;
    return std::chrono::milliseconds(value > 0 ? value : 2000);
}

boost::intrusive_ptr<IFerrolinkVideo> MakeStream(
    const Route& route, const boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory>& effects) {
    Samples::SyntheticSourceOptions options;
    options.kind =
        route.only == Route::Only::Upload ? Samples::SourceKind::FF : Samples::SourceKind::OGL;
    options.size = {1920, 1080};
    options.pixFmt = route.source;
    options.drawPattern = route.only == Route::Only::None;
    boost::intrusive_ptr<Samples::SyntheticSource> source(new Samples::SyntheticSource(options));
    Zolvane::Proc::SettingsFerrolinkVideo settings;
    if (route.only == Route::Only::Upload)
        settings.AllowOGL();
    else
        settings.AllowFF(Zolvane::Proc::SettingsPixelFormatConverter(route.target, true));
    boost::intrusive_ptr<IFerrolinkVideo> bridge =
        Zolvane::Proc::CreateFerrolinkVideo(source, effects);
    bridge->Initialize(settings);
    return bridge;
}

void Streams(benchmark::State& state, Route route) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    const auto window = Window();
    const auto effects = Zolvane::Proc::CreateStandardEffectFactory();
    double total = 0;
    double slowest = 0;
    double fastest = 0;
    for (auto _ : state) {
        std::vector<boost::intrusive_ptr<IFerrolinkVideo>> bridges;
        for (std::size_t i = 0; i < streams; ++i)
            bridges.push_back(MakeStream(route, effects));
        std::vector<std::uint64_t> frames(streams, 0);
        std::atomic<bool> failed{false};
        std::latch warm(static_cast<std::ptrdiff_t>(streams));
        std::latch go(1);
        Clock::time_point end;  // written before go opens
        std::vector<std::thread> consumers;
        for (std::size_t i = 0; i < streams; ++i) {
            consumers.emplace_back([&, i] {
                IFerrolinkVideo& bridge = *bridges[i];
                for (int k = 0; k < kWarmUpFrames; ++k) {
                    if (!bridge.GetFrame())
                        failed = true;
                }
                warm.count_down();
                go.wait();
                std::uint64_t count = 0;
                while (Clock::now() < end) {
                    boost::intrusive_ptr<IDataVideo> frame = bridge.GetFrame();
                    if (!frame) {
                        failed = true;
                        break;
                    }
                    ++count;
                }
                frames[i] = count;
            });
        }
        // The window opens once every stream is warm.
        warm.wait();
        const auto opened = Clock::now();
        end = opened + window;
        go.count_down();
        for (std::thread& consumer : consumers)
            consumer.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
        for (auto& bridge : bridges)
            bridge->StopStream();
        if (failed) {
            state.SkipWithError("a stream ended early");
            break;
        }
        state.SetIterationTime(seconds);
        const auto [low, high] = std::minmax_element(frames.begin(), frames.end());
        double sum = 0;
        for (const std::uint64_t count : frames)
            sum += static_cast<double>(count);
        total = sum / seconds;
        slowest = static_cast<double>(*low) / seconds;
        fastest = static_cast<double>(*high) / seconds;
    }
    state.counters["total_fps"] = total;
    state.counters["slowest_fps"] = slowest;
    state.counters["fastest_fps"] = fastest;
    state.counters["spread"] = slowest > 0 ? fastest / slowest : 0;
    state.counters["contexts"] =
        static_cast<double>(Zolvane::Ogl::OglManager::GetInstance().ContextCount());
}

void Register() {
    const Route routes[] = {
        {"rgb24-to-rgba", PixFmt::Rgb24, PixFmt::Rgba},
        {"rgba-to-rgba", PixFmt::Rgba, PixFmt::Rgba},
        {"yuv420p-to-yuv420p", PixFmt::Yuv420p, PixFmt::Yuv420p},
        {"rgb24-to-yuv420p", PixFmt::Rgb24, PixFmt::Yuv420p},
        {"upload-rgba", PixFmt::Rgba, PixFmt::Rgba, Route::Only::Upload},
        {"readback-rgba", PixFmt::Rgba, PixFmt::Rgba, Route::Only::ReadBack},
    };
    for (const Route& route : routes) {
        benchmark::RegisterBenchmark((std::string("Streams/") + route.name).c_str(), Streams, route)
            ->ArgName("n")
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->Arg(8)
            ->Arg(16)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace
}  // namespace Ferrolink::Bench

int main(int argc, char** argv) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    benchmark::AddCustomContext("usable_cores", std::to_string(usable));
    Ferrolink::Bench::Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
