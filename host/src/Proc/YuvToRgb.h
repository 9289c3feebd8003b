// Planar and semi-planar Y'CbCr into 8-bit packed RGB: 4:2:0, 4:2:2 and
// 4:4:4 sources (yuv4xxp, their J twins, nv12, nv21, nv16, nv24, nv42) of 8
// to 16 bits (yuv4xxp9le to yuv4xxp16le, p010le, p016le, p210le, p410le, ...)
// into rgb24, bgr24 and the eight 4-byte orders, with any of the host's
// matrices and either range. A SIMD kernel (Highway, the best instruction set
// the CPU has, chosen at the first call) in 16-bit fixed point: each sample is
// normalised to 16 bits, the luma and chroma terms are products with 6
// fraction bits, so each output is within 0.56 of a level of the exact
// equations (rounding plus the coefficients' and products' rounding).
//
// Chroma is not interpolated: each pixel takes the chroma sample whose block
// covers it, as the colour reference decodes (and libyuv does). Whatever the
// stream's siting (left or centre), an interpolating filter differs from that
// by well under a level where chroma is smooth, and by up to the chroma's
// step at sharp chroma edges. Alpha and padding bytes are written 255.
//
// Each row, or pair of rows for 4:2:0, is converted on its own, so bands that
// start on even rows give the bytes of the whole-frame conversion; every
// instruction set gives the same bytes. Thread-safe: the returned
// PlaneConversion holds only constant data.
#pragma once

#include "Proc/LibyuvConversions.h"

namespace Zolvane::Proc {

// The kernel for the pair, or an empty PlaneConversion for another pair.
PlaneConversion FindYuvToRgbKernel(PixFmt from, PixFmt to, const ConversionColour& colour);

}  // namespace Zolvane::Proc
