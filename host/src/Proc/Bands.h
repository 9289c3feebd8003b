// How FrameScaler cuts a frame into horizontal bands, and how it runs them.
//
// PlanBands() is the one parallel decision, and a deterministic one: a path
// that runs in bands (ConversionPath::Bandable()) gets as many bands as the
// frame has multiples of the path's PixelsPerBand(), never more than the
// executor's threads nor than maxBands, and each at least kMinBandRows rows;
// else the frame is one band. It depends on nothing but the pair, the
// geometry and those counts, so the same pair is cut the same way under any
// load. RunBands() queues every band but the first as a task group on the
// executor, converts the first on the calling thread, and then waits, running
// bands that no worker has taken yet itself: with every worker busy the
// frame is converted on the calling thread, band after band, and waiting
// never needs a free worker (also when the caller is one of the executor's
// own workers). It returns once every band is written.
#pragma once

#include <vector>

#include "Core/Executor.h"
#include "Proc/ConversionPaths.h"

namespace Zolvane::Proc {

constexpr int kMinBandRows = 64;

std::vector<Band> PlanBands(const ConversionPath& path, const FrameInfo& info, int maxBands,
                            int threads);

void RunBands(ConversionPath& path, const DataVideoFF& source, DataVideoFF& target,
              const std::vector<Band>& bands, Core::Executor& executor);

}  // namespace Zolvane::Proc
