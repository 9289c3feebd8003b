// The sample host: builds a source on the stand-in host (a synthetic pattern
// or a video file), wraps it in the bridge with the standard effect factory,
// pulls every frame as a consumer would and reports what happened.
//
// A failure raised by one GetFrame is reported on its own line and the run
// goes on (after a failure that ended the bridge's producer, from the
// source's position past it); failures raised between a Seek and the first
// frame read after it are frames the seek dropped, counted apart.
//
// Exit status: 0 every frame delivered, 1 a frame failed for another reason
// or the run could not go on (a file, the bridge, the snapshot), 2 a bad
// command line, 130 stopped by Ctrl-C (or SIGTERM).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/algorithm/string/split.hpp>
#include <boost/exception/get_error_info.hpp>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include "BusySpin.h"
#include "DemoOptions.h"
#include "FileSource.h"
#include "PngSnapshot.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Progress.h"
#include "SyntheticSource.h"
#include "VideoFileWriter.h"
#include "Zolvane/Exception.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::PixFmt;
using Clock = std::chrono::steady_clock;

constexpr int kExitInterrupted = 130;
// Failures without a frame between them after which a run gives up on a file.
constexpr std::uint64_t kMostFailuresInARow = 25;

std::string KindName(std::uint8_t kind) {
    switch (kind) {
        case FrameAllocType::FF:
            return "system memory (FF)";
        case FrameAllocType::OGL:
            return "GPU (OGL)";
        default:
            return fmt::format("kind {}", kind);
    }
}

std::string KindKey(std::uint8_t kind) {
    switch (kind) {
        case FrameAllocType::FF:
            return "ff";
        case FrameAllocType::OGL:
            return "ogl";
        default:
            return fmt::format("{}", kind);
    }
}

std::string FormatName(PixFmt format) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : fmt::format("format {}", static_cast<std::int32_t>(format));
}

std::string FormatList(const std::vector<PixFmt>& formats) {
    if (formats.empty())
        return "any pixel format";
    std::string names;
    for (PixFmt format : formats)
        names += (names.empty() ? "" : ", ") + FormatName(format);
    return names;
}

// What the bridge does to a frame of one kind to deliver it in another.
std::string RouteName(std::uint8_t from, std::uint8_t to) {
    if (from == FrameAllocType::FF && to == FrameAllocType::FF)
        return "pixel-format converter on the producer thread";
    if (from == FrameAllocType::FF && to == FrameAllocType::OGL)
        return "uploaded on the producer thread";
    if (from == FrameAllocType::OGL && to == FrameAllocType::FF)
        return "downloaded by the GPU service, converted on the transformer's worker";
    if (from == FrameAllocType::OGL && to == FrameAllocType::OGL)
        return "passed through";
    return "delivered by the settings' transformer";
}

const char* SourceKindKey(SourceKind kind) {
    switch (kind) {
        case SourceKind::FF:
            return "ff";
        case SourceKind::OGL:
            return "ogl";
        case SourceKind::Mixed:
            break;
    }
    return "mixed";
}

const char* AllowKey(OutputKinds kinds) {
    switch (kinds) {
        case OutputKinds::FF:
            return "ff";
        case OutputKinds::OGL:
            return "ogl";
        case OutputKinds::Both:
            break;
    }
    return "both";
}

// Stops the run on SIGINT or SIGTERM: a thread of its own waits for the
// signals (blocked everywhere else) and interrupts the bridge being watched,
// so that a consumer blocked in GetFrame returns. A second signal ends the
// process at once.
class InterruptWatcher {
  public:
    // Must run before any other thread starts, so that every thread inherits
    // the blocked signals.
    static void BlockSignals() {
        const sigset_t signals = Signals();
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }

    InterruptWatcher() : m_thread([this] { Wait(); }) {}
    ~InterruptWatcher() {
        m_stopping.store(true, std::memory_order_release);
        pthread_kill(m_thread.native_handle(), SIGUSR1);
        m_thread.join();
    }
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    void Watch(boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> bridge) {
        std::lock_guard lock(m_mutex);
        m_bridge = std::move(bridge);
    }
    bool Interrupted() const noexcept { return m_interrupted.load(std::memory_order_acquire); }

