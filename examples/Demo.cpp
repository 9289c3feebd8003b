// The sample host: builds a synthetic source on the stand-in host, wraps it in
// the bridge with the standard effect factory, pulls every frame as a
// consumer would and reports what happened.
//
// Exit status: 0 done, 1 a failure raised by the bridge (or the snapshot),
// 2 a bad command line.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/algorithm/string/split.hpp>
#include <boost/exception/get_error_info.hpp>

#include "BusySpin.h"
#include "DemoOptions.h"
#include "PngSnapshot.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "SyntheticSource.h"
#include "Zolvane/Exception.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::PixFmt;
using Clock = std::chrono::steady_clock;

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

std::string FormatName(PixFmt format) {
    return fmt::format("{}({})", Zolvane::Proc::PixFmtName(format),
                       static_cast<std::int32_t>(format));
}

std::string FormatList(const std::vector<PixFmt>& formats) {
    if (formats.empty())
        return "no pixel format";
    std::string names;
    for (PixFmt format : formats)
        names += (names.empty() ? "" : ", ") + FormatName(format);
    return names;
}

// What the bridge does to a frame of one kind to deliver it in another.
std::string RouteName(std::uint8_t from, std::uint8_t to) {
    if (from == FrameAllocType::FF && to == FrameAllocType::FF) {
        return "pixel-format converter on the producer thread";
    }
    if (from == FrameAllocType::FF && to == FrameAllocType::OGL) {
        return "uploaded on the producer thread";
    }
    if (from == FrameAllocType::OGL && to == FrameAllocType::FF) {
        return "downloaded by the GPU service, converted on the transformer's worker";
    }
    if (from == FrameAllocType::OGL && to == FrameAllocType::OGL)
        return "passed through";
    return "delivered by the settings' transformer";
}

// A bar on a terminal, redrawn at most ten times a second; one line at the
// end otherwise.
class Progress {
  public:
    explicit Progress(std::uint64_t total) : m_total(total), m_tty(isatty(STDERR_FILENO) != 0) {}

    void Update(std::uint64_t done, Clock::duration elapsed) {
        if (!m_tty)
            return;
        const auto now = Clock::now();
        if (done != m_total && now - m_lastDraw < std::chrono::milliseconds(100))
            return;
        m_lastDraw = now;
        constexpr std::uint64_t kWidth = 40;
        const std::uint64_t filled = done * kWidth / m_total;
        fmt::print(stderr, "\r[{:=<{}}{:<{}}] {}/{} frames, {:.1f} frames/s", "", filled, "",
                   kWidth - filled, done, m_total, Rate(done, elapsed));
        std::fflush(stderr);
        m_drawn = true;
    }

    void Finish(std::uint64_t done, Clock::duration elapsed) {
        Update(done, elapsed);
        if (m_drawn) {
            fmt::print(stderr, "\n");
            m_drawn = false;
        }
        if (!m_tty) {
            fmt::print(stderr, "ferrolink-demo: {} frames in {:.3f} s, {:.1f} frames/s\n", done,
                       Seconds(elapsed), Rate(done, elapsed));
        }
    }

    // Ends a bar that is on the screen, so that an error starts on its own line.
    void Abandon() {
        if (m_drawn)
            fmt::print(stderr, "\n");
        m_drawn = false;
    }

    static double Seconds(Clock::duration elapsed) {
        return std::chrono::duration<double>(elapsed).count();
    }
    static double Rate(std::uint64_t done, Clock::duration elapsed) {
        const double seconds = Seconds(elapsed);
        return seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    }

  private:
    const std::uint64_t m_total;
    const bool m_tty;
    bool m_drawn = false;
    Clock::time_point m_lastDraw{};
};

struct Route {
    std::uint8_t fromKind;
    std::uint8_t toKind;
    PixFmt toFormat;
    friend auto operator<=>(const Route&, const Route&) = default;
};

Zolvane::Proc::SettingsFerrolinkVideo MakeSettings(const DemoOptions& options) {
    Zolvane::Proc::SettingsFerrolinkVideo settings;
    if (options.allow != OutputKinds::OGL) {
        settings.AllowFF(Zolvane::Proc::SettingsPixelFormatConverter(options.formats, true));
    }
    if (options.allow != OutputKinds::FF)
        settings.AllowOGL();
    settings.SetFrameCountRange({options.rangeMin, options.rangeMax});
    return settings;
}

std::string Describe(const DemoOptions& options) {
    const char* source = options.source == SourceKind::FF    ? "system-memory (FF)"
                         : options.source == SourceKind::OGL ? "GPU (OGL)"
                                                             : "mixed FF and OGL";
    std::string allowed;
    if (options.allow != OutputKinds::OGL) {
        allowed = "system memory (FF) in " + FormatList(options.formats);
    }
    if (options.allow != OutputKinds::FF)
        allowed += (allowed.empty() ? "" : " or ") + KindName(2);
    return fmt::format(
        "Ferrolink demo: {} frames of {}x{} {} from a {} source\n"
        "  the bridge may deliver {}, and keeps {} to {} frames ready\n"
        "  busy work per frame: source {} us, consumer {} us; {}\n",
        options.frames, options.size.width, options.size.height, FormatName(options.sourceFormat),
        source, allowed, options.rangeMin, options.rangeMax,
        std::chrono::duration<double, std::micro>(options.sourceCost).count(),
        std::chrono::duration<double, std::micro>(options.consumerCost).count(),
        options.seekEvery == 0 ? "no seeks"
                               : fmt::format("rewinds after every {} frames", options.seekEvery));
}

