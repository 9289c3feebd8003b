// Conversions between pixel formats that libyuv has a function for, and the
// one shape every direct (non-libswscale) conversion of FrameScaler takes.
// FindLibyuvConversion() looks a pair up once, when FrameScaler sets a pair
// up; the PlaneConversion it returns is then called per band, from any thread,
// on disjoint rows (it holds only constant data). Nothing here allocates.
//
// A pair is found only when libyuv does the same arithmetic as the colour
// spaces ask for: RGB into YUV only with BT.601 (the one matrix libyuv has for
// that direction); YUV into RGB with BT.601 limited range or any of BT.601,
// BT.709 and BT.2020 in full range (libyuv's limited-range BT.709 and BT.2020
// constants saturate the blue coefficient, up to 12 levels off); YUV into YUV
// only when both sides have the same matrix and range (libyuv copies or
// resamples samples, it does not rescale them). Every conversion writes each
// row (pair of rows for 4:2:0) from the source's own rows, so bands of whole
// pairs give the whole frame's bytes: 4:2:0 and 4:2:2 chroma into a finer
// subsampling is the host's own repeat of each sample over its block (libyuv
// filters between rows with a phase set by the call's height), and libyuv's
// conversions into 4:2:0 get even row counts. 10-bit samples into 8 bits
// are truncated, not rounded. 4-byte RGB reorders are one byte shuffle, with
// alpha set opaque where the source's fourth byte is padding.
#pragma once

#include <array>
#include <cstdint>

#include "Zolvane/Proc/PixelFormat.h"

namespace libyuv {
struct YuvConstants;
}

namespace Zolvane::Proc {

struct RgbToYuvCoefficients;
struct YuvToRgbCoefficients;

// One band of a conversion: libavutil's plane pointers and line sizes (bytes)
// moved to the band's first row, the picture's width and the band's rows.
struct PlaneArgs {
    const std::uint8_t* const* in;
    const int* inLines;
    std::uint8_t* const* out;
    const int* outLines;
    int width;
    int rows;
};

// A conversion chosen for a pair and its colour spaces; empty when none is.
struct PlaneConversion {
    using Call = void (*)(const PlaneConversion& self, const PlaneArgs& args);

    Call call = nullptr;
    const char* name = nullptr;  // the library function, for logs and benchmarks
    const libyuv::YuvConstants* yuvConstants = nullptr;  // YUV into RGB: U, V order
    const libyuv::YuvConstants* yvuConstants = nullptr;  // the same with U and V swapped
    const RgbToYuvCoefficients* coefficients = nullptr;  // the RGB-to-YUV kernel's matrix
    const YuvToRgbCoefficients* yuvToRgb = nullptr;      // the YUV-to-RGB kernel's matrix
    std::array<std::uint8_t, 16> shuffler{};             // 4-byte RGB reorders
    bool fillAlpha = false;  // a padding byte becomes an opaque alpha byte

    explicit operator bool() const noexcept { return call != nullptr; }
    void operator()(const PlaneArgs& args) const { call(*this, args); }
};

// The colour facts a conversion depends on, as FrameScaler resolves them: each
// side's matrix and whether each side is full range.
struct ConversionColour {
    ColorSpace::Matrix fromMatrix;
    ColorSpace::Matrix toMatrix;
    bool fromFull;
    bool toFull;
};

// libyuv's function for the pair in those colour spaces, or an empty one.
PlaneConversion FindLibyuvConversion(PixFmt from, PixFmt to, const ConversionColour& colour);

}  // namespace Zolvane::Proc
