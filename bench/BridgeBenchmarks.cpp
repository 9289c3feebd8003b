// Throughput, allocations and control latency of the bridge, against the limit
// (one thread calling the source, Transform and Get in turn) and against the
// reference queue a host would otherwise write. One iteration is one frame.
// Per-frame costs are busy spins. Counters: ns_per_frame, and where a fixed
// ideal exists ideal_ns and efficiency (ideal over measured).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>

#include "AllocationCounter.h"
#include "BusySpin.h"
#include "ConversionBenchmarks.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "ReferenceQueue.h"
#include "SyntheticSource.h"
#include "TableReporter.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"

namespace Ferrolink::Bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Samples::BusySpin;
using Samples::SyntheticSource;
using Zolvane::Proc::IDataVideo;
using Zolvane::Proc::IDataVideoFuture;
using Zolvane::Proc::IFerrolinkVideo;
using Zolvane::Proc::IVideoContentTransformer;

// Frames pulled before measuring: the producer and the effects exist by then.
constexpr int kWarmUpFrames = 64;
// Small frames, so that fixed costs and the hand-over dominate, not pixels.
constexpr Zolvane::Proc::FrameInfo kFrameSize{32, 18};

// An effect that spends its cost on the frame and leaves it in place.
class SpinEffect final : public Zolvane::Proc::IOneInputEffectVideo {
  public:
    explicit SpinEffect(std::chrono::nanoseconds cost) : m_cost(cost) {}

    ZOLVANE_REFCOUNT_IMPL()

    void SetSettings(const Zolvane::Proc::Settings& /*settings*/) override {}
    bool ProcessFrame(boost::intrusive_ptr<IDataVideo>& /*frame*/) override {
        BusySpin(m_cost);
        return false;
    }
    Zolvane::Core::Property GetStatistics() const override {
        return Zolvane::Core::Property("SpinEffect");
    }

  private:
    ~SpinEffect() override = default;

    Zolvane::RefCountImpl m_refCount;
    const std::chrono::nanoseconds m_cost;
};

// Gives a SpinEffect for every request: the converter of the built-in
// transformers then costs a fixed time and allocates nothing.
class SpinEffectFactory final : public Zolvane::Proc::IEffectFactory {
  public:
    explicit SpinEffectFactory(std::chrono::nanoseconds cost) : m_cost(cost) {}

    ZOLVANE_REFCOUNT_IMPL()

    boost::intrusive_ptr<Zolvane::Proc::IOneInputEffectVideo> CreateEffect(
        const std::string& /*settingsClassId*/, const std::string& /*implName*/,
        const boost::intrusive_ptr<Zolvane::IRefCountable>& /*owner*/) const override {
        return new SpinEffect(m_cost);
    }

  private:
    ~SpinEffectFactory() override = default;

    Zolvane::RefCountImpl m_refCount;
    const std::chrono::nanoseconds m_cost;
};

// A host's own transformer that hands every frame on untouched.
class PassThroughTransformer final : public IVideoContentTransformer {
  public:
    ZOLVANE_REFCOUNT_IMPL()

    Zolvane::Core::Property GetStatistics() const override {
        return Zolvane::Core::Property("PassThroughTransformer");
    }

  protected:
    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        return std::make_shared<Zolvane::Proc::FrameGetter>(frame);
    }

  private:
    ~PassThroughTransformer() override = default;

    Zolvane::RefCountImpl m_refCount;
};

enum class Path {
    PassThrough,   // system-memory source, the settings' own pass-through transformer
    SystemMemory,  // system-memory source, the built-in converter (synchronous)
    Download,      // GPU source, the built-in download and conversion (asynchronous)
};

struct Pipeline {
    Path path = Path::PassThrough;
    std::chrono::nanoseconds sourceCost{0};
    std::chrono::nanoseconds convertCost{0};
    std::chrono::nanoseconds downloadCost{0};
    std::chrono::nanoseconds consumerCost{0};
    std::chrono::nanoseconds ideal{0};  // 0: no fixed ideal
    bool standardEffects = false;       // the host's effects instead of spinning ones
};