  private:
    static sigset_t Signals() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGUSR1);
        return signals;
    }

    void Wait() noexcept {
        const sigset_t signals = Signals();
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0 || m_stopping.load(std::memory_order_acquire))
                return;
            if (signal == SIGUSR1)
                continue;
            if (m_interrupted.exchange(true, std::memory_order_acq_rel))
                std::_Exit(kExitInterrupted);
            boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> bridge;
            {
                std::lock_guard lock(m_mutex);
                bridge = m_bridge;
            }
            if (bridge) {
                try {
                    bridge->Interrupt();
                } catch (...) {
                    // The consumer's next GetFrame reports what went wrong.
                }
            }
        }
    }

    std::mutex m_mutex;
    boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> m_bridge;  // guarded by m_mutex
    std::atomic<bool> m_interrupted{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// The source the run reads, with what the report needs to know about it.
struct Input {
    boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> stream;
    std::function<std::uint64_t(std::int64_t)> frameNumber;  // of a time stamp
    std::function<std::uint8_t(std::uint64_t)> kindOf;       // of a frame number
    std::uint64_t frameCountHint = 0;                        // 0: unknown
    std::string file;                                        // empty: synthetic
    std::function<std::uint64_t()> framesCopied;             // out of the decoder; file only
};

Input OpenInput(const DemoOptions& options) {
    Input input;
    if (options.input.empty()) {
        SyntheticSourceOptions sourceOptions;
        sourceOptions.kind = options.source;
        sourceOptions.size = options.size;
        sourceOptions.pixFmt = options.sourceFormat;
        sourceOptions.frameCount = options.frames.value_or(DemoOptions::kSyntheticFrames);
        sourceOptions.cost = options.sourceCost;
        const boost::intrusive_ptr<SyntheticSource> source(new SyntheticSource(sourceOptions));
        input.stream = source;
        input.frameNumber = [](std::int64_t timeStamp) {
            return SyntheticSource::IndexOf(timeStamp);
        };
        input.kindOf = [source](std::uint64_t number) { return source->KindOf(number); };
        input.frameCountHint = sourceOptions.frameCount;
        return input;
    }
    FileSourceOptions sourceOptions;
    sourceOptions.path = options.input;
    sourceOptions.kind = options.source;
    const boost::intrusive_ptr<FileSource> source(new FileSource(sourceOptions));
    input.stream = source;
    input.frameNumber = [source](std::int64_t timeStamp) { return source->FrameNumber(timeStamp); };
    input.kindOf = [source](std::uint64_t number) { return source->KindOf(number); };
    input.frameCountHint = source->FrameCountHint();
    input.file = options.input;
    input.framesCopied = [source] { return source->FramesCopied(); };
    return input;
}

// A file that the run will write must be creatable now: checked before the
// run, so that a typo does not cost a whole run. A file made by the check is
// removed again.
void CheckWritable(const std::string& path, const char* what) {
    std::error_code error;
    const bool existed = std::filesystem::exists(path, error);
    if (existed && std::filesystem::is_directory(path, error))
        throw MediaError(fmt::format("{} {}: is a folder", what, path));
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr)
        throw MediaError(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
    std::fclose(file);
    if (!existed)
        std::filesystem::remove(path, error);
}

struct Route {
    std::uint8_t fromKind;
    PixFmt fromFormat;
    std::uint8_t toKind;
    PixFmt toFormat;
    friend auto operator<=>(const Route&, const Route&) = default;
};

struct Outcome {
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped = 0;  // failures raised by frames a seek cut short
    std::uint64_t seeks = 0;
    std::uint64_t seeksTimed = 0;
    Clock::duration seekLatency{};
    Clock::duration elapsed{};
    bool interrupted = false;
    std::map<Route, std::uint64_t> routes;
};

Zolvane::Proc::SettingsFerrolinkVideo MakeSettings(const DemoOptions& options) {
    Zolvane::Proc::SettingsFerrolinkVideo settings;
    if (options.allow != OutputKinds::OGL)
        settings.AllowFF(Zolvane::Proc::SettingsPixelFormatConverter(options.formats, true));
    if (options.allow != OutputKinds::FF)
        settings.AllowOGL();
    settings.SetFrameCountRange({options.rangeMin, options.rangeMax});
    return settings;
}

std::string Describe(const DemoOptions& options, const Input& input,
                     const Zolvane::Proc::FormatCodecVideo& codec, std::uint64_t limit) {
    const char* source = options.source == SourceKind::FF    ? "system-memory (FF)"
                         : options.source == SourceKind::OGL ? "GPU (OGL)"
                                                             : "mixed FF and OGL";
    std::string allowed;
    if (options.allow != OutputKinds::OGL)
        allowed = "system memory (FF) in " + FormatList(options.formats);
    if (options.allow != OutputKinds::FF)
        allowed += (allowed.empty() ? "" : " or ") + KindName(FrameAllocType::OGL);
    const std::string origin =
        input.file.empty()
            ? "the synthetic pattern"
            : fmt::format("{} ({}, {:.3f} frames/s)", input.file, codec.codecName, codec.frameRate);
    return fmt::format(
        "Ferrolink demo: {} frames of {}x{} {} from {}, as {} frames\n"
        "  the bridge may deliver {}, and keeps {} to {} frames ready\n"
        "  busy work per frame: source {} us, consumer {} us; {}\n",
        limit == 0 ? std::string("all") : fmt::format("{}", limit), codec.info.width,
        codec.info.height, FormatName(codec.pixFmt), origin, source, allowed, options.rangeMin,
        options.rangeMax, std::chrono::duration<double, std::micro>(options.sourceCost).count(),
        std::chrono::duration<double, std::micro>(options.consumerCost).count(),
        options.seekEvery == 0
            ? "no seeks"
            : fmt::format("seeks to the start after every {} frames", options.seekEvery));
}

std::pair<std::string, std::string> SplitFirstLine(const std::string& text) {
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string::npos)
        return {text, ""};
    return {text.substr(0, lineEnd), text.substr(lineEnd + 1)};
}

