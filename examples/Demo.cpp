// The sample host: builds a source on the stand-in host (a synthetic pattern
// or a video file), wraps it in the bridge with the standard effect factory,
// pulls every frame as a consumer would and reports what happened.
//
// With --streams N it drives N bridges over N sources of the same input at
// once, each pulled by a consumer thread of its own.
//
// A failure raised by one GetFrame is reported on its own line and the run
// goes on (after a failure that ended the bridge's producer, from the
// source's position past it). After a seek, the frames queued before it and
// the failures raised before the first frame read after it are what the seek
// dropped: counted apart, per seek, and neither written nor counted as
// delivered.
//
// Nothing the run may write harms a file: outputs that are the input are
// refused, existing files are kept unless -y is given, and files are written
// under a temporary name and put in place when finished.
//
// Exit status: 0 every frame delivered, 1 a frame failed for another reason
// or the run could not go on (the input, the bridge, a file), 2 a bad command
// line or an output refused before the run, 130 stopped by Ctrl-C (or
// SIGTERM).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

#include "Base/Mutex.h"
#include "BusySpin.h"
#include "DemoOptions.h"
#include "FileSource.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Proc/diagnostics/Exceptions.h"
#include "Progress.h"
#include "StepLog.h"
#include "SyntheticSource.h"
#include "VideoFileWriter.h"
#include "Zolvane/Exception.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::PixFmt;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr int kExitBadCommandLine = 2;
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

// What the bridge did to a frame of one kind to deliver it in another: the
// steps its effects noted (which effect, on which thread, whether it changed
// the frame); a GPU frame delivered in system memory is first read back, in
// the delivered format where the GPU service has it, by a task that the
// service runs on its context thread.
std::string How(std::uint8_t from, std::uint8_t to, PixFmt delivered,
                const std::vector<Step>& steps) {
    std::string how;
    if (from == FrameAllocType::OGL && to == FrameAllocType::FF) {
        const bool convertedAfter =
            std::any_of(steps.begin(), steps.end(), [](const Step& step) { return step.changed; });
        how = convertedAfter ? "read back by a GPU service task on its context thread"
                             : fmt::format(
                                   "read back as {} by a GPU service task on its context "
                                   "thread",
                                   FormatName(delivered));
    }
    for (const Step& step : steps)
        how += (how.empty() ? "" : ", then ") + Describe(step);
    return how.empty() ? "passed through unchanged" : how;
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
// signals (blocked in every thread from the process's start, see
// BlockStopSignals) and interrupts the bridges being watched, so that
// consumers blocked in GetFrame return. A second signal ends the process at
// once.
class InterruptWatcher {
  public:
    static sigset_t Signals() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGUSR1);
        return signals;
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
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_bridges.push_back(std::move(bridge));
    }
    void Forget() {
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_bridges.clear();
    }
    bool Interrupted() const noexcept { return m_interrupted.load(std::memory_order_acquire); }

  private:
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
            std::vector<boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo>> bridges;
            {
                const Zolvane::Base::MutexLock lock(m_mutex);
                bridges = m_bridges;
            }
            for (const auto& bridge : bridges) {
                try {
                    bridge->Interrupt();
                } catch (...) {
                    // The consumer's next GetFrame reports what went wrong.
                }
            }
        }
    }

    Zolvane::Base::Mutex m_mutex;
    std::vector<boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo>> m_bridges
        ZOLVANE_GUARDED_BY(m_mutex);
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

