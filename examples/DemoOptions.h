// The command line of the sample host: what the synthetic source produces,
// what the bridge is allowed to deliver, the per-frame costs and the output.
// Only the syntax of each value is checked here; whether the settings make
// sense is the bridge's to say.
#pragma once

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

struct DemoOptions {
    std::uint64_t frames = 300;
    SourceKind source = SourceKind::OGL;
    Zolvane::Proc::PixFmt sourceFormat = Zolvane::Proc::PixFmt::Rgb24;
    OutputKinds allow = OutputKinds::FF;
    std::vector<Zolvane::Proc::PixFmt> formats{Zolvane::Proc::PixFmt::Yuv420p};  // may be empty
    std::uint64_t rangeMin = 1;
    std::uint64_t rangeMax = 3;
    Zolvane::Proc::FrameInfo size{1920, 1080};
    std::chrono::nanoseconds sourceCost{0};
    std::chrono::nanoseconds consumerCost{0};
    std::uint64_t seekEvery = 0;  // 0: never
    bool json = false;
    std::string snapshot;  // empty: none
};

// A malformed or unknown option; the message names it and fits on one line.
class BadOption : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// The options, or nothing when --help was asked for (the help text then went
// to help). Raises BadOption.
std::optional<DemoOptions> ParseDemoOptions(int argc, const char* const argv[], std::ostream& help);

}  // namespace Ferrolink::Samples