constexpr Pipeline kHandover{};
constexpr Pipeline kFastProducer{Path::SystemMemory, 1us, 0ns, 0ns, 10us, 10us};
constexpr Pipeline kBalanced{Path::SystemMemory, 5us, 5us, 0ns, 10us, 10us};
constexpr Pipeline kDownload{Path::Download, 1us, 10us, 10us, 1us, 10us};
constexpr Pipeline kSyncAllocations{Path::SystemMemory, 0ns, 0ns, 0ns, 0ns, 0ns, true};
constexpr Pipeline kAsyncAllocations{Path::Download, 0ns, 0ns, 0ns, 0ns, 0ns, true};

// The source, effects and GPU service of one benchmark run.
class Rig {
  public:
    explicit Rig(const Pipeline& pipeline)
        : m_pipeline(pipeline),
          m_restriction(Zolvane::Proc::PixFmt::Rgba, true),
          m_source(new SyntheticSource(SourceOptions(pipeline))),
          m_effects(pipeline.standardEffects
                        ? Zolvane::Proc::CreateStandardEffectFactory()
                        : boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory>(
                              new SpinEffectFactory(pipeline.convertCost))) {
        Zolvane::Ogl::Testing::ServiceHooks::SetDownloadCost(pipeline.downloadCost);
    }
    ~Rig() { Zolvane::Ogl::Testing::ServiceHooks::SetDownloadCost(0ns); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    const boost::intrusive_ptr<SyntheticSource>& Source() const noexcept { return m_source; }
    const Zolvane::Proc::SettingsPixelFormatConverter& Restriction() const noexcept {
        return m_restriction;
    }
    // The converter effect the built-in transformers would make.
    boost::intrusive_ptr<Zolvane::Proc::IOneInputEffectVideo> MakeConverter() const {
        auto effect = m_effects->CreateEffect(Zolvane::Proc::SettingsPixelFormatConverter::CLASS_ID,
                                              Zolvane::Proc::ImplNames::DEFAULT, nullptr);
        effect->SetSettings(m_restriction);
        return effect;
    }

    // The transformer the bridge would choose for this path, for the limit and
    // the reference queue.
    boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer() const {
        boost::intrusive_ptr<IVideoContentTransformer> transformer;
        switch (m_pipeline.path) {
            case Path::PassThrough:
                transformer = new PassThroughTransformer;
                break;
            case Path::SystemMemory:
                transformer = Zolvane::Proc::MakeTransformer_ff_2_ff(m_restriction);
                break;
            case Path::Download:
                transformer = Zolvane::Proc::MakeTransformer_ogl_2_ff(m_restriction);
                break;
        }
        transformer->SetEffectFactory(m_effects);
        return transformer;
    }

    boost::intrusive_ptr<IFerrolinkVideo> MakeBridge(const benchmark::State& state) const {
        Zolvane::Proc::SettingsFerrolinkVideo settings;
        if (m_pipeline.path == Path::PassThrough) {
            settings.SetTransformer(new PassThroughTransformer);
        } else {
            settings.AllowFF(m_restriction);
        }
        settings.SetFrameCountRange({static_cast<std::uint64_t>(state.range(0)),
                                     static_cast<std::uint64_t>(state.range(1))});
        boost::intrusive_ptr<IFerrolinkVideo> bridge =
            Zolvane::Proc::CreateFerrolinkVideo(m_source, m_effects);
        bridge->Initialize(settings);
        return bridge;
    }

  private:
    static Samples::SyntheticSourceOptions SourceOptions(const Pipeline& pipeline) {
        Samples::SyntheticSourceOptions options;
        options.kind =
            pipeline.path == Path::Download ? Samples::SourceKind::OGL : Samples::SourceKind::FF;
        options.size = kFrameSize;
        options.pixFmt = Zolvane::Proc::PixFmt::Rgba;
        options.cost = pipeline.sourceCost;
        options.drawPattern = false;
        return options;
    }

    const Pipeline m_pipeline;
    const Zolvane::Proc::SettingsPixelFormatConverter m_restriction;
    const boost::intrusive_ptr<SyntheticSource> m_source;
    const boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory> m_effects;
};

void ReportFrames(benchmark::State& state, Clock::duration elapsed,
                  std::chrono::nanoseconds ideal) {
    if (state.iterations() == 0)
        return;
    const double nsPerFrame = std::chrono::duration<double, std::nano>(elapsed).count() /
                              static_cast<double>(state.iterations());
    state.counters["ns_per_frame"] = nsPerFrame;
    if (ideal > 0ns) {
        state.counters["ideal_ns"] = static_cast<double>(ideal.count());
        state.counters["efficiency"] = static_cast<double>(ideal.count()) / nsPerFrame;
    }
}

// Pulls one frame from the bridge; false (and the benchmark skipped) at an
// unexpected end.
bool Pull(benchmark::State& state, IFerrolinkVideo& bridge, std::chrono::nanoseconds consumerCost) {
    boost::intrusive_ptr<IDataVideo> frame = bridge.GetFrame();
    if (!frame) {
        state.SkipWithError("the bridge ended before the source did");
        return false;
    }
    BusySpin(consumerCost);
    benchmark::DoNotOptimize(frame.get());
    return true;
}

void Bridge(benchmark::State& state, const Pipeline& pipeline) {
    Rig rig(pipeline);
    const boost::intrusive_ptr<IFerrolinkVideo> bridge = rig.MakeBridge(state);
    for (int i = 0; i < kWarmUpFrames; ++i) {
        if (!Pull(state, *bridge, 0ns))
            return;
    }
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!Pull(state, *bridge, pipeline.consumerCost))
            break;
    }
    ReportFrames(state, Clock::now() - start, pipeline.ideal);
    bridge->StopStream();
}