// The file a name stands for, after links; none when nothing is there.
std::optional<struct stat> FileAt(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether two names, of files that may not be there yet, are one.
bool SameName(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::weakly_canonical(std::filesystem::absolute(a), error) ==
           std::filesystem::weakly_canonical(std::filesystem::absolute(b), error);
}

// Refuses, before anything is opened for writing, an output that would harm
// a file: the input itself (by any name: a link, a hard link, another path),
// the other output, a folder, or an existing file without -y.
void RefuseHarm(const DemoOptions& options, const char* option, const std::string& path,
                const std::string& other) {
    if (!other.empty() && SameName(path, other))
        throw BadOption(fmt::format("--{} {}: is also the other output", option, path));
    const std::string target = VideoFileWriter::FirstFileOf(path);
    const std::optional<struct stat> existing = FileAt(target);
    if (!existing)
        return;
    if (!options.input.empty()) {
        if (const auto input = FileAt(options.input); input && SameFile(*input, *existing)) {
            throw BadOption(fmt::format("--{} {}: is the input file {}; refused, nothing written",
                                        option, path, options.input));
        }
    }
    if (!other.empty()) {
        if (const auto second = FileAt(other); second && SameFile(*second, *existing))
            throw BadOption(fmt::format("--{} {}: is also the other output", option, path));
    }
    if (S_ISDIR(existing->st_mode))
        throw BadOption(fmt::format("--{} {}: is a folder", option, path));
    switch (options.overwrite) {
        case Overwrite::Yes:
            return;
        case Overwrite::No:
            throw BadOption(
                fmt::format("--{} {}: the file exists and -n keeps it", option, target));
        case Overwrite::Refuse:
            break;
    }
    throw BadOption(fmt::format("--{} {}: the file exists; give -y to replace it (-n never does)",
                                option, target));
}

Zolvane::Proc::SettingsFerrolinkVideo MakeSettings(const DemoOptions& options) {
    Zolvane::Proc::SettingsFerrolinkVideo settings;
    if (options.allow != OutputKinds::OGL)
        settings.AllowFF(Zolvane::Proc::SettingsPixelFormatConverter(options.formats, true));
    if (options.allow != OutputKinds::FF)
        settings.AllowOGL();
    settings.SetFrameCountRange({options.rangeMin, options.rangeMax});
    return settings;
}

// Values that the bridge's settings refuse, as bad options. (--format none
// is left to the bridge on purpose, to show its own settings error.)
void RefuseBadSettings(const DemoOptions& options) {
    try {
        Zolvane::Proc::SettingsFerrolinkVideo settings;
        settings.SetFrameCountRange({options.rangeMin, options.rangeMax});
    } catch (const Zolvane::Proc::SettingsException& refused) {
        const std::string* description = boost::get_error_info<Zolvane::TagDescription>(refused);
        throw BadOption(fmt::format("--range {}:{}: {}", options.rangeMin, options.rangeMax,
                                    description != nullptr ? *description : "refused"));
    }
}

// The writer of --output or --snapshot, its temporary file already made.
std::unique_ptr<VideoFileWriter> MakeWriter(const DemoOptions& options, const char* option,
                                            const std::string& path, double frameRate, bool audio) {
    VideoFileWriterOptions writerOptions;
    writerOptions.path = path;
    writerOptions.frameRate = frameRate;
    writerOptions.replace = options.overwrite == Overwrite::Yes;
    writerOptions.from = options.input;
    writerOptions.copyAudio = audio;
    try {
        return std::make_unique<VideoFileWriter>(writerOptions);
    } catch (const MediaError& refused) {
        throw BadOption(fmt::format("--{} {}", option, refused.what()));
    }
}

// The lines a run prints besides its report, by verbosity.
class Console {
  public:
    Console(Verbosity verbosity, bool json) : m_verbosity(verbosity), m_json(json) {}

    // Failures: always, one line each.
    template <class... Args>
    void Error(fmt::format_string<Args...> format, Args&&... args) const {
        const Zolvane::Base::MutexLock lock(m_mutex);
        fmt::print(stderr, "ferrolink-demo: {}\n",
                   fmt::format(format, std::forward<Args>(args)...));
    }
    // Notes about the files: on stdout after the report, on stderr with --json.
    void Note(const std::string& text) const {
        if (m_verbosity == Verbosity::Quiet)
            return;
        const Zolvane::Base::MutexLock lock(m_mutex);
        fmt::print(m_json ? stderr : stdout, "{}\n", text);
    }
    bool Verbose() const noexcept { return m_verbosity == Verbosity::Verbose; }
    bool Quiet() const noexcept { return m_verbosity == Verbosity::Quiet; }

  private:
    const Verbosity m_verbosity;
    const bool m_json;
    mutable Zolvane::Base::Mutex m_mutex;  // keeps the lines of several consumers whole
};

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

struct Route {
    std::uint8_t fromKind;
    PixFmt fromFormat;
    std::uint8_t toKind;
    PixFmt toFormat;
    std::string how;
    friend auto operator<=>(const Route&, const Route&) = default;
};

struct Outcome {
    std::uint64_t delivered = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped = 0;             // frames and failures that a seek made stale
    std::vector<std::uint64_t> seekDrops;  // of each seek
    std::uint64_t seeksTimed = 0;
    Clock::duration seekLatency{};
    Clock::duration elapsed{};
    std::map<Route, std::uint64_t> routes;

    std::uint64_t Seeks() const noexcept { return seekDrops.size(); }
};

// The progress display shared by the consumers of all streams.
class SharedProgress {
  public:
    SharedProgress(std::uint64_t total, bool shown) : m_progress(total), m_shown(shown) {}

    void Delivered(Clock::duration elapsed) {
        const std::uint64_t done = m_done.fetch_add(1, std::memory_order_relaxed) + 1;
        if (!m_shown)
            return;
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_progress.Update(done, elapsed);
    }
    // Ends a bar on the screen, so that a message starts on its own line.
    void Interject() {
        const Zolvane::Base::MutexLock lock(m_mutex);
        m_progress.Interject();
    }
    void Finish(std::uint64_t failed, std::uint64_t dropped, Clock::duration elapsed) {
        const Zolvane::Base::MutexLock lock(m_mutex);
        if (m_shown)
            m_progress.Finish(m_done.load(std::memory_order_relaxed), failed, dropped, elapsed);
    }

  private:
    Zolvane::Base::Mutex m_mutex;
    Progress m_progress ZOLVANE_GUARDED_BY(m_mutex);
    const bool m_shown;
    std::atomic<std::uint64_t> m_done{0};
};

// One bridge over its own source, pulled by a consumer thread of its own.
struct StreamRun {
    std::size_t index = 0;
    Input input;
    Zolvane::Proc::FormatCodecVideo codec;
    std::shared_ptr<StepLog> steps = std::make_shared<StepLog>();
    boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> bridge;
    Outcome outcome;
    Zolvane::Core::Property statistics;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> last;
    std::exception_ptr failure;  // what ended the stream's run early
};

// What the consumers share: the options, the end, the outputs and the display.
struct RunContext {
    const DemoOptions& options;
    const Console& console;
    InterruptWatcher& watcher;
    SharedProgress& progress;
    VideoFileWriter* writer;  // stream 0's, or null
    std::uint64_t limit;      // frames per stream; 0: all
    Clock::time_point start;
};

// The state of one consumer's loop between GetFrame calls.
class Consumer {
  public:
    Consumer(const RunContext& run, StreamRun& stream) : m_run(run), m_stream(stream) {}

    void Run() {
        const std::uint64_t limit = m_run.limit;
        Outcome& outcome = m_stream.outcome;
        while ((limit == 0 || outcome.delivered < limit) && !m_run.watcher.Interrupted()) {
            boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame;
            try {
                frame = m_stream.bridge->GetFrame();
            } catch (...) {
                if (m_run.watcher.Interrupted())
                    break;
                TakeFailure();
                continue;
            }
            if (!frame) {
                if (!Resume())
                    break;
                continue;
            }
            TakeFrame(std::move(frame));
        }
    }

  private:
    void TakeFailure() {
        ++m_taken;
        Outcome& outcome = m_stream.outcome;
        if (m_awaitingSeek) {
            ++outcome.dropped;
            ++outcome.seekDrops.back();
            return;
        }
        ++outcome.failed;
        ++m_failuresInARow;
        m_run.progress.Interject();
        const std::string description = DescribeFailure().first;
        if (m_run.options.streams > 1)
            m_run.console.Error("stream {}: frame {} failed: {}", m_stream.index, m_taken,
                                description);
        else
            m_run.console.Error("frame {} failed: {}", m_taken, description);
    }

    // After the frames end: a failure ends the bridge's producer when the
    // source raised it (or the conversion that runs on the producer did); the
    // run goes on from the source's position past it, as long as that moves
    // forward.
    bool Resume() {
        const auto& source = m_stream.input.stream;
        const std::int64_t position = source->GetPosition();
        if (m_failuresInARow == 0 || m_failuresInARow > kMostFailuresInARow ||
            source->IsFinished() || position <= m_resumedAt) {
            return false;
        }
        m_resumedAt = position;
        m_stream.bridge->Seek(position, nullptr);
        return true;
    }

    void TakeFrame(boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame) {
        m_failuresInARow = 0;
        ++m_taken;
        Outcome& outcome = m_stream.outcome;
        const std::uint64_t number = m_stream.input.frameNumber(frame->GetTimeStamp());
        const std::vector<Step> steps = m_stream.steps->Take(frame->GetTimeStamp());
        if (m_awaitingSeek) {
            // Queued before the seek: later than the last frame taken. The
            // first frame read after it goes back to the start.
            if (m_lastNumber && number > *m_lastNumber) {
                ++outcome.dropped;
                ++outcome.seekDrops.back();
                return;
            }
            outcome.seekLatency += Clock::now() - m_seekStart;
            ++outcome.seeksTimed;
            m_awaitingSeek = false;
        }
        m_lastNumber = number;
        const std::uint8_t from = m_stream.input.kindOf(number);
        const std::uint8_t to = frame->GetFrameAllocType().Value();
        ++outcome.routes[{from, m_stream.codec.pixFmt, to, frame->GetPixFmt(),
                          How(from, to, frame->GetPixFmt(), steps)}];
        BusySpin(m_run.options.consumerCost);
        if (m_run.writer != nullptr && m_stream.index == 0)
            m_run.writer->Write(frame);
        m_stream.last = std::move(frame);
        ++outcome.delivered;
        ++m_sinceSeek;
        m_run.progress.Delivered(Clock::now() - m_run.start);
        const std::uint64_t every = m_run.options.seekEvery;
        if (every != 0 && m_sinceSeek == every &&
            (m_run.limit == 0 || outcome.delivered < m_run.limit)) {
            m_seekStart = Clock::now();
            m_awaitingSeek = true;
            m_sinceSeek = 0;
            outcome.seekDrops.push_back(0);
            m_stream.bridge->Seek(0, nullptr);
        }
    }

    const RunContext& m_run;
    StreamRun& m_stream;
    std::uint64_t m_taken = 0;  // GetFrame calls that gave a frame or a failure
    std::uint64_t m_failuresInARow = 0;
    std::int64_t m_resumedAt = std::numeric_limits<std::int64_t>::min();
    bool m_awaitingSeek = false;  // a seek was asked for, its first frame is still due
    std::uint64_t m_sinceSeek = 0;
    std::optional<std::uint64_t> m_lastNumber;
    Clock::time_point m_seekStart{};
};

std::string Describe(const DemoOptions& options, const StreamRun& stream, std::uint64_t limit) {
    const Input& input = stream.input;
    const Zolvane::Proc::FormatCodecVideo& codec = stream.codec;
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
    const std::string streams =
        options.streams > 1 ? fmt::format(" on each of {} streams", options.streams) : "";
    return fmt::format(
        "Ferrolink demo: {} frames of {}x{} {} from {}, as {} frames{}\n"
        "  the bridge may deliver {}, and keeps {} to {} frames ready\n"
        "  busy work per frame: source {} us, consumer {} us; {}\n",
        limit == 0 ? std::string("all") : fmt::format("{}", limit), codec.info.width,
        codec.info.height, FormatName(codec.pixFmt), origin, source, streams, allowed,
        options.rangeMin, options.rangeMax,
        std::chrono::duration<double, std::micro>(options.sourceCost).count(),
        std::chrono::duration<double, std::micro>(options.consumerCost).count(),
        options.seekEvery == 0
            ? "no seeks"
            : fmt::format("seeks to the start after every {} frames", options.seekEvery));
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
        {"streams", options.streams},
    };
    if (options.input.empty()) {
        json["source_format"] = FormatName(options.sourceFormat);
        json["size"] = fmt::format("{}x{}", options.size.width, options.size.height);
    }
    return json;
}

