// What a test of the host's conversions allows against the colour equations
// (ColourReference.h), per path, and the pairs it knows libswscale gets wrong.
// Header-only, so the host's tests and the product's tests share it.
#pragma once

#include "Zolvane/Proc/PixelFormat.h"

namespace Zolvane::Proc::Testing {

struct Tolerance {
    int worst;    // levels
    double mean;  // levels, over every sample
};

// libswscale at 8 bits: one level of rounding in its fixed-point matrix on top
// of the reference's own rounding, and a level more where chroma is resampled
// (filters and siting differ; the pictures' chroma is smooth so that they
// agree this far). libyuv's BT.601 RGB-to-4:2:0 stays within the same.
constexpr Tolerance kEightBit{2, 0.6};
// A 4:1 chroma block cut short by the right edge: libswscale interpolates
// its sample as if the block were whole, a level more on the last pixels.
constexpr Tolerance kCutBlock{3, 0.6};

inline Tolerance ToleranceFor(PixFmt from, PixFmt to, const FrameInfo& info) {
    if (from == to)
        return {0, 0.0};
    const bool quarter =
        from == PixFmt::Yuv410p || from == PixFmt::Yuv411p || from == PixFmt::Yuvj411p;
    if (quarter && info.width % 4 != 0)
        return kCutBlock;
    return kEightBit;
}

}  // namespace Zolvane::Proc::Testing
