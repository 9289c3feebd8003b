// The command line of the sample host: the source (a synthetic pattern or a
// video file), what the bridge is allowed to deliver, the per-frame costs and
// the outputs. Pixel formats are named as libavutil names them ("yuv420p",
// "rgba") or given by their numbers. The syntax of each value and the
// options that cannot go together are checked here; whether the settings
// make sense is the bridge's to say, and whether the files can be read or
// written is checked before the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "SyntheticSource.h"
#include "Zolvane/Proc/PixelFormat.h"

namespace Ferrolink::Samples {

enum class OutputKinds { FF, OGL, Both };

// What happens to a file already at an output's name.
enum class Overwrite {
    Refuse,  // the default: the run does not start
    Yes,     // -y: replaced once the new file is finished
    No,      // -n: the same refusal, asked for explicitly
};

// How much goes to stderr besides the report.
enum class Verbosity {
    Quiet,    // -q: errors only
    Normal,   // failures as one line each, progress, notes
    Verbose,  // -v: also the libraries' own error records and call stacks
};

struct DemoOptions {
    static constexpr std::uint64_t kSyntheticFrames = 300;

    std::optional<std::uint64_t> frames;  // none: all of the input, or kSyntheticFrames
    std::string input;                    // empty: the synthetic pattern
    std::string output;                   // empty: no video file written
    SourceKind source = SourceKind::OGL;  // FF unless asked for when there is an input
    Zolvane::Proc::PixFmt sourceFormat = Zolvane::Proc::PixFmt::Rgb24;
    OutputKinds allow = OutputKinds::FF;
    std::vector<Zolvane::Proc::PixFmt> formats{Zolvane::Proc::PixFmt::Rgba};  // may be empty
    std::uint64_t rangeMin = 1;
    std::uint64_t rangeMax = 3;
    Zolvane::Proc::FrameInfo size{1920, 1080};
    std::chrono::nanoseconds sourceCost{0};
    std::chrono::nanoseconds consumerCost{0};
    std::uint64_t seekEvery = 0;  // 0: never
    std::uint64_t streams = 1;    // bridges over the same input, each with its own consumer
    bool json = false;
    std::string snapshot;  // empty: none
    Overwrite overwrite = Overwrite::Refuse;
    Verbosity verbosity = Verbosity::Normal;
    bool audio = true;  // the input's audio copied into --output
};

// A malformed or unknown option, or options that cannot go together; the
// message names the option and fits on one line.
class BadOption : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The program's version, as --version prints it.
std::string DemoVersion();

// The options, or nothing when --help or --version was asked for (their text
// then went to out). Raises BadOption.
std::optional<DemoOptions> ParseDemoOptions(int argc, const char* const argv[], std::ostream& out);

}  // namespace Ferrolink::Samples