nlohmann::json RoutesJson(const std::map<Route, std::uint64_t>& routes) {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& [route, count] : routes) {
        json.push_back({{"from_kind", KindKey(route.fromKind)},
                        {"from_format", FormatName(route.fromFormat)},
                        {"to_kind", KindKey(route.toKind)},
                        {"to_format", FormatName(route.toFormat)},
                        {"frames", count},
                        {"how", route.how}});
    }
    return json;
}

nlohmann::json FramesJson(const Outcome& outcome) {
    return {{"delivered", outcome.delivered},
            {"failed", outcome.failed},
            {"dropped_by_seek", outcome.dropped}};
}

// The streams' outcomes added up; elapsed is the whole run's.
Outcome Total(const std::vector<StreamRun>& streams, Clock::duration elapsed) {
    Outcome total;
    for (const StreamRun& stream : streams) {
        const Outcome& outcome = stream.outcome;
        total.delivered += outcome.delivered;
        total.failed += outcome.failed;
        total.dropped += outcome.dropped;
        total.seekDrops.insert(total.seekDrops.end(), outcome.seekDrops.begin(),
                               outcome.seekDrops.end());
        total.seeksTimed += outcome.seeksTimed;
        total.seekLatency += outcome.seekLatency;
        for (const auto& [route, count] : outcome.routes)
            total.routes[route] += count;
    }
    total.elapsed = elapsed;
    return total;
}