int Run(const DemoOptions& options) {
    SyntheticSourceOptions sourceOptions;
    sourceOptions.kind = options.source;
    sourceOptions.size = options.size;
    sourceOptions.pixFmt = options.sourceFormat;
    sourceOptions.frameCount = options.frames;
    sourceOptions.cost = options.sourceCost;
    const boost::intrusive_ptr<SyntheticSource> source(new SyntheticSource(sourceOptions));

    const boost::intrusive_ptr<Zolvane::Proc::IFerrolinkVideo> bridge =
        Zolvane::Proc::CreateFerrolinkVideo(source, Zolvane::Proc::CreateStandardEffectFactory());
    bridge->Initialize(MakeSettings(options));

    std::map<Route, std::uint64_t> routes;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> last;
    std::uint64_t delivered = 0;
    std::uint64_t seeks = 0;
    std::uint64_t rewindsTimed = 0;
    Clock::duration seekLatency{};
    bool awaitingRewind = false;  // a rewind was asked for, its first frame is still due
    Clock::time_point seekStart{};
    Progress progress(options.frames);
    const auto start = Clock::now();
    try {
        while (delivered < options.frames) {
            boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame = bridge->GetFrame();
            if (!frame)
                break;
            const std::uint64_t index = SyntheticSource::IndexOf(frame->GetTimeStamp());
            // Frames queued before a rewind come first; the first one read after
            // it is frame 0 again.
            if (awaitingRewind && index == 0) {
                seekLatency += Clock::now() - seekStart;
                ++rewindsTimed;
                awaitingRewind = false;
            }
            ++routes[{source->KindOf(index), frame->GetFrameAllocType().Value(),
                      frame->GetPixFmt()}];
            BusySpin(options.consumerCost);
            last = std::move(frame);
            ++delivered;
            progress.Update(delivered, Clock::now() - start);
            if (options.seekEvery != 0 && delivered % options.seekEvery == 0 &&
                delivered < options.frames) {
                if (!awaitingRewind)
                    seekStart = Clock::now();
                awaitingRewind = true;
                bridge->Seek(0, nullptr);
                ++seeks;
            }
        }
    } catch (...) {
        progress.Abandon();
        throw;
    }
    const auto elapsed = Clock::now() - start;
    progress.Finish(delivered, elapsed);
    bridge->StopStream();
    const Zolvane::Core::Property statistics = bridge->GetStatistic();

    if (options.json) {
        fmt::print("{}\n", statistics.ToJson());
    } else {
        fmt::print("{}\n", Describe(options));
        fmt::print("Throughput: {} frames in {:.3f} s: {:.1f} frames/s, {:.3f} ms per frame\n",
                   delivered, Progress::Seconds(elapsed), Progress::Rate(delivered, elapsed),
                   delivered == 0 ? 0.0 : Progress::Seconds(elapsed) * 1e3 / delivered);
        fmt::print("\nWhat each frame kind went through:\n");
        for (const auto& [route, count] : routes) {
            fmt::print("  {} {} -> {} {}: {} frames, {}\n", KindName(route.fromKind),
                       FormatName(options.sourceFormat), KindName(route.toKind),
                       FormatName(route.toFormat), count, RouteName(route.fromKind, route.toKind));
        }
        if (rewindsTimed != 0) {
            fmt::print(
                "  {} rewinds; the first frame read after one came {:.3f} ms later on average\n",
                seeks,
                std::chrono::duration<double, std::milli>(seekLatency).count() /
                    static_cast<double>(rewindsTimed));
        }
        fmt::print(
            "\nStatistics: the source's tree with the bridge's node added. In the bridge's node,\n"
            "'wait time' is the consumer waiting for converted frames, 'Thread time' the\n"
            "producer reading the source, 'Thread push time' the producer queuing and waiting\n"
            "for room; Transformer_N are the transformers in use, for FF frames before OGL.\n\n{}",
            statistics.ToText());
    }
    if (!options.snapshot.empty() && last) {
        WritePngSnapshot(*last, options.snapshot);
        fmt::print(options.json ? stderr : stdout, "{}Snapshot of frame {} written to {}\n",
                   options.json ? "" : "\n", SyntheticSource::IndexOf(last->GetTimeStamp()),
                   options.snapshot);
    }
    return 0;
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
        if (const auto* standard = dynamic_cast<const std::exception*>(&failure)) {
            return SplitFirstLine(standard->what());
        }
    } catch (const std::exception& failure) {
        return SplitFirstLine(failure.what());
    } catch (...) {
    }
    return {"unknown failure", ""};
}

}  // namespace
}  // namespace Ferrolink::Samples

int main(int argc, char** argv) {
    using namespace Ferrolink::Samples;
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    std::optional<DemoOptions> options;
    try {
        options = ParseDemoOptions(argc, argv, std::cout);
    } catch (const BadOption& error) {
        fmt::print(stderr, "ferrolink-demo: {} (see --help)\n", error.what());
        return 2;
    }
    if (!options)
        return 0;
    try {
        return Run(*options);
    } catch (...) {
        const auto [description, callStack] = DescribeFailure();
        fmt::print(stderr, "ferrolink-demo: {}\n", description);
        if (!callStack.empty()) {
            std::vector<std::string> lines;
            boost::algorithm::split(lines, callStack, [](char c) { return c == '\n'; });
            fmt::print(stderr, "  call stack:\n");
            for (const std::string& line : lines) {
                if (!line.empty())
                    fmt::print(stderr, "    {}\n", line);
            }
        }
        return 1;
    }
}