// Times a consumer that takes each frame from next() and spends the
// pipeline's consumer cost on it, after a warm-up at no cost.
template <class Next>
void ConsumeFrames(benchmark::State& state, const Pipeline& pipeline, Next next) {
    auto step = [&](std::chrono::nanoseconds consumerCost) {
        boost::intrusive_ptr<IDataVideo> frame = next();
        BusySpin(consumerCost);
        benchmark::DoNotOptimize(frame.get());
    };
    for (int i = 0; i < kWarmUpFrames; ++i)
        step(0ns);
    const auto start = Clock::now();
    for (auto _ : state)
        step(pipeline.consumerCost);
    ReportFrames(state, Clock::now() - start, pipeline.ideal);
}

// One thread does everything in turn: the source, Transform, Get, the consumer.
void Limit(benchmark::State& state, const Pipeline& pipeline) {
    Rig rig(pipeline);
    const boost::intrusive_ptr<IVideoContentTransformer> transformer = rig.MakeTransformer();
    ConsumeFrames(state, pipeline,
                  [&] { return transformer->Transform(rig.Source()->GetFrame())->Get(); });
    transformer->Stop();
}

// Runs a body as one task on the GPU service's context thread.
class ContextTask final : public Zolvane::Ogl::IOglTask {
  public:
    explicit ContextTask(std::function<void(const Zolvane::Ogl::ShaderStorage&)> body)
        : IOglTask(Zolvane::Ogl::OglCapability::Transfer, "OneThreadDownload"),
          m_body(std::move(body)) {}
    void Run(Zolvane::Ogl::OglContext& /*context*/,
             const Zolvane::Ogl::ShaderStorage& shaders) override {
        m_body(shaders);
    }

  private:
    std::function<void(const Zolvane::Ogl::ShaderStorage&)> m_body;
};

// The download scenario's work in one thread: the whole loop runs as one
// task on the GPU service's context thread, which reads the source,
// downloads each picture itself, runs the converter and spends the
// consumer's cost, with no hand-over between threads.
void OneThreadDownload(benchmark::State& state, const Pipeline& pipeline) {
    Rig rig(pipeline);
    const auto converter = rig.MakeConverter();
    const Zolvane::Proc::PixFmt format = rig.Restriction().GetPixFmts().front();
    const boost::intrusive_ptr<Zolvane::Ogl::IOglTask> task =
        new ContextTask([&](const Zolvane::Ogl::ShaderStorage& shaders) {
            ConsumeFrames(state, pipeline, [&] {
                const boost::intrusive_ptr<IDataVideo> frame = rig.Source()->GetFrame();
                const auto& gpu = static_cast<const Zolvane::Ogl::DataVideoOGL&>(*frame);
                boost::intrusive_ptr<IDataVideo> target = Zolvane::Proc::DataVideoFF::Create(
                    gpu.GetColorSpace(), format, gpu.GetFrameInfo());
                gpu.FrameData()->Download(target, shaders);
                converter->ProcessFrame(target);
                return target;
            });
        });
    Zolvane::Ogl::OglManager::GetInstance().DoBackgroundTask(task);
    task->GetFuture().Wait();
}