struct Report {
    const DemoOptions& options;
    const std::vector<StreamRun>& streams;
    const Outcome& total;
    std::uint64_t limit;
    bool interrupted;
    const VideoFileWriter* writer;
};

void PrintJson(const Report& report) {
    const StreamRun& first = report.streams.front();
    const Zolvane::Proc::FormatCodecVideo& codec = first.codec;
    nlohmann::json streams = nlohmann::json::array();
    for (const StreamRun& stream : report.streams) {
        const Outcome& outcome = stream.outcome;
        streams.push_back(
            {{"frames", FramesJson(outcome)},
             {"seeks", outcome.Seeks()},
             {"dropped_by_each_seek", outcome.seekDrops},
             {"seconds", Progress::Seconds(outcome.elapsed)},
             {"frames_per_second", Progress::Rate(outcome.delivered, outcome.elapsed)},
             {"routes", RoutesJson(outcome.routes)},
             {"statistics", nlohmann::json::parse(stream.statistics.ToJson())}});
    }
    // Frames the file sources had to copy out of the decoder's buffers, over
    // every stream; null for the synthetic pattern.
    nlohmann::json framesCopied;
    if (first.input.framesCopied) {
        std::uint64_t copied = 0;
        for (const StreamRun& stream : report.streams)
            copied += stream.input.framesCopied();
        framesCopied = copied;
    }
    const Outcome& total = report.total;
    nlohmann::json json{
        {"version", DemoVersion()},
        {"options", OptionsJson(report.options)},
        {"input",
         {{"file", first.input.file.empty() ? nlohmann::json() : nlohmann::json(first.input.file)},
          {"codec", codec.codecName},
          {"width", codec.info.width},
          {"height", codec.info.height},
          {"format", FormatName(codec.pixFmt)},
          {"frame_rate", codec.frameRate},
          {"frames_copied", framesCopied}}},
        {"frames", FramesJson(total)},
        {"seeks", total.Seeks()},
        {"dropped_by_each_seek", total.seekDrops},
        {"interrupted", report.interrupted},
        {"seconds", Progress::Seconds(total.elapsed)},
        {"frames_per_second", Progress::Rate(total.delivered, total.elapsed)},
        {"routes", RoutesJson(total.routes)},
        {"statistics", nlohmann::json::parse(first.statistics.ToJson())},
        {"streams", streams},
    };
    if (report.writer != nullptr) {
        json["output"] = {{"file", report.options.output},
                          {"codec", report.writer->CodecName()},
                          {"frames", report.writer->FramesWritten()},
                          {"audio_packets", report.writer->AudioPacketsCopied()}};
    }
    fmt::print("{}\n", json.dump(2));
}