// The description of the failure in flight and the call stack it carries:
// boost::exception types hold both as items, standard ones thrown by the
// bridge hold the call stack after the first line of what().
std::pair<std::string, std::string> DescribeFailure() {
    try {
        throw;
    } catch (const boost::exception& failure) {
        const std::string* description = boost::get_error_info<Zolvane::TagDescription>(failure);
        const std::string* callStack = boost::get_error_info<Zolvane::TagCallStack>(failure);
        if (description != nullptr)
            return {*description, callStack ? *callStack : ""};
        if (const auto* standard = dynamic_cast<const std::exception*>(&failure))
            return SplitFirstLine(standard->what());
    } catch (const std::exception& failure) {
        return SplitFirstLine(failure.what());
    } catch (...) {
    }
    return {"unknown failure", ""};
}

nlohmann::json OptionsJson(const DemoOptions& options) {
    nlohmann::json formats = nlohmann::json::array();
    for (PixFmt format : options.formats)
        formats.push_back(FormatName(format));
    nlohmann::json json{
        {"input", options.input.empty() ? nlohmann::json() : nlohmann::json(options.input)},
        {"output", options.output.empty() ? nlohmann::json() : nlohmann::json(options.output)},
        {"snapshot",
         options.snapshot.empty() ? nlohmann::json() : nlohmann::json(options.snapshot)},
        {"frames", options.frames ? nlohmann::json(*options.frames) : nlohmann::json()},
        {"source", SourceKindKey(options.source)},
        {"allow", AllowKey(options.allow)},
        {"format", formats},
        {"range", {options.rangeMin, options.rangeMax}},
        {"source_cost_us", std::chrono::duration<double, std::micro>(options.sourceCost).count()},
        {"consumer_cost_us",
         std::chrono::duration<double, std::micro>(options.consumerCost).count()},
        {"seek_every", options.seekEvery},
    };
    if (options.input.empty()) {
        json["source_format"] = FormatName(options.sourceFormat);
        json["size"] = fmt::format("{}x{}", options.size.width, options.size.height);
    }
    return json;
}

void PrintJson(const DemoOptions& options, const Input& input,
               const Zolvane::Proc::FormatCodecVideo& codec, const Outcome& outcome,
               const Zolvane::Core::Property& statistics, const std::string& outputCodec) {
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& [route, count] : outcome.routes) {
        routes.push_back({{"from_kind", KindKey(route.fromKind)},
                          {"from_format", FormatName(route.fromFormat)},
                          {"to_kind", KindKey(route.toKind)},
                          {"to_format", FormatName(route.toFormat)},
                          {"frames", count},
                          {"how", RouteName(route.fromKind, route.toKind)}});
    }
    const double seconds = Progress::Seconds(outcome.elapsed);
    nlohmann::json json{
        {"version", DemoVersion()},
        {"options", OptionsJson(options)},
        {"input",
         {{"file", input.file.empty() ? nlohmann::json() : nlohmann::json(input.file)},
          {"codec", codec.codecName},
          {"width", codec.info.width},
          {"height", codec.info.height},
          {"format", FormatName(codec.pixFmt)},
          {"frame_rate", codec.frameRate},
          {"frames_copied",
           input.framesCopied ? nlohmann::json(input.framesCopied()) : nlohmann::json()}}},
        {"frames",
         {{"delivered", outcome.delivered},
          {"failed", outcome.failed},
          {"dropped_by_seek", outcome.dropped}}},
        {"seeks", outcome.seeks},
        {"interrupted", outcome.interrupted},
        {"seconds", seconds},
        {"frames_per_second", Progress::Rate(outcome.delivered, outcome.elapsed)},
        {"routes", routes},
        {"statistics", nlohmann::json::parse(statistics.ToJson())},
    };
    if (!options.output.empty())
        json["output"] = {{"file", options.output}, {"codec", outputCodec}};
    fmt::print("{}\n", json.dump(2));
}

