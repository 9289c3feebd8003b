/*
 * Turns the command line into a DemoOptions in stages, each relying on the one before.
 * Boost.Program_options splits the words into a map of plain strings, ReadValues converts those
 * strings with the small parsers at the top, and ReadFlags then checks combinations against the
 * values already read. Keeping the values as strings until the second stage lets the parsers here
 * word the errors themselves and lets --help and --version answer before a value is looked at.
 * Syntax errors, malformed values and clashes are raised as BadOption, which main turns into one
 * line and exit status 2.
 */
#include "DemoOptions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <boost/algorithm/string/split.hpp>
#include <boost/program_options.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Ferrolink::Samples {
namespace {

namespace po = boost::program_options;

// The largest side a frame may have; keeps a typo from asking for gigabytes.
constexpr std::uint32_t kMaxSide = 16384;
// The most bridges one run drives at once.
constexpr std::uint64_t kMostStreams = 64;

// Being noreturn, this lets a parser end in a call to it without a return after it, as ParseChoice
// does. The option is passed without its dashes, which are added here.
[[noreturn]] void Refuse(const std::string& option, const std::string& expected,
                         const std::string& text) {
    throw BadOption(fmt::format("--{}: expected {}, got '{}'", option, expected, text));
}

// Accepts text only if the number fills it: "12x" parses as 12 but stops at the x, short of end,
// and is refused. std::from_chars skips no blanks, takes no leading plus sign and ignores the
// locale. It takes no minus sign for an unsigned Number, so "-1" is refused instead of wrapping
// round to a huge count, and a value too large for Number comes back as an error.
template <class Number>
Number ParseNumber(const std::string& option, const std::string& text,
                   const std::string& expected) {
    Number value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end)
        Refuse(option, expected, text);
    return value;
}

// Zero is let through only where it has a meaning of its own, as in --seek-every, where it stands
// for never.
std::uint64_t ParseCount(const std::string& option, const std::string& text, bool allowZero) {
    const std::string expected = allowZero ? "a whole number" : "a whole number above 0";
    const auto value = ParseNumber<std::uint64_t>(option, text, expected);
    if (value == 0 && !allowZero)
        Refuse(option, expected, text);
    return value;
}

std::chrono::nanoseconds ParseMicroseconds(const std::string& option, const std::string& text) {
    const std::string expected = "microseconds, 0 or more";
    // std::from_chars also reads "nan" and "inf" as doubles. NaN compares false with both bounds,
    // so without the isfinite test it would get through to llround.
    const auto value = ParseNumber<double>(option, text, expected);
    // Up to about an hour per frame; anything beyond is a typo.
    if (!std::isfinite(value) || value < 0 || value > 3.6e9)
        Refuse(option, expected, text);
    // Fractions of a microsecond are kept down to whole nanoseconds: "0.5" gives 500 ns, while
    // "0.0004" rounds to 0. The upper bound above gives 3.6e12 ns, well within 64 bits, so the
    // rounding cannot overflow.
    return std::chrono::nanoseconds(std::llround(value * 1000.0));
}

// A name as libavutil spells it, or a number that libavutil knows.
Zolvane::Proc::PixFmt ParsePixFmt(const std::string& option, const std::string& text) {
    const std::string expected = "a pixel format name (yuv420p, rgba, nv12, ...) or number";
    // The name is tried first; only text that libavutil does not know as a name is read as a
    // number.
    AVPixelFormat format = av_get_pix_fmt(text.c_str());
    if (format == AV_PIX_FMT_NONE) {
        std::int32_t number = -1;
        const char* const end = text.data() + text.size();
        // The order of the tests below matters: the number is looked up only once it has parsed
        // completely and is not negative. The look-up returns null for a number without a format,
        // so a value cast to AVPixelFormat further down is one that libavutil describes.
        const auto [stop, error] = std::from_chars(text.data(), end, number);
        if (text.empty() || error != std::errc() || stop != end || number < 0 ||
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(number)) == nullptr) {
            Refuse(option, expected, text);
        }
        format = static_cast<AVPixelFormat>(number);
    }
    return static_cast<Zolvane::Proc::PixFmt>(format);
}