void PrintThroughput(const char* label, const Outcome& outcome) {
    const double seconds = Progress::Seconds(outcome.elapsed);
    fmt::print(
        "{}: {} frames in {:.3f} s: {:.1f} frames/s, {:.3f} ms per frame\n", label,
        outcome.delivered, seconds, Progress::Rate(outcome.delivered, outcome.elapsed),
        outcome.delivered == 0 ? 0.0 : seconds * 1e3 / static_cast<double>(outcome.delivered));
}

std::string SeekLine(const Outcome& outcome) {
    std::string drops;
    for (std::uint64_t count : outcome.seekDrops)
        drops += fmt::format("{}{}", drops.empty() ? "" : ", ", count);
    return fmt::format(
        "  {} seeks, dropping {} frames queued before them; the first frame read after one came "
        "{:.3f} ms later on average\n",
        outcome.Seeks(), drops,
        std::chrono::duration<double, std::milli>(outcome.seekLatency).count() /
            static_cast<double>(outcome.seeksTimed));
}

void PrintReport(const Report& report) {
    const Outcome& total = report.total;
    fmt::print("{}\n", Describe(report.options, report.streams.front(), report.limit));
    fmt::print("Frames: {} delivered, {} failed, {} dropped by a seek{}\n", total.delivered,
               total.failed, total.dropped, report.interrupted ? " (stopped by Ctrl-C)" : "");
    PrintThroughput("Throughput", total);
    if (report.streams.size() > 1) {
        for (const StreamRun& stream : report.streams) {
            const Outcome& outcome = stream.outcome;
            fmt::print(
                "  stream {}: {} delivered, {} failed, {} dropped by a seek, {:.1f} frames/s\n",
                stream.index, outcome.delivered, outcome.failed, outcome.dropped,
                Progress::Rate(outcome.delivered, outcome.elapsed));
        }
    }
    fmt::print("\nWhat each frame kind went through:\n");
    for (const auto& [route, count] : total.routes) {
        fmt::print("  {} {} -> {} {}: {} frames, {}\n", KindName(route.fromKind),
                   FormatName(route.fromFormat), KindName(route.toKind), FormatName(route.toFormat),
                   count, route.how);
    }
    if (total.seeksTimed != 0)
        fmt::print("{}", SeekLine(total));
    fmt::print(
        "\nStatistics: the source's tree with the bridge's node added{}. In the bridge's node,\n"
        "'wait time' is the consumer waiting for converted frames, 'Thread time' the\n"
        "producer reading the source, 'Thread push time' the producer queuing and waiting\n"
        "for room; Transformer_N are the transformers in use, for FF frames before OGL.\n\n{}",
        report.streams.size() > 1 ? " (stream 0's)" : "",
        report.streams.front().statistics.ToText());
}

