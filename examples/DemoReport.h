// The reports of the sample host's run: the text one (what ran, the frames,
// the throughput, each frame kind's route and the statistics tree) and the
// one JSON object of --json, both on stdout. Called by the main thread
// after every consumer has ended.
#pragma once

#include <cstdint>
#include <vector>

#include "DemoRun.h"

namespace Ferrolink::Samples {

// The streams' outcomes added up; elapsed is the whole run's.
Outcome Total(const std::vector<StreamRun>& streams, Clock::duration elapsed);

struct Report {
    const DemoOptions& options;
    const std::vector<StreamRun>& streams;
    const Outcome& total;
    std::uint64_t limit;
    bool interrupted;
    const VideoFileWriter* writer;
};

void PrintJson(const Report& report);
void PrintReport(const Report& report);

}  // namespace Ferrolink::Samples