void PrintReport(const DemoOptions& options, const Input& input,
                 const Zolvane::Proc::FormatCodecVideo& codec, std::uint64_t limit,
                 const Outcome& outcome, const Zolvane::Core::Property& statistics) {
    fmt::print("{}\n", Describe(options, input, codec, limit));
    const double seconds = Progress::Seconds(outcome.elapsed);
    fmt::print("Frames: {} delivered, {} failed, {} dropped by a seek{}\n", outcome.delivered,
               outcome.failed, outcome.dropped, outcome.interrupted ? " (stopped by Ctrl-C)" : "");
    fmt::print(
        "Throughput: {} frames in {:.3f} s: {:.1f} frames/s, {:.3f} ms per frame\n",
        outcome.delivered, seconds, Progress::Rate(outcome.delivered, outcome.elapsed),
        outcome.delivered == 0 ? 0.0 : seconds * 1e3 / static_cast<double>(outcome.delivered));
    fmt::print("\nWhat each frame kind went through:\n");
    for (const auto& [route, count] : outcome.routes) {
        fmt::print("  {} {} -> {} {}: {} frames, {}\n", KindName(route.fromKind),
                   FormatName(route.fromFormat), KindName(route.toKind), FormatName(route.toFormat),
                   count, RouteName(route.fromKind, route.toKind));
    }
    if (outcome.seeksTimed != 0) {
        fmt::print("  {} seeks; the first frame read after one came {:.3f} ms later on average\n",
                   outcome.seeks,
                   std::chrono::duration<double, std::milli>(outcome.seekLatency).count() /
                       static_cast<double>(outcome.seeksTimed));
    }
    fmt::print(
        "\nStatistics: the source's tree with the bridge's node added. In the bridge's node,\n"
        "'wait time' is the consumer waiting for converted frames, 'Thread time' the\n"
        "producer reading the source, 'Thread push time' the producer queuing and waiting\n"
        "for room; Transformer_N are the transformers in use, for FF frames before OGL.\n\n{}",
        statistics.ToText());
}