// The sources and bridges of every stream, set up and watched.
std::vector<StreamRun> OpenStreams(const DemoOptions& options, InterruptWatcher& watcher) {
    std::vector<StreamRun> streams(options.streams);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        StreamRun& stream = streams[i];
        stream.index = i;
        stream.input = OpenInput(options);
        stream.input.stream = ObserveSource(stream.input.stream, stream.steps);
        stream.codec = stream.input.stream->GetFormatCodec();
        stream.bridge = Zolvane::Proc::CreateFerrolinkVideo(
            stream.input.stream,
            ObserveEffects(Zolvane::Proc::CreateStandardEffectFactory(), stream.steps));
        stream.bridge->Initialize(MakeSettings(options));
        watcher.Watch(stream.bridge);
    }
    return streams;
}

// Runs every stream's consumer on a thread of its own; returns once all
// have ended. A stream whose run failed keeps its failure.
void Consume(const RunContext& run, std::vector<StreamRun>& streams) {
    std::vector<std::thread> consumers;
    consumers.reserve(streams.size());
    std::latch ready(static_cast<std::ptrdiff_t>(streams.size()));
    for (StreamRun& stream : streams) {
        consumers.emplace_back([&run, &stream, &ready] {
            ready.arrive_and_wait();
            try {
                Consumer(run, stream).Run();
            } catch (...) {
                stream.failure = std::current_exception();
            }
            stream.outcome.elapsed = Clock::now() - run.start;
        });
    }
    for (std::thread& consumer : consumers)
        consumer.join();
}

