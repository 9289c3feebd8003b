/*
 * Turns the results of a finished run into readable text or one JSON object, keeping no state
 * between calls. Total folds the per-stream outcomes into a single Outcome, the type Report refers
 * to beside the streams themselves; PrintJson and PrintReport then only read that Report. Both
 * take what the streams have in common, such as the codec and the input, from the first stream, so
 * the list must not be empty. Each stream's statistics must be in place before either printer
 * runs; StopStreams stores them. The helpers above Total each shape one part of the output.
 */
#include "DemoReport.h"

#include <nlohmann/json.hpp>

#include "VideoFileWriter.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::PixFmt;

// The short names are values for programs reading the JSON; the text report uses KindName instead.
// An unlisted kind is kept as its number: 7 gives "7" here, where KindName gives "kind 7".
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

std::string FormatList(const std::vector<PixFmt>& formats) {
    // An empty list means no restriction on the format, so it needs words of its own; joining it
    // would leave a gap in the sentence that Describe builds.
    if (formats.empty())
        return "any pixel format";
    std::string names;
    for (PixFmt format : formats)
        names += (names.empty() ? "" : ", ") + FormatName(format);
    return names;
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
    // Reached by the break of Mixed. Without a default label, a compiler that checks enum switches
    // can point here when SourceKind gains a value.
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

// Builds the opening paragraph of the text report. The limit is passed in apart from the options
// because the two can differ: with seeks and no frame count asked for, FrameLimit returns the
// input's own count, or a default when that is unknown.
std::string Describe(const DemoOptions& options, const StreamRun& stream, std::uint64_t limit) {
    const Input& input = stream.input;
    const Zolvane::Proc::FormatCodecVideo& codec = stream.codec;
    const char* source = options.source == SourceKind::FF    ? "system-memory (FF)"
                         : options.source == SourceKind::OGL ? "GPU (OGL)"
                                                             : "mixed FF and OGL";
    std::string allowed;
    // The two tests are independent, so Both passes each of them. With the formats nv12 and
    // yuv420p that gives "system memory (FF) in nv12, yuv420p or GPU (OGL)"; with OGL alone the
    // first part stays empty and the " or " is left out.
    if (options.allow != OutputKinds::OGL)
        allowed = "system memory (FF) in " + FormatList(options.formats);
    if (options.allow != OutputKinds::FF)
        allowed += (allowed.empty() ? "" : " or ") + KindName(FrameAllocType::OGL);
    // An empty file name marks the synthetic source, for which the codec name and the frame rate
    // are left out of the sentence.
    const std::string origin =
        input.file.empty()
            ? "the synthetic pattern"
            : fmt::format("{} ({}, {:.3f} frames/s)", input.file, codec.codecName, codec.frameRate);
    const std::string streams =
        options.streams > 1 ? fmt::format(" on each of {} streams", options.streams) : "";
    // The costs are converted to microseconds held in a double, so a fraction survives: 1500 ns
    // prints as 1.5. A limit of 0 stands for no limit and reads "all".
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
    // Made an array from the start: a default-constructed json is null, and an empty format list
    // would then be written as null instead of [].
    nlohmann::json formats = nlohmann::json::array();
    for (PixFmt format : options.formats)
        formats.push_back(FormatName(format));
    // Records the options as they were given, so "frames" is null when no count was asked for,
    // even if the run had a limit. Empty paths become null too, which lets a reader tell "not set"
    // from a name.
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
    // Size and pixel format are settings of the synthetic source only; OpenInput doesn't pass them
    // to a file source, so the keys are absent for a file.
    if (options.input.empty()) {
        json["source_format"] = FormatName(options.sourceFormat);
        json["size"] = fmt::format("{}x{}", options.size.width, options.size.height);
    }
    return json;
}

// A route has five parts and can't serve as a JSON key, so each one becomes an object in an array.
// The order is the map's: by source kind and format, then delivered kind and format, then the
// description.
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

// The time per frame is elapsed time over delivered frames, not the time one stream spent on a
// frame. Two streams delivering 100 frames each in 4 s give 4 * 1000 / 200 = 20.000 ms, although
// each stream took 40 ms per frame.
void PrintThroughput(const char* label, const Outcome& outcome) {
    const double seconds = Progress::Seconds(outcome.elapsed);
    fmt::print(
        "{}: {} frames in {:.3f} s: {:.1f} frames/s, {:.3f} ms per frame\n", label,
        outcome.delivered, seconds, Progress::Rate(outcome.delivered, outcome.elapsed),
        outcome.delivered == 0 ? 0.0 : seconds * 1e3 / static_cast<double>(outcome.delivered));
}

// Call only when seeksTimed isn't 0, since the average divides by it. Seeks() also counts a seek
// after which no frame arrived, and such a seek has no latency: three seeks, two of them timed at
// 4 ms and 8 ms, average 6.000 ms.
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

}  // namespace