void Reference(benchmark::State& state, const Pipeline& pipeline) {
    Rig rig(pipeline);
    const boost::intrusive_ptr<IVideoContentTransformer> transformer = rig.MakeTransformer();
    ReferenceQueue queue(rig.Source(), transformer);
    ConsumeFrames(state, pipeline, [&] { return queue.Next()->Get(); });
    transformer->Stop();
}

// Heap allocations per delivered frame in steady state, and whether the
// second half of the run allocates as much as the first (growth 1: no
// growth with the number of frames).
void Allocations(benchmark::State& state, const Pipeline& pipeline) {
    Rig rig(pipeline);
    const boost::intrusive_ptr<IFerrolinkVideo> bridge = rig.MakeBridge(state);
    for (int i = 0; i < kWarmUpFrames; ++i) {
        if (!Pull(state, *bridge, 0ns))
            return;
    }
    const benchmark::IterationCount half = state.max_iterations / 2;
    benchmark::IterationCount pulled = 0;
    const std::uint64_t freesBefore = FreeCount();
    const std::uint64_t before = AllocationCount();
    std::uint64_t atHalf = before;
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!Pull(state, *bridge, 0ns))
            break;
        if (++pulled == half)
            atHalf = AllocationCount();
    }
    const auto elapsed = Clock::now() - start;
    const std::uint64_t after = AllocationCount();
    const std::uint64_t freesAfter = FreeCount();
    ReportFrames(state, elapsed, 0ns);
    const auto frames = static_cast<double>(state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(after - before) / frames;
    state.counters["frees_per_frame"] = static_cast<double>(freesAfter - freesBefore) / frames;
    if (atHalf > before) {
        state.counters["growth"] =
            static_cast<double>(after - atHalf) / static_cast<double>(atHalf - before);
    }
    bridge->StopStream();
}

// Brings a new bridge to the point where its producer waits for room. After
// the first GetFrame it has read the range's maximum, or one more when that
// GetFrame took its frame before the queue was full and left no more than the
// minimum.
boost::intrusive_ptr<IFerrolinkVideo> WaitingBridge(benchmark::State& state, const Rig& rig) {
    const std::uint64_t readBefore = rig.Source()->FramesRead();
    boost::intrusive_ptr<IFerrolinkVideo> bridge = rig.MakeBridge(state);
    if (!bridge->GetFrame())
        return nullptr;
    const auto readAhead = static_cast<std::uint64_t>(state.range(1));
    while (rig.Source()->FramesRead() < readBefore + readAhead) {
    }
    // Time for the last frame read to be transformed and queued, or for the
    // one more read, and for the producer to reach its wait.
    BusySpin(50us);
    return bridge;
}