// Stops every bridge, keeps its statistics and releases it: joins whatever
// still runs.
void StopStreams(std::vector<StreamRun>& streams, bool interrupted) {
    for (StreamRun& stream : streams) {
        if (!interrupted && !stream.failure)
            stream.bridge->StopStream();
        stream.statistics = stream.bridge->GetStatistic();
        stream.bridge.reset();
    }
}

// The frames each stream pulls: a run with seeks needs an end of its own, as
// many frames as the input holds.
std::uint64_t FrameLimit(const DemoOptions& options, const Input& input) {
    const std::uint64_t limit = options.frames.value_or(0);
    if (limit != 0 || options.seekEvery == 0)
        return limit;
    return input.frameCountHint != 0 ? input.frameCountHint : DemoOptions::kSyntheticFrames;
}

// Everything that can be checked before the run is, before anything is
// opened for writing.
void RefuseBeforeRun(const DemoOptions& options) {
    RefuseBadSettings(options);
    if (!options.output.empty())
        RefuseHarm(options, "output", options.output, options.snapshot);
    if (!options.snapshot.empty()) {
        if (!VideoFileWriter::IsSingleImage(options.snapshot))
            throw BadOption(fmt::format("--snapshot {}: not an image name (.png, .jpg, ...)",
                                        options.snapshot));
        RefuseHarm(options, "snapshot", options.snapshot, options.output);
    }
}

// The writers of --output and --snapshot, each with its temporary file made.
struct Outputs {
    std::unique_ptr<VideoFileWriter> video;
    std::unique_ptr<VideoFileWriter> snapshot;
};

Outputs MakeOutputs(const DemoOptions& options, const Console& console, const StreamRun& first) {
    Outputs outputs;
    const double rate = first.codec.frameRate;
    if (!options.output.empty()) {
        const bool audio = options.audio && !first.input.file.empty();
        outputs.video =
            MakeWriter(options, "output", options.output, rate, audio && options.seekEvery == 0);
        if (audio && options.seekEvery != 0)
            console.Note("--output: the input's audio is left out, as the run seeks");
    }
    if (!options.snapshot.empty())
        outputs.snapshot = MakeWriter(options, "snapshot", options.snapshot, rate, false);
    return outputs;
}

// Says what went into the files, and writes the snapshot.
void CompleteOutputs(const DemoOptions& options, const Console& console, const Outputs& outputs,
                     const StreamRun& first) {
    const char* gap = options.json ? "" : "\n";
    if (const VideoFileWriter* video = outputs.video.get()) {
        for (const std::string& note : video->Notes())
            console.Note(fmt::format("--output: {}", note));
        const std::uint64_t audio = video->AudioPacketsCopied();
        console.Note(fmt::format("{}{} frames{} written to {} ({})", gap, video->FramesWritten(),
                                 audio != 0 ? fmt::format(" and {} audio packets", audio) : "",
                                 options.output, video->CodecName()));
    }
    if (outputs.snapshot && first.last) {
        outputs.snapshot->Write(first.last);
        outputs.snapshot->Finish();
        console.Note(fmt::format("{}Snapshot of frame {} written to {}", gap,
                                 first.input.frameNumber(first.last->GetTimeStamp()),
                                 options.snapshot));
    }
}