int Run(const DemoOptions& options, InterruptWatcher& watcher) {
    // Everything that can be checked before the run is.
    if (!options.output.empty()) {
        VideoFileWriter::DefaultCodecFor(options.output);
        CheckWritable(options.output, "--output");
    }
    if (!options.snapshot.empty())
        CheckWritable(options.snapshot, "--snapshot");
    const Input input = OpenInput(options);
    const Zolvane::Proc::FormatCodecVideo codec = input.stream->GetFormatCodec();
    std::optional<VideoFileWriter> writer;
    if (!options.output.empty())
        writer.emplace(options.output, codec.frameRate);

    // A file with seeks needs an end of its own: as many frames as it holds.
    std::uint64_t limit = options.frames.value_or(0);
    if (limit == 0 && options.seekEvery != 0)
        limit = input.frameCountHint != 0 ? input.frameCountHint : DemoOptions::kSyntheticFrames;

    boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> bridge =
        Zolvane::Proc::CreateFerrolinkVideo(input.stream,
                                            Zolvane::Proc::CreateStandardEffectFactory());
    bridge->Initialize(MakeSettings(options));
    watcher.Watch(bridge);

    Outcome outcome;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> last;
    std::uint64_t taken = 0;  // GetFrame calls that gave a frame or a failure
    // A failure ends the bridge's producer when the source raised it (or the
    // conversion that runs on the producer did); the run goes on from the
    // source's position past it, as long as that moves forward.
    std::uint64_t failuresInARow = 0;
    std::int64_t resumedAt = std::numeric_limits<std::int64_t>::min();
    bool awaitingSeek = false;  // a seek was asked for, its first frame is still due
    Clock::time_point seekStart{};
    Progress progress(limit != 0 ? limit : input.frameCountHint);
    const auto start = Clock::now();
    try {
        while ((limit == 0 || outcome.delivered < limit) && !watcher.Interrupted()) {
            boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame;
            try {
                frame = bridge->GetFrame();
            } catch (...) {
                ++taken;
                if (watcher.Interrupted())
                    break;
                if (awaitingSeek) {
                    ++outcome.dropped;
                    continue;
                }
                ++outcome.failed;
                ++failuresInARow;
                progress.Interject();
                fmt::print(stderr, "ferrolink-demo: frame {} failed: {}\n", taken,
                           DescribeFailure().first);
                continue;
            }
            if (!frame) {
                const std::int64_t position = input.stream->GetPosition();
                if (failuresInARow == 0 || failuresInARow > kMostFailuresInARow ||
                    input.stream->IsFinished() || position <= resumedAt) {
                    break;
                }
                resumedAt = position;
                bridge->Seek(position, nullptr);
                continue;
            }
            failuresInARow = 0;
            ++taken;
            const std::uint64_t number = input.frameNumber(frame->GetTimeStamp());
            // Frames queued before a seek come first; the first one read after
            // it is frame 0 again.
            if (awaitingSeek && number == 0) {
                outcome.seekLatency += Clock::now() - seekStart;
                ++outcome.seeksTimed;
                awaitingSeek = false;
            }
            ++outcome.routes[{input.kindOf(number), codec.pixFmt,
                              frame->GetFrameAllocType().Value(), frame->GetPixFmt()}];
            BusySpin(options.consumerCost);
            if (writer)
                writer->Write(frame);
            last = std::move(frame);
            ++outcome.delivered;
            progress.Update(outcome.delivered, Clock::now() - start);
            if (options.seekEvery != 0 && outcome.delivered % options.seekEvery == 0 &&
                (limit == 0 || outcome.delivered < limit)) {
                if (!awaitingSeek)
                    seekStart = Clock::now();
                awaitingSeek = true;
                bridge->Seek(0, nullptr);
                ++outcome.seeks;
            }
        }
    } catch (...) {
        progress.Interject();
        watcher.Watch(nullptr);
        throw;
    }
    outcome.elapsed = Clock::now() - start;
    outcome.interrupted = watcher.Interrupted();
    progress.Finish(outcome.delivered, outcome.failed, outcome.dropped, outcome.elapsed);
    watcher.Watch(nullptr);
    if (!outcome.interrupted)
        bridge->StopStream();
    const Zolvane::Core::Property statistics = bridge->GetStatistic();
    // Released before the report: joins whatever still runs.
    bridge.reset();

    std::string outputCodec;
    if (writer) {
        writer->Finish();
        outputCodec = writer->CodecName();
    }
    if (options.json)
        PrintJson(options, input, codec, outcome, statistics, outputCodec);
    else
        PrintReport(options, input, codec, limit, outcome, statistics);
    std::FILE* notes = options.json ? stderr : stdout;
    if (writer) {
        fmt::print(notes, "{}{} frames written to {} ({})\n", options.json ? "" : "\n",
                   writer->FramesWritten(), options.output, outputCodec);
    }
    if (!options.snapshot.empty() && last) {
        WritePngSnapshot(last, options.snapshot);
        fmt::print(notes, "{}Snapshot of frame {} written to {}\n", options.json ? "" : "\n",
                   input.frameNumber(last->GetTimeStamp()), options.snapshot);
    }
    if (outcome.interrupted)
        return kExitInterrupted;
    return outcome.failed != 0 ? 1 : 0;
}

void PrintFailure() {
    const auto [description, callStack] = DescribeFailure();
    fmt::print(stderr, "ferrolink-demo: {}\n", description);
    if (callStack.empty())
        return;
    std::vector<std::string> lines;
    boost::algorithm::split(lines, callStack, [](char c) { return c == '\n'; });
    fmt::print(stderr, "  call stack:\n");
    for (const std::string& line : lines) {
        if (!line.empty())
            fmt::print(stderr, "    {}\n", line);
    }
}

}  // namespace
}  // namespace Ferrolink::Samples

int main(int argc, char** argv) {
    using namespace Ferrolink::Samples;
    InterruptWatcher::BlockSignals();
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);
    // The libraries' own messages would repeat what the failures say.
    av_log_set_level(AV_LOG_QUIET);

    std::optional<DemoOptions> options;
    try {
        options = ParseDemoOptions(argc, argv, std::cout);
    } catch (const BadOption& error) {
        fmt::print(stderr, "ferrolink-demo: {} (see --help)\n", error.what());
        return 2;
    }
    if (!options)
        return 0;
    InterruptWatcher watcher;
    try {
        return Run(*options, watcher);
    } catch (const MediaError& error) {
        fmt::print(stderr, "ferrolink-demo: {}\n", error.what());
        return 1;
    } catch (...) {
        PrintFailure();
        return 1;
    }
}
