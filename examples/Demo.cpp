// The sample host: builds a source on the stand-in host (a synthetic pattern
// or a video file), wraps it in the bridge with the standard effect factory,
// pulls every frame as a consumer would and reports what happened. Here: the
// command line, the outputs and the exit status; the run and its streams are
// in DemoRun, the reports in DemoReport, the refusals of harmful outputs in
// OutputSafety.
//
// With --streams N it drives N bridges over N sources of the same input at
// once, each pulled by a consumer thread of its own.
//
// Nothing the run may write harms a file: outputs that are the input are
// refused, existing files are kept unless -y is given, and files are written
// under a temporary name and put in place when finished.
//
// Exit status: 0 every frame delivered, 1 a frame failed for another reason
// or the run could not go on (the input, the bridge, a file), 2 a bad command
// line or an output refused before the run, 130 stopped by Ctrl-C (or
// SIGTERM, SIGHUP, SIGQUIT).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/algorithm/string/split.hpp>
#include <boost/exception/get_error_info.hpp>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include "DemoOptions.h"
#include "DemoReport.h"
#include "DemoRun.h"
#include "FileSource.h"
#include "OutputSafety.h"
#include "Proc/diagnostics/Exceptions.h"
#include "VideoFileWriter.h"
#include "Zolvane/Exception.h"

namespace Ferrolink::Samples {
namespace {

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

// Everything that can be checked before the run is, before anything is
// opened for writing.
void RefuseBeforeRun(const DemoOptions& options) {
    RefuseBadSettings(options);
    RefuseHarmfulOutputs(options);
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