// An empty result is valid and means that no system-memory format is allowed. Otherwise the order
// is kept, as it ranks the formats, and duplicates stay in.
std::vector<Zolvane::Proc::PixFmt> ParsePixFmtList(const std::string& text) {
    std::vector<Zolvane::Proc::PixFmt> formats;
    if (text.empty() || text == "none")
        return formats;
    std::vector<std::string> items;
    // Neighbouring commas are not merged, so "rgba,,nv12" yields an empty item in the middle,
    // which ParsePixFmt refuses.
    boost::algorithm::split(items, text, [](char c) { return c == ','; });
    for (const std::string& item : items)
        formats.push_back(ParsePixFmt("format", item));
    return formats;
}

// "AxB" or "A:B" into two numbers.
std::pair<std::uint64_t, std::uint64_t> ParsePair(const std::string& option,
                                                  const std::string& text, char separator,
                                                  const std::string& expected) {
    // Splits at the first separator only. In "1:2:3" the second part is "2:3", which ParseNumber
    // refuses, and a missing side, as in "1:", becomes an empty text and is refused too.
    const auto at = text.find(separator);
    if (at == std::string::npos)
        Refuse(option, expected, text);
    return {ParseNumber<std::uint64_t>(option, text.substr(0, at), expected),
            ParseNumber<std::uint64_t>(option, text.substr(at + 1), expected)};
}

// Callers name Choice explicitly, since it cannot be deduced from the nested braces of the list.
template <class Choice>
Choice ParseChoice(const std::string& option, const std::string& text,
                   std::initializer_list<std::pair<const char*, Choice>> choices) {
    // Gathers the names passed over, so that when nothing matches it holds the complete list for
    // the error, for instance "ff|ogl|mixed".
    std::string names;
    for (const auto& [name, choice] : choices) {
        if (text == name)
            return choice;
        names += names.empty() ? name : std::string("|") + name;
    }
    Refuse(option, names, text);
}

po::options_description MakeDescription() {
    po::options_description description("Options");
    // Options made with text have a default and so are present in the parsed map even when not
    // typed; those made with plain are present only when given. ReadValues and ReadFlags depend on
    // this difference, so moving an option from one to the other means changing how it is tested
    // there.
    auto text = [](const char* name, const char* fallback) {
        return po::value<std::string>()->value_name(name)->default_value(fallback);
    };
    auto plain = [](const char* name) { return po::value<std::string>()->value_name(name); };
    description.add_options()  //
        ("input", plain("FILE"),
         "read the first video stream of a video file instead of the synthetic pattern")  //
        ("output", plain("FILE"),
         "write every delivered frame to a file: a video (container from the name: .mkv, .mp4, "
         ".y4m, ...), an image sequence (frame%04d.png) or one image holding the last frame "
         "(last.png); with the input's audio copied when the run has no seeks")  //
        ("snapshot", plain("FILE.png|FILE.jpg"),
         "write the last delivered frame as an image (PNG or JPEG by the name)")  //
        ("overwrite,y",
         "replace an existing --output or --snapshot file once the new one is done")  //
        ("no-overwrite,n",
         "never replace an existing file (the default; the run does not start)")  //
        ("no-audio", "leave the input's audio out of --output")                   //
        ("frames", plain("N"),
         "frames to pull through the bridge (default: all of the input, or 300 synthetic)")  //
        ("source", plain("ff|ogl|mixed"),
         "memory kind of the source frames: system memory, GPU, or both in turn "
         "(default: ogl, or ff with --input)")  //
        ("source-format", text("FORMAT", "rgb24"),
         "pixel format of the synthetic frames (not with --input: a file keeps its own)")  //
        ("size", text("WxH", "1920x1080"),
         "size of the synthetic frames in pixels (not with --input)")                //
        ("allow", text("ff|ogl|both", "ff"), "memory kinds the bridge may deliver")  //
        ("format", text("FORMAT[,FORMAT...]|none", "rgba"),
         "pixel formats allowed for system-memory output, most wanted first")  //
        ("range", text("MIN:MAX", "1:3"),
         "frames the bridge keeps ready: it refills when MIN are left, up to MAX")    //
        ("source-cost-us", text("US", "0"), "busy work per frame in the source")      //
        ("consumer-cost-us", text("US", "0"), "busy work per frame in the consumer")  //
        ("seek-every", text("N", "0"),
         "seek back to the start after every N frames (0: never)")  //
        ("streams", text("N", "1"),
         "drive N bridges over the same input or pattern at once, each with its own consumer "
         "thread")  //
        ("json",
         "print one JSON object with the options, input and results on stdout (on a failure, "
         "one with an \"error\" member)")                                                       //
        ("verbose,v", "also print the libraries' own error records and call stacks on stderr")  //
        ("quiet,q", "print errors only: no report, progress or notes (--json still prints)")    //
        ("help,h", "show this help")                                                            //
        ("version", "show the version");
    return description;
}