int Run(const DemoOptions& options, const Console& console, InterruptWatcher& watcher) {
    RefuseBeforeRun(options);
    std::vector<StreamRun> streams = OpenStreams(options, watcher);
    const StreamRun& first = streams.front();
    const Outputs outputs = MakeOutputs(options, console, first);

    const std::uint64_t limit = FrameLimit(options, first.input);
    const std::uint64_t total = (limit != 0 ? limit : first.input.frameCountHint) * options.streams;
    SharedProgress progress(total, !console.Quiet());
    const RunContext run{options, console,     watcher, progress, outputs.video.get(),
                         limit,   Clock::now()};
    Consume(run, streams);
    const Clock::duration elapsed = Clock::now() - run.start;
    const bool interrupted = watcher.Interrupted();
    watcher.Forget();
    StopStreams(streams, interrupted);
    for (const StreamRun& stream : streams) {
        if (stream.failure) {
            progress.Interject();
            std::rethrow_exception(stream.failure);
        }
    }
    const Outcome sum = Total(streams, elapsed);
    progress.Finish(sum.failed, sum.dropped, elapsed);

    if (outputs.video)
        outputs.video->Finish();
    const Report report{options, streams, sum, limit, interrupted, outputs.video.get()};
    if (options.json)
        PrintJson(report);
    else if (!console.Quiet())
        PrintReport(report);
    CompleteOutputs(options, console, outputs, first);
    if (interrupted)
        return kExitInterrupted;
    return sum.failed != 0 ? kExitFailed : 0;
}

// A failure that ended the run: one line, with the call stack it carries
// only when asked for.
void PrintFailure(const Console& console) {
    const auto [description, callStack] = DescribeFailure();
    console.Error("{}", description);
    if (callStack.empty() || !console.Verbose())
        return;
    std::vector<std::string> lines;
    boost::algorithm::split(lines, callStack, [](char c) { return c == '\n'; });
    fmt::print(stderr, "  call stack:\n");
    for (const std::string& line : lines) {
        if (!line.empty())
            fmt::print(stderr, "    {}\n", line);
    }
}

void PrintJsonError(const std::string& error, int status) {
    const nlohmann::json json{
        {"version", DemoVersion()}, {"error", error}, {"exit_status", status}};
    fmt::print("{}\n", json.dump(2));
}

bool AsksForJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            return true;
    }
    return false;
}

// Runs before the process's initialisers (and so before any thread a library
// may start): every thread inherits the blocked signals, and a Ctrl-C that
// comes before the watcher waits for it stays pending until it does.
void BlockStopSignals(int /*argc*/, char** /*argv*/, char** /*environment*/) {
    const sigset_t signals = InterruptWatcher::Signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void SetUpLogging(const char* program, Verbosity verbosity) {
    FLAGS_logtostderr = true;
    // The bridge's own error records repeat, at length, the failures that
    // the run reports in one line.
    FLAGS_minloglevel = verbosity == Verbosity::Verbose ? google::GLOG_INFO : google::GLOG_FATAL;
    google::InitGoogleLogging(program);
    av_log_set_level(verbosity == Verbosity::Verbose ? AV_LOG_WARNING : AV_LOG_QUIET);
}

}  // namespace
}  // namespace Ferrolink::Samples

__attribute__((section(".preinit_array"), used)) static void (*const kBlockStopSignals)(
    int, char**, char**) = &Ferrolink::Samples::BlockStopSignals;

int main(int argc, char** argv) {
    using namespace Ferrolink::Samples;
    std::optional<DemoOptions> options;
    try {
        options = ParseDemoOptions(argc, argv, std::cout);
    } catch (const BadOption& error) {
        if (AsksForJson(argc, argv))
            PrintJsonError(error.what(), kExitBadCommandLine);
        fmt::print(stderr, "ferrolink-demo: {} (see --help)\n", error.what());
        return kExitBadCommandLine;
    }
    if (!options)
        return 0;
    SetUpLogging(argv[0], options->verbosity);
    const Console console(options->verbosity, options->json);
    InterruptWatcher watcher;
    std::string error;
    int status = kExitFailed;
    try {
        return Run(*options, console, watcher);
    } catch (const BadOption& refused) {
        error = refused.what();
        status = kExitBadCommandLine;
        console.Error("{}", error);
    } catch (...) {
        error = DescribeFailure().first;
        PrintFailure(console);
    }
    if (options->json)
        PrintJsonError(error, status);
    return status;
}
