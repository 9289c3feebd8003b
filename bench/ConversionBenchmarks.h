// Per-frame pixel conversions of 1920x1080 frames through the bridge's
// built-in transformers with the host's own effects and GPU service, each run
// beside its floors measured in the same run: a memcpy of the same bytes, and
// libyuv's conversion where libyuv has the pair. Counters: ns_per_frame,
// memcpy_ns and libyuv_ns, ideal_ns (the best floor) and efficiency.
#pragma once

namespace Ferrolink::Bench {

void RegisterConversions();

}  // namespace Ferrolink::Bench