po::variables_map ReadCommandLine(const po::options_description& description, int argc,
                                  const char* const argv[]) {
    po::variables_map values;
    try {
        // Without guessing, a shortened name such as --out is an unknown option instead of a
        // silent --output, and adding an option later cannot change what a shortened one meant.
        const int style =
            po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
        // Stray words are collected so that the error can name the first one.
        po::options_description all;
        // The extra option goes into a local set, not into description, so that it does not show
        // up in the --help text.
        all.add(description).add_options()("stray", po::value<std::vector<std::string>>());
        po::positional_options_description stray;
        // The -1 lets any number of positional words go to this option.
        stray.add("stray", -1);
        po::store(
            po::command_line_parser(argc, argv).options(all).positional(stray).style(style).run(),
            values);
        po::notify(values);
    } catch (const po::error& error) {
        // Library errors become BadOption here, as that is the only exception main expects from
        // the parsing.
        throw BadOption(error.what());
    }
    if (values.count("stray") != 0) {
        throw BadOption(fmt::format("unexpected argument '{}'",
                                    values["stray"].as<std::vector<std::string>>().front()));
    }
    return values;
}

// Each value, its syntax checked.
DemoOptions ReadValues(const po::variables_map& values) {
    // Only for options known to be present: as() on an absent one raises boost::bad_any_cast,
    // which is not a BadOption and would pass main's handler. Options without a default are
    // therefore tested with count() first.
    auto get = [&values](const char* name) { return values[name].as<std::string>(); };

    DemoOptions options;
    if (values.count("frames") != 0)
        options.frames = ParseCount("frames", get("frames"), false);
    // An empty string in DemoOptions means that the file was not asked for, so an empty name that
    // was typed has to be refused; otherwise it would pass for a missing option.
    auto file = [&](const char* name, std::string& target) {
        if (values.count(name) == 0)
            return;
        target = get(name);
        if (target.empty())
            Refuse(name, "a file name", target);
    };
    file("input", options.input);
    file("output", options.output);
    file("snapshot", options.snapshot);
    // The default depends on --input, which is why the option has none in MakeDescription and why
    // input has to be read before this line.
    const std::string sourceKind = values.count("source") != 0 ? get("source")
                                   : options.input.empty()     ? "ogl"
                                                               : "ff";
    options.source = ParseChoice<SourceKind>(
        "source", sourceKind,
        {{"ff", SourceKind::FF}, {"ogl", SourceKind::OGL}, {"mixed", SourceKind::Mixed}});
    options.sourceFormat = ParsePixFmt("source-format", get("source-format"));
    options.allow = ParseChoice<OutputKinds>(
        "allow", get("allow"),
        {{"ff", OutputKinds::FF}, {"ogl", OutputKinds::OGL}, {"both", OutputKinds::Both}});
    options.formats = ParsePixFmtList(get("format"));
    // Only the syntax is checked: "5:2" passes here, and Demo.cpp hands the pair to the bridge's
    // settings before the run.
    std::tie(options.rangeMin, options.rangeMax) =
        ParsePair("range", get("range"), ':', "MIN:MAX with whole numbers");
    const std::string sizeExpected = fmt::format("WxH with sides from 1 to {}", kMaxSide);
    const auto [width, height] = ParsePair("size", get("size"), 'x', sizeExpected);
    // Tested while the sides are still 64 bits wide. After the narrowing below, a width of
    // 4294967297 would have become 1 and passed.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        Refuse("size", sizeExpected, get("size"));
    }
    options.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    options.sourceCost = ParseMicroseconds("source-cost-us", get("source-cost-us"));
    options.consumerCost = ParseMicroseconds("consumer-cost-us", get("consumer-cost-us"));
    options.seekEvery = ParseCount("seek-every", get("seek-every"), true);
    options.streams = ParseCount("streams", get("streams"), false);
    if (options.streams > kMostStreams)
        Refuse("streams", fmt::format("a whole number from 1 to {}", kMostStreams), get("streams"));
    options.json = values.count("json") != 0;
    options.audio = values.count("no-audio") == 0;
    return options;
}