void StopLatency(benchmark::State& state, const Pipeline& pipeline) {
    Rig rig(pipeline);
    Clock::duration total{};
    for (auto _ : state) {
        const boost::intrusive_ptr<IFerrolinkVideo> bridge = WaitingBridge(state, rig);
        if (!bridge) {
            state.SkipWithError("the bridge ended before the source did");
            break;
        }
        const auto start = Clock::now();
        bridge->StopStream();
        const auto spent = Clock::now() - start;
        total += spent;
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    ReportFrames(state, total, 0ns);
}

// From Seek to the first frame read after it; the frames queued before the
// Seek come first and are part of the wait.
void SeekLatency(benchmark::State& state, const Pipeline& pipeline) {
    Rig rig(pipeline);
    Clock::duration total{};
    std::uint64_t target = 0;
    for (auto _ : state) {
        const boost::intrusive_ptr<IFerrolinkVideo> bridge = WaitingBridge(state, rig);
        if (!bridge) {
            state.SkipWithError("the bridge ended before the source did");
            break;
        }
        target += 1'000'000;
        const auto start = Clock::now();
        bridge->Seek(static_cast<std::int64_t>(target) * SyntheticSource::kFrameDuration, nullptr);
        boost::intrusive_ptr<IDataVideo> frame;
        do {
            frame = bridge->GetFrame();
        } while (frame && SyntheticSource::IndexOf(frame->GetTimeStamp()) != target);
        const auto spent = Clock::now() - start;
        if (!frame) {
            state.SkipWithError("no frame arrived after the seek");
            break;
        }
        total += spent;
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    ReportFrames(state, total, 0ns);
}

// Two threads pass a turn back and forth through one mutex and condition
// variable: what one wake-up costs on this machine, the floor under every
// hand-over between threads. One iteration is one round trip.
void WakeUpRoundTrip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t turn = 0;  // guarded by mutex: odd while the echo thread has it
    bool done = false;       // guarded by mutex
    std::thread echo([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return done || turn % 2 == 1; });
            if (done)
                return;
            ++turn;
            changed.notify_all();
        }
    });
    const auto start = Clock::now();
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        ++turn;
        changed.notify_all();
        changed.wait(lock, [&] { return turn % 2 == 0; });
    }
    ReportFrames(state, Clock::now() - start, 0ns);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    echo.join();
}

void WithRanges(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"min", "max"})->Args({1, 3})->Args({0, 1})->Args({2, 8});
}

void Register() {
    benchmark::RegisterBenchmark("0_wake-up/round_trip", WakeUpRoundTrip)->UseRealTime();
    struct Throughput {
        const char* name;
        Pipeline pipeline;
        const char* limitName;  // the one-thread run: the limit, or sequential work
    };
    for (const Throughput& scenario : {Throughput{"1_hand-over", kHandover, "limit"},
                                       Throughput{"2_fast_producer", kFastProducer, "sequential"},
                                       Throughput{"3_balanced", kBalanced, "sequential"},
                                       Throughput{"4_download", kDownload, "sequential"}}) {
        const std::string name = scenario.name;
        benchmark::RegisterBenchmark((name + "/bridge").c_str(), Bridge, scenario.pipeline)
            ->Apply(WithRanges)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/reference").c_str(), Reference, scenario.pipeline)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            (name + "/" + scenario.limitName).c_str(),
            scenario.pipeline.path == Path::Download ? OneThreadDownload : Limit, scenario.pipeline)
            ->UseRealTime();
    }
    for (const auto& [name, pipeline] : {std::pair{"5_allocations/sync", kSyncAllocations},
                                         std::pair{"5_allocations/async", kAsyncAllocations}}) {
        for (const benchmark::IterationCount frames : {2'000, 20'000}) {
            benchmark::RegisterBenchmark(name, Allocations, pipeline)
                ->Apply(WithRanges)
                ->Iterations(frames)
                ->UseRealTime();
        }
    }
    constexpr Pipeline kControl{Path::SystemMemory, 0ns, 0ns, 0ns, 0ns, 0ns, true};
    benchmark::RegisterBenchmark("6_stop_latency", StopLatency, kControl)
        ->Apply(WithRanges)
        ->Iterations(2'000)
        ->UseManualTime();
    benchmark::RegisterBenchmark("6_seek_latency", SeekLatency, kControl)
        ->Apply(WithRanges)
        ->Iterations(2'000)
        ->UseManualTime();
}

}  // namespace
}  // namespace Ferrolink::Bench

// --table prints the summary table instead of the console report; every
// other argument is Google Benchmark's.
int main(int argc, char** argv) {
    bool table = false;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--table") {
            table = true;
        } else if (std::string_view(argv[i]) == "--conversion-table") {
            Ferrolink::Bench::PrintConversionTable();
            return 0;
        } else {
            arguments.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    Ferrolink::Bench::Register();
    Ferrolink::Bench::RegisterConversions();
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 2;
    if (table) {
        Ferrolink::Bench::TableReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
