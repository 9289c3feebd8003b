// Per-frame pixel conversions of 1920x1080 frames through the bridge's
// built-in transformers with the host's own effects and GPU service, each run
// beside its floors measured in the same run: a memcpy of the same bytes, and
// libyuv's conversion where libyuv has the pair. Counters: ns_per_frame,
// memcpy_ns and libyuv_ns, ideal_ns (the best floor) and efficiency.
// PrintConversionTable() measures the scaler itself per pair and size.
#pragma once

namespace Ferrolink::Bench {

void RegisterConversions();
// Prints the per-pair table of the host's conversions (one thread and
// default) beside libyuv's one-thread calls, with the host's error against the
// colour equations (bench/run's conversion rows).
void PrintConversionTable();

}  // namespace Ferrolink::Bench