// The streams' outcomes added up; elapsed is the whole run's.
Outcome Total(const std::vector<StreamRun>& streams, Clock::duration elapsed) {
    Outcome total;
    for (const StreamRun& stream : streams) {
        const Outcome& outcome = stream.outcome;
        total.delivered += outcome.delivered;
        total.failed += outcome.failed;
        total.dropped += outcome.dropped;
        // Appended stream by stream, so the entries stay one per seek and Seeks(), which is the
        // length of this list, gives the sum over the streams.
        total.seekDrops.insert(total.seekDrops.end(), outcome.seekDrops.begin(),
                               outcome.seekDrops.end());
        total.seeksTimed += outcome.seeksTimed;
        total.seekLatency += outcome.seekLatency;
        // Equal routes of different streams merge into one entry: 100 frames in one stream and 50
        // in another give 150. A route not met before starts at 0.
        for (const auto& [route, count] : outcome.routes)
            total.routes[route] += count;
    }
    // Taken from the caller and not summed, because the streams run at the same time; adding their
    // times would make the throughput too low.
    total.elapsed = elapsed;
    return total;
}

void PrintJson(const Report& report) {
    const StreamRun& first = report.streams.front();
    const Zolvane::Proc::FormatCodecVideo& codec = first.codec;
    nlohmann::json streams = nlohmann::json::array();
    for (const StreamRun& stream : report.streams) {
        const Outcome& outcome = stream.outcome;
        // The statistics arrive as JSON text and are parsed, so that they nest as values instead
        // of appearing as one quoted string.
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
    // An empty function means the synthetic source, and calling it would throw. Testing the first
    // stream is enough, as OpenStreams opens every input from the same options. A file whose
    // frames needed no copy gives 0, distinct from null.
    if (first.input.framesCopied) {
        std::uint64_t copied = 0;
        for (const StreamRun& stream : report.streams)
            copied += stream.input.framesCopied();
        framesCopied = copied;
    }
    const Outcome& total = report.total;
    // The top-level counts cover all streams, while the top-level "statistics" is the first
    // stream's tree; the others are found under "streams". Keys are written in alphabetical order,
    // whatever their order here.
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
    // The "output" key exists only when a file was written. Its frame count can be below the total
    // delivered, since Consumer hands the writer the frames of stream 0 alone.
    if (report.writer != nullptr) {
        json["output"] = {{"file", report.options.output},
                          {"codec", report.writer->CodecName()},
                          {"frames", report.writer->FramesWritten()},
                          {"audio_packets", report.writer->AudioPacketsCopied()},
                          {"frames_repeated_for_rate", report.writer->FramesRepeated()},
                          {"frames_dropped_for_rate", report.writer->FramesDropped()}};
    }
    // Printed in one go once the object is complete, so an exception while building it leaves no
    // partial JSON on stdout.
    fmt::print("{}\n", json.dump(2));
}

void PrintReport(const Report& report) {
    const Outcome& total = report.total;
    fmt::print("{}\n", Describe(report.options, report.streams.front(), report.limit));
    fmt::print("Frames: {} delivered, {} failed, {} dropped by a seek{}\n", total.delivered,
               total.failed, total.dropped, report.interrupted ? " (stopped by Ctrl-C)" : "");
    PrintThroughput("Throughput", total);
    // With a single stream these lines would repeat the totals. Each rate uses the stream's own
    // elapsed time, so the rates need not add up to the total's.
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
    // Guards the division in SeekLine. A run whose only seek was never followed by a frame prints
    // no seek line.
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

}  // namespace Ferrolink::Samples
