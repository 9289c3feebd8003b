// Packed RGB (rgb24, bgr24 and the eight 4-byte orders, as PixelLayout.h reads
// them) into 4:2:0 YUV (yuv420p, yuvj420p, nv12) with any of the host's
// matrices and either range: the conversion libyuv lacks for BT.709 and
// BT.2020 and libswscale does about ten times slower. A SIMD kernel (Highway, the best instruction
// set the CPU has, chosen at the first call) in 16-bit fixed point: luma with 8 fraction bits,
// chroma with 6, so each sample is within 0.55 of a level of the exact equations (rounding plus the
// truncated products). Chroma is the average of the 2x2 block it covers (centre siting), or of the
// samples that exist at an odd right or bottom edge. Each pair of rows is converted on its own, so
// bands that start on even rows give the bytes of the whole-frame conversion; every instruction set
// gives the same bytes. Thread-safe: the returned PlaneConversion holds only constant data.
#pragma once

#include "Proc/LibyuvConversions.h"

namespace Zolvane::Proc {

// The kernel for the pair, or an empty PlaneConversion for another pair.
PlaneConversion FindRgbToYuvKernel(PixFmt from, PixFmt to, const ConversionColour& colour);

}  // namespace Zolvane::Proc
