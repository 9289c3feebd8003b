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
// libswscale turns a palette into 8-bit BT.601 Y'CbCr before it converts
// anything from it, RGB targets included: a few levels more, on nearly every
// sample, so the mean comes close to the worst.
constexpr Tolerance kPalette{5, 4.0};
// A 4:1 chroma block cut short by the right edge: libswscale interpolates
// its sample as if the block were whole, a level more on the last pixels.
constexpr Tolerance kCutBlock{3, 0.6};

// Pairs that libswscale gets wrong and that the host does not mend yet: it
// leaves a semi-planar target's chroma from gray unwritten, and at odd sizes
// the last chroma sample of a packed 4:2:2 row, which it also reads wrongly
// from a packed 4:2:2 source.
inline bool KnownFault(PixFmt from, PixFmt to, const FrameInfo& info) {
    const bool odd = info.width % 2 != 0 || info.height % 2 != 0;
    const bool semiPlanar = to == PixFmt::Nv12 || to == PixFmt::Nv21;
    return (from == PixFmt::Gray8 && semiPlanar) ||
           (odd && (from == PixFmt::Yuyv422 || to == PixFmt::Yuyv422));
}

inline Tolerance ToleranceFor(PixFmt from, PixFmt to, const FrameInfo& info) {
    if (from == to)
        return {0, 0.0};
    if (from == PixFmt::Pal8)
        return kPalette;
    const bool quarter =
        from == PixFmt::Yuv410p || from == PixFmt::Yuv411p || from == PixFmt::Yuvj411p;
    if (quarter && info.width % 4 != 0)
        return kCutBlock;
    return kEightBit;
}

}  // namespace Zolvane::Proc::Testing
