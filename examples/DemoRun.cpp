#include "DemoRun.h"

#include <algorithm>
#include <latch>
#include <limits>

#include <boost/exception/get_error_info.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "BusySpin.h"
#include "FileSource.h"
#include "SyntheticSource.h"
#include "VideoFileWriter.h"
#include "Zolvane/Exception.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::PixFmt;

// Failures without a frame between them after which a run gives up on a file.
constexpr std::uint64_t kMostFailuresInARow = 25;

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

std::pair<std::string, std::string> SplitFirstLine(const std::string& text) {
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string::npos)
        return {text, ""};
    return {text.substr(0, lineEnd), text.substr(lineEnd + 1)};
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

}  // namespace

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
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name != nullptr ? name : fmt::format("format {}", static_cast<std::int32_t>(format));
}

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

}  // namespace Ferrolink::Samples