// The options that cannot go together, and the choices made by flags.
void ReadFlags(const po::variables_map& values, DemoOptions& options) {
    // True only for options typed by the user. A typed value counts even when it equals the
    // default, so --size 1920x1080 together with --input is still refused.
    auto given = [&values](const char* name) {
        return values.count(name) != 0 && !values[name].defaulted();
    };
    auto exclusive = [&given](const char* first, const char* second) {
        if (given(first) && given(second))
            throw BadOption(fmt::format("--{} and --{} cannot go together", first, second));
    };
    // Once these have passed, at most one option of each pair is set, so the order of the tests in
    // the choices below does not matter.
    exclusive("overwrite", "no-overwrite");
    exclusive("verbose", "quiet");
    options.overwrite = given("overwrite")      ? Overwrite::Yes
                        : given("no-overwrite") ? Overwrite::No
                                                : Overwrite::Refuse;
    options.verbosity = given("verbose") ? Verbosity::Verbose
                        : given("quiet") ? Verbosity::Quiet
                                         : Verbosity::Normal;
    if (!options.input.empty()) {
        for (const char* synthetic : {"size", "source-format"}) {
            if (given(synthetic))
                throw BadOption(fmt::format(
                    "--{}: only for the synthetic pattern; a file keeps its own", synthetic));
        }
    }
    // The run has a single writer for --output and takes the snapshot from its first stream, so
    // neither has a meaning for several streams.
    if (options.streams > 1) {
        for (const char* file : {"output", "snapshot"}) {
            if (given(file))
                throw BadOption(fmt::format("--{}: only with one stream (--streams 1)", file));
        }
    }
    // A --snapshot alone does not make --no-audio valid, as its writer is made without audio
    // anyway.
    if (options.output.empty() && given("no-audio"))
        throw BadOption("--no-audio: only with --output");
}

}  // namespace

std::string DemoVersion() {
    return FERROLINK_VERSION;
}

std::optional<DemoOptions> ParseDemoOptions(int argc, const char* const argv[], std::ostream& out) {
    const po::options_description description = MakeDescription();
    const po::variables_map values = ReadCommandLine(description, argc, argv);
    // Comes before ReadValues, so "--help --frames x" still shows the help. An unknown option or a
    // stray word has already been refused by ReadCommandLine, even next to --help. When both are
    // given, help wins over version.
    if (values.count("help") != 0) {
        out << "Usage: ferrolink-demo [options]\n"
               "Plays a host: pulls frames from a source through the Ferrolink bridge, then\n"
               "reports the throughput, what each frame kind went through and the bridge's\n"
               "statistics. The source is a moving test pattern, or with --input any video\n"
               "file that the FFmpeg libraries decode. Pixel formats are named as libavutil\n"
               "names them (yuv420p, nv12, rgba, bgr24, gray, ...) or given by number.\n"
               "No file is ever overwritten unless -y is given, and an output that is the\n"
               "input (by any name, any file of an image sequence or a URL) is always\n"
               "refused. Outputs are written under a temporary name and put into place\n"
               "once finished: a run that cannot go on leaves no file behind and an\n"
               "existing file as it was; a run in which single frames fail still writes\n"
               "the frames delivered and exits 1, and one stopped by Ctrl-C writes those\n"
               "delivered so far.\n"
               "Exit status: 0 all frames delivered, 1 a frame or the run failed (also when\n"
               "the bridge's settings refuse a value on purpose, e.g. --format none), 2 a\n"
               "bad command line (a value or a file refused before the run), 130 stopped\n"
               "by Ctrl-C.\n\n"
            << description << '\n';
        return std::nullopt;
    }
    if (values.count("version") != 0) {
        out << "ferrolink-demo " << DemoVersion() << '\n';
        return std::nullopt;
    }
    DemoOptions options = ReadValues(values);
    // Has to follow ReadValues, as it tests the input, output and streams stored there. A
    // malformed value is therefore reported before a clash between options.
    ReadFlags(values, options);
    return options;
}

}  // namespace Ferrolink::Samples
