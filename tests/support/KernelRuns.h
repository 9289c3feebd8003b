// Running the host's direct conversions (PlaneConversion) in tests: over a
// whole frame or over a band of its rows, and on each instruction set that
// Highway compiled the kernels for and this CPU runs. Header-only; for the
// host's tests, which see the host's private headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <hwy/targets.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "Proc/LibyuvConversions.h"
#include "Zolvane/Proc/Data.h"

namespace Zolvane::Proc::Testing {

// Rows [firstRow, firstRow + rows) of the source into the target; firstRow is
// even, as every band's first row is.
inline void RunRows(const PlaneConversion& conversion, const DataVideoFF& in, DataVideoFF& out,
                    int firstRow, int rows) {
    const auto planeRow = [firstRow](const DataVideoFF& frame, int plane) {
        const AVPixFmtDescriptor* d =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.GetPixFmt()));
        const bool chroma = (d->flags & AV_PIX_FMT_FLAG_RGB) == 0 && plane > 0;
        return static_cast<std::ptrdiff_t>(chroma ? firstRow >> d->log2_chroma_h : firstRow);
    };
    const std::uint8_t* inPlanes[DataVideoFF::kMaxPlanes] = {};
    std::uint8_t* outPlanes[DataVideoFF::kMaxPlanes] = {};
    for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
        if (in.PlaneData()[p] != nullptr)
            inPlanes[p] = in.PlaneData()[p] + planeRow(in, p) * in.LineSizes()[p];
        if (out.PlaneData()[p] != nullptr)
            outPlanes[p] = out.PlaneData()[p] + planeRow(out, p) * out.LineSizes()[p];
    }
    conversion({inPlanes, in.LineSizes(), outPlanes, out.LineSizes(),
                static_cast<int>(in.GetFrameInfo().width), rows});
}

inline void RunWhole(const PlaneConversion& conversion, const DataVideoFF& in, DataVideoFF& out) {
    RunRows(conversion, in, out, 0, static_cast<int>(in.GetFrameInfo().height));
}

// The instruction sets compiled in (the test's own translation unit is built
// with the kernels' flags, so it names the same set) that this CPU has, the
// scalar emulation last.
inline std::vector<std::int64_t> KernelTargets() {
    std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    return targets;
}

// Makes the kernels' dispatch choose one instruction set until destroyed.
class OnlyTarget {
  public:
    explicit OnlyTarget(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }
    ~OnlyTarget() { hwy::SetSupportedTargetsForTest(0); }
    OnlyTarget(const OnlyTarget&) = delete;
    OnlyTarget& operator=(const OnlyTarget&) = delete;
};

inline std::string TargetName(std::int64_t target) {
    return hwy::TargetName(target);
}

}  // namespace Zolvane::Proc::Testing
