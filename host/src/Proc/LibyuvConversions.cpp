#include "Proc/LibyuvConversions.h"

#include <algorithm>
#include <cstddef>
#include <optional>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include "Proc/PixelLayout.h"

namespace Zolvane::Proc {
namespace {

// The memory layouts in libyuv's names. Its RGB names read a little-endian
// word, so "ARGB" is B, G, R, A in memory (libavutil's bgra), "ABGR" is rgba,
// "BGRA" is argb, "RGBA" is abgr, "RGB24" is bgr24 and "RAW" is rgb24.
enum class Layout {
    I420,
    I422,
    I444,
    Nv12,
    Nv21,
    Yuy2,
    Uyvy,
    I400,
    I010,  // 10-bit samples in the low bits of 16-bit words
    I210,
    I410,
    P010,  // 10-bit samples in the high bits, chroma interleaved
    Argb,
    Abgr,
    Bgra,
    Rgba,
    Rgb24,
    Raw,
};

std::optional<Layout> LayoutOf(PixFmt format) noexcept {
    switch (static_cast<AVPixelFormat>(format)) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            return Layout::I420;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            return Layout::I422;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            return Layout::I444;
        case AV_PIX_FMT_NV12:
            return Layout::Nv12;
        case AV_PIX_FMT_NV21:
            return Layout::Nv21;
        case AV_PIX_FMT_YUYV422:
            return Layout::Yuy2;
        case AV_PIX_FMT_UYVY422:
            return Layout::Uyvy;
        case AV_PIX_FMT_GRAY8:
            return Layout::I400;
        case AV_PIX_FMT_YUV420P10LE:
            return Layout::I010;
        case AV_PIX_FMT_YUV422P10LE:
            return Layout::I210;
        case AV_PIX_FMT_YUV444P10LE:
            return Layout::I410;
        case AV_PIX_FMT_P010LE:
            return Layout::P010;
        case AV_PIX_FMT_BGRA:
        case AV_PIX_FMT_BGR0:
            return Layout::Argb;
        case AV_PIX_FMT_RGBA:
        case AV_PIX_FMT_RGB0:
            return Layout::Abgr;
        case AV_PIX_FMT_ARGB:
        case AV_PIX_FMT_0RGB:
            return Layout::Bgra;
        case AV_PIX_FMT_ABGR:
        case AV_PIX_FMT_0BGR:
            return Layout::Rgba;
        case AV_PIX_FMT_BGR24:
            return Layout::Rgb24;
        case AV_PIX_FMT_RGB24:
            return Layout::Raw;
        default:
            return std::nullopt;
    }
}

// Which colour facts a row needs to match.
enum class Rule {
    Reorder,       // RGB into RGB: no colour arithmetic
    SameRange,     // YUV into YUV: samples are copied or resampled, never rescaled
    RgbTo601,      // RGB into limited-range BT.601 YUV
    RgbTo601Full,  // RGB into full-range BT.601 YUV
    YuvToRgb,      // YUV into RGB with the source's matrix and range, where libyuv is exact
    Yuv601ToRgb,   // YUV into RGB, limited-range BT.601 sources only
};

bool Matches(Rule rule, const ConversionColour& colour) noexcept {
    using Matrix = ColorSpace::Matrix;
    switch (rule) {
        case Rule::Reorder:
            return true;
        case Rule::YuvToRgb:
            // libyuv's limited-range BT.709 and BT.2020 constants saturate the
            // blue coefficient (it does not fit its 8-bit multipliers): blue is
            // then up to 12 levels off. Those stay with libswscale.
            return colour.fromMatrix == Matrix::Bt601 || colour.fromFull;
        case Rule::SameRange:
            return colour.fromMatrix == colour.toMatrix && colour.fromFull == colour.toFull;
        case Rule::RgbTo601:
            return colour.toMatrix == Matrix::Bt601 && !colour.toFull;
        case Rule::RgbTo601Full:
            return colour.toMatrix == Matrix::Bt601 && colour.toFull;
        case Rule::Yuv601ToRgb:
            return colour.fromMatrix == Matrix::Bt601 && !colour.fromFull;
    }
    return false;
}

// libyuv's coefficient sets, in U-V order and in V-U order (the latter writes
// R and B the other way round, which is how libyuv reaches the mirrored orders).
struct ConstantsPair {
    const libyuv::YuvConstants* yuv;
    const libyuv::YuvConstants* yvu;
};

ConstantsPair ConstantsFor(ColorSpace::Matrix matrix, bool full) noexcept {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return full ? ConstantsPair{&libyuv::kYuvJPEGConstants, &libyuv::kYvuJPEGConstants}
                        : ConstantsPair{&libyuv::kYuvI601Constants, &libyuv::kYvuI601Constants};
        case ColorSpace::Matrix::Bt709:
            return full ? ConstantsPair{&libyuv::kYuvF709Constants, &libyuv::kYvuF709Constants}
                        : ConstantsPair{&libyuv::kYuvH709Constants, &libyuv::kYvuH709Constants};
        case ColorSpace::Matrix::Bt2020:
            return full ? ConstantsPair{&libyuv::kYuvV2020Constants, &libyuv::kYvuV2020Constants}
                        : ConstantsPair{&libyuv::kYuv2020Constants, &libyuv::kYvu2020Constants};
    }
    return {&libyuv::kYuvI601Constants, &libyuv::kYvuI601Constants};
}

using Args = PlaneArgs;
using Self = PlaneConversion;

const std::uint16_t* In16(const Args& a, int plane) noexcept {
    return reinterpret_cast<const std::uint16_t*>(a.in[plane]);
}
// libyuv's 16-bit functions count line sizes in samples.
int Line16(const Args& a, int plane) noexcept {
    return a.inLines[plane] / 2;
}

// One adapter per function shape: packed (one plane), planar (Y, U, V),
// semi-planar (Y, interleaved chroma). "Swapped" passes V for U and the V-U
// constants, so the R and B bytes of the output change places.
template <auto F>
void PackedToPlanar(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.out[0], a.outLines[0], a.out[1], a.outLines[1], a.out[2],
      a.outLines[2], a.width, a.rows);
}
template <auto F>
void PackedToSemi(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.out[0], a.outLines[0], a.out[1], a.outLines[1], a.width, a.rows);
}
template <auto F>
void PackedToPacked(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.out[0], a.outLines[0], a.width, a.rows);
}
template <auto F>
void PlanarToPlanar(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.in[2], a.inLines[2], a.out[0], a.outLines[0],
      a.out[1], a.outLines[1], a.out[2], a.outLines[2], a.width, a.rows);
}
template <auto F>
void PlanarToSemi(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.in[2], a.inLines[2], a.out[0], a.outLines[0],
      a.out[1], a.outLines[1], a.width, a.rows);
}
template <auto F>
void SemiToPlanar(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.out[0], a.outLines[0], a.out[1],
      a.outLines[1], a.out[2], a.outLines[2], a.width, a.rows);
}
template <auto F>
void SemiToSemi(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.out[0], a.outLines[0], a.out[1],
      a.outLines[1], a.width, a.rows);
}
template <auto F>
void PlanarToPacked(const Self&, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.in[2], a.inLines[2], a.out[0], a.outLines[0],
      a.width, a.rows);
}
template <auto F>
void Planar16ToPlanar(const Self&, const Args& a) {
    F(In16(a, 0), Line16(a, 0), In16(a, 1), Line16(a, 1), In16(a, 2), Line16(a, 2), a.out[0],
      a.outLines[0], a.out[1], a.outLines[1], a.out[2], a.outLines[2], a.width, a.rows);
}
template <auto F>
void PlanarToRgb(const Self& self, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.in[2], a.inLines[2], a.out[0], a.outLines[0],
      self.yuvConstants, a.width, a.rows);
}
template <auto F>
void PlanarToRgbSwapped(const Self& self, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[2], a.inLines[2], a.in[1], a.inLines[1], a.out[0], a.outLines[0],
      self.yvuConstants, a.width, a.rows);
}
template <auto F>
void Planar16ToRgb(const Self& self, const Args& a) {
    F(In16(a, 0), Line16(a, 0), In16(a, 1), Line16(a, 1), In16(a, 2), Line16(a, 2), a.out[0],
      a.outLines[0], self.yuvConstants, a.width, a.rows);
}
template <auto F>
void Planar16ToRgbSwapped(const Self& self, const Args& a) {
    F(In16(a, 0), Line16(a, 0), In16(a, 2), Line16(a, 2), In16(a, 1), Line16(a, 1), a.out[0],
      a.outLines[0], self.yvuConstants, a.width, a.rows);
}
template <auto F>
void SemiToRgb(const Self& self, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.out[0], a.outLines[0], self.yuvConstants,
      a.width, a.rows);
}
// NV12 read as NV21 with the V-U constants swaps R and B, as above.
template <auto F>
void SemiToRgbSwapped(const Self& self, const Args& a) {
    F(a.in[0], a.inLines[0], a.in[1], a.inLines[1], a.out[0], a.outLines[0], self.yvuConstants,
      a.width, a.rows);
}
template <auto F>
void Semi16ToRgb(const Self& self, const Args& a) {
    F(In16(a, 0), Line16(a, 0), In16(a, 1), Line16(a, 1), a.out[0], a.outLines[0],
      self.yuvConstants, a.width, a.rows);
}

// Any 4-byte RGB order into any other: one byte shuffle, then, when the
// source's fourth byte is padding and the target's is alpha, alpha set to 255.
// Both passes go over a few rows at a time, so the second finds the rows the
// first wrote still in the cache.
void Shuffle(const Self& self, const Args& a) {
    if (!self.fillAlpha) {
        libyuv::ARGBShuffle(a.in[0], a.inLines[0], a.out[0], a.outLines[0], self.shuffler.data(),
                            a.width, a.rows);
        return;
    }
    // A row of opaque samples read with line size 0 serves every row.
    static constexpr int kOpaqueWidth = 4096;
    static const std::array<std::uint8_t, kOpaqueWidth> opaque = [] {
        std::array<std::uint8_t, kOpaqueWidth> row{};
        row.fill(255);
        return row;
    }();
    // About 64 KiB of output per step: well inside a core's L2 cache.
    const int rowsPerStep = std::max(1, (64 << 10) / std::max(1, a.width * 4));
    for (int y = 0; y < a.rows; y += rowsPerStep) {
        const int rows = std::min(rowsPerStep, a.rows - y);
        const std::uint8_t* in = a.in[0] + std::ptrdiff_t{y} * a.inLines[0];
        std::uint8_t* out = a.out[0] + std::ptrdiff_t{y} * a.outLines[0];
        libyuv::ARGBShuffle(in, a.inLines[0], out, a.outLines[0], self.shuffler.data(), a.width,
                            rows);
        for (int x = 0; x < a.width; x += kOpaqueWidth) {
            libyuv::ARGBCopyYToAlpha(opaque.data(), 0, out + std::ptrdiff_t{x} * 4, a.outLines[0],
                                     std::min(kOpaqueWidth, a.width - x), rows);
        }
    }
}

// 4:2:0 or 4:2:2 chroma into 4:2:2 or 4:4:4 (kRowShift: the source's vertical
// subsampling; kWiden: whether the target's chroma is twice as wide): each
// chroma sample repeated over the pixels its block covers, which is how the
// colour equations decode a subsampled sample (centred siting), so exact.
// Every target row comes from one source row, so bands give the whole frame's
// bytes (libyuv's I420ToI422 and I420ToI444 filter between rows with a phase
// that depends on the height of the call, which bands change). Widening
// writes a byte past an odd width, inside the line's alignment padding.
template <int kRowShift, bool kWiden>
void RepeatChroma(const Self&, const Args& a) {
    libyuv::CopyPlane(a.in[0], a.inLines[0], a.out[0], a.outLines[0], a.width, a.rows);
    const int chromaWidth = (a.width + 1) / 2;
    for (int p = 1; p <= 2; ++p) {
        for (int phase = 0; phase < (1 << kRowShift); ++phase) {
            const int rows = (a.rows - phase + (1 << kRowShift) - 1) >> kRowShift;
            if (rows <= 0)
                continue;
            std::uint8_t* out = a.out[p] + std::ptrdiff_t{phase} * a.outLines[p];
            const int outLine = a.outLines[p] << kRowShift;
            if constexpr (kWiden) {
                libyuv::MergeUVPlane(a.in[p], a.inLines[p], a.in[p], a.inLines[p], out, outLine,
                                     chromaWidth, rows);
            } else {
                libyuv::CopyPlane(a.in[p], a.inLines[p], out, outLine, chromaWidth, rows);
            }
        }
    }
}

// libyuv's conversions into 4:2:0 from chroma of the full height (4:2:2,
// 4:4:4) filter the chroma's rows with a phase that depends on the height of
// the call unless that height is even (then each output row is the mean of a
// pair). So the even rows go in one call, and a last odd row, the picture's
// bottom edge, in one of its own, whose chroma is that row's alone: any band
// of whole pairs then gives the whole frame's bytes.
template <PlaneConversion::Call kCall>
void EvenRowsThenLast(const Self& self, const Args& a) {
    const int even = a.rows & ~1;
    if (even > 0)
        kCall(self, {a.in, a.inLines, a.out, a.outLines, a.width, even});
    if (even == a.rows)
        return;
    const std::uint8_t* in[4] = {};
    std::uint8_t* out[4] = {};
    for (int p = 0; p < 3; ++p) {
        in[p] = a.in[p] + std::ptrdiff_t{even} * a.inLines[p];
        out[p] = a.out[p] + std::ptrdiff_t{p == 0 ? even : even / 2} * a.outLines[p];
    }
    kCall(self, {in, a.inLines, out, a.outLines, a.width, 1});
}

struct Row {
    Layout from;
    Layout to;
    Rule rule;
    PlaneConversion::Call call;
    const char* name;
};

// The call and libyuv's name of its function, side by side.
#define ZOLVANE_LIBYUV(shape, function) shape<libyuv::function>, #function

// One row per layout pair; the first row that matches the pair and its
// colour facts wins. 4-byte RGB reorders are not rows: Shuffle() does them all.
constexpr Row kRows[] = {
    // RGB into BT.601 YUV.
    {Layout::Argb, Layout::I420, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, ARGBToI420)},
    {Layout::Abgr, Layout::I420, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, ABGRToI420)},
    {Layout::Bgra, Layout::I420, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, BGRAToI420)},
    {Layout::Rgba, Layout::I420, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, RGBAToI420)},
    {Layout::Rgb24, Layout::I420, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, RGB24ToI420)},
    {Layout::Raw, Layout::I420, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, RAWToI420)},
    {Layout::Argb, Layout::I420, Rule::RgbTo601Full, ZOLVANE_LIBYUV(PackedToPlanar, ARGBToJ420)},
    {Layout::Abgr, Layout::I420, Rule::RgbTo601Full, ZOLVANE_LIBYUV(PackedToPlanar, ABGRToJ420)},
    {Layout::Rgb24, Layout::I420, Rule::RgbTo601Full, ZOLVANE_LIBYUV(PackedToPlanar, RGB24ToJ420)},
    {Layout::Raw, Layout::I420, Rule::RgbTo601Full, ZOLVANE_LIBYUV(PackedToPlanar, RAWToJ420)},
    {Layout::Argb, Layout::I422, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, ARGBToI422)},
    {Layout::Argb, Layout::I422, Rule::RgbTo601Full, ZOLVANE_LIBYUV(PackedToPlanar, ARGBToJ422)},
    {Layout::Abgr, Layout::I422, Rule::RgbTo601Full, ZOLVANE_LIBYUV(PackedToPlanar, ABGRToJ422)},
    {Layout::Argb, Layout::I444, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPlanar, ARGBToI444)},
    {Layout::Argb, Layout::Nv12, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToSemi, ARGBToNV12)},
    {Layout::Abgr, Layout::Nv12, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToSemi, ABGRToNV12)},
    {Layout::Argb, Layout::Nv21, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToSemi, ARGBToNV21)},
    {Layout::Abgr, Layout::Nv21, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToSemi, ABGRToNV21)},
    {Layout::Argb, Layout::Yuy2, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPacked, ARGBToYUY2)},
    {Layout::Argb, Layout::Uyvy, Rule::RgbTo601, ZOLVANE_LIBYUV(PackedToPacked, ARGBToUYVY)},

    // YUV into RGB, any matrix and range libyuv has constants for.
    {Layout::I420, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I420ToARGBMatrix)},
    {Layout::I420, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I420ToARGBMatrix)},
    {Layout::I420, Layout::Rgba, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I420ToRGBAMatrix)},
    {Layout::I420, Layout::Bgra, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I420ToRGBAMatrix)},
    {Layout::I420, Layout::Rgb24, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I420ToRGB24Matrix)},
    {Layout::I420, Layout::Raw, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I420ToRGB24Matrix)},
    {Layout::I422, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I422ToARGBMatrix)},
    {Layout::I422, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I422ToARGBMatrix)},
    {Layout::I422, Layout::Rgba, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I422ToRGBAMatrix)},
    {Layout::I422, Layout::Bgra, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I422ToRGBAMatrix)},
    {Layout::I422, Layout::Rgb24, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I422ToRGB24Matrix)},
    {Layout::I422, Layout::Raw, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I422ToRGB24Matrix)},
    {Layout::I444, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I444ToARGBMatrix)},
    {Layout::I444, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I444ToARGBMatrix)},
    {Layout::I444, Layout::Rgb24, Rule::YuvToRgb, ZOLVANE_LIBYUV(PlanarToRgb, I444ToRGB24Matrix)},
    {Layout::I444, Layout::Raw, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(PlanarToRgbSwapped, I444ToRGB24Matrix)},
    {Layout::Nv12, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(SemiToRgb, NV12ToARGBMatrix)},
    {Layout::Nv12, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(SemiToRgbSwapped, NV21ToARGBMatrix)},
    {Layout::Nv12, Layout::Rgb24, Rule::YuvToRgb, ZOLVANE_LIBYUV(SemiToRgb, NV12ToRGB24Matrix)},
    {Layout::Nv12, Layout::Raw, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(SemiToRgbSwapped, NV21ToRGB24Matrix)},
    {Layout::Nv21, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(SemiToRgb, NV21ToARGBMatrix)},
    {Layout::Nv21, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(SemiToRgbSwapped, NV12ToARGBMatrix)},
    {Layout::Nv21, Layout::Rgb24, Rule::YuvToRgb, ZOLVANE_LIBYUV(SemiToRgb, NV21ToRGB24Matrix)},
    {Layout::Nv21, Layout::Raw, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(SemiToRgbSwapped, NV12ToRGB24Matrix)},
    {Layout::I010, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(Planar16ToRgb, I010ToARGBMatrix)},
    {Layout::I010, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(Planar16ToRgbSwapped, I010ToARGBMatrix)},
    {Layout::I210, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(Planar16ToRgb, I210ToARGBMatrix)},
    {Layout::I210, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(Planar16ToRgbSwapped, I210ToARGBMatrix)},
    {Layout::I410, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(Planar16ToRgb, I410ToARGBMatrix)},
    {Layout::I410, Layout::Abgr, Rule::YuvToRgb,
     ZOLVANE_LIBYUV(Planar16ToRgbSwapped, I410ToARGBMatrix)},
    {Layout::P010, Layout::Argb, Rule::YuvToRgb, ZOLVANE_LIBYUV(Semi16ToRgb, P010ToARGBMatrix)},
    {Layout::Yuy2, Layout::Argb, Rule::Yuv601ToRgb, ZOLVANE_LIBYUV(PackedToPacked, YUY2ToARGB)},
    {Layout::Uyvy, Layout::Argb, Rule::Yuv601ToRgb, ZOLVANE_LIBYUV(PackedToPacked, UYVYToARGB)},

    // YUV into YUV of the same range.
    {Layout::I420, Layout::I420, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPlanar, I420Copy)},
    {Layout::I422, Layout::I422, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPlanar, I422Copy)},
    {Layout::I444, Layout::I444, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPlanar, I444Copy)},
    {Layout::I422, Layout::I420, Rule::SameRange,
     EvenRowsThenLast<PlanarToPlanar<libyuv::I422ToI420>>, "I422ToI420"},
    {Layout::I444, Layout::I420, Rule::SameRange,
     EvenRowsThenLast<PlanarToPlanar<libyuv::I444ToI420>>, "I444ToI420"},
    {Layout::I420, Layout::I422, Rule::SameRange, RepeatChroma<1, false>, "RepeatChroma"},
    {Layout::I420, Layout::I444, Rule::SameRange, RepeatChroma<1, true>, "RepeatChroma"},
    {Layout::I422, Layout::I444, Rule::SameRange, RepeatChroma<0, true>, "RepeatChroma"},
    {Layout::Nv12, Layout::I420, Rule::SameRange, ZOLVANE_LIBYUV(SemiToPlanar, NV12ToI420)},
    {Layout::Nv21, Layout::I420, Rule::SameRange, ZOLVANE_LIBYUV(SemiToPlanar, NV21ToI420)},
    {Layout::I420, Layout::Nv12, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToSemi, I420ToNV12)},
    {Layout::I420, Layout::Nv21, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToSemi, I420ToNV21)},
    {Layout::Nv21, Layout::Nv12, Rule::SameRange, ZOLVANE_LIBYUV(SemiToSemi, NV21ToNV12)},
    {Layout::Nv12, Layout::Nv21, Rule::SameRange, ZOLVANE_LIBYUV(SemiToSemi, NV21ToNV12)},
    {Layout::Yuy2, Layout::I420, Rule::SameRange, ZOLVANE_LIBYUV(PackedToPlanar, YUY2ToI420)},
    {Layout::Uyvy, Layout::I420, Rule::SameRange, ZOLVANE_LIBYUV(PackedToPlanar, UYVYToI420)},
    {Layout::Yuy2, Layout::I422, Rule::SameRange, ZOLVANE_LIBYUV(PackedToPlanar, YUY2ToI422)},
    {Layout::Uyvy, Layout::I422, Rule::SameRange, ZOLVANE_LIBYUV(PackedToPlanar, UYVYToI422)},
    {Layout::Yuy2, Layout::Nv12, Rule::SameRange, ZOLVANE_LIBYUV(PackedToSemi, YUY2ToNV12)},
    {Layout::Uyvy, Layout::Nv12, Rule::SameRange, ZOLVANE_LIBYUV(PackedToSemi, UYVYToNV12)},
    {Layout::I420, Layout::Yuy2, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPacked, I420ToYUY2)},
    {Layout::I420, Layout::Uyvy, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPacked, I420ToUYVY)},
    {Layout::I422, Layout::Yuy2, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPacked, I422ToYUY2)},
    {Layout::I422, Layout::Uyvy, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPacked, I422ToUYVY)},
    {Layout::I010, Layout::I420, Rule::SameRange, ZOLVANE_LIBYUV(Planar16ToPlanar, I010ToI420)},
    {Layout::I210, Layout::I420, Rule::SameRange,
     EvenRowsThenLast<Planar16ToPlanar<libyuv::I210ToI420>>, "I210ToI420"},
    {Layout::I410, Layout::I420, Rule::SameRange,
     EvenRowsThenLast<Planar16ToPlanar<libyuv::I410ToI420>>, "I410ToI420"},
    {Layout::I400, Layout::I420, Rule::SameRange, ZOLVANE_LIBYUV(PackedToPlanar, I400ToI420)},
    {Layout::I420, Layout::I400, Rule::SameRange, ZOLVANE_LIBYUV(PlanarToPacked, I420ToI400)},

    // RGB into RGB with a byte count change.
    {Layout::Rgb24, Layout::Argb, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RGB24ToARGB)},
    {Layout::Raw, Layout::Abgr, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RGB24ToARGB)},
    {Layout::Raw, Layout::Argb, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RAWToARGB)},
    {Layout::Rgb24, Layout::Abgr, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RAWToARGB)},
    {Layout::Raw, Layout::Rgba, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RAWToRGBA)},
    {Layout::Rgb24, Layout::Bgra, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RAWToRGBA)},
    {Layout::Argb, Layout::Rgb24, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, ARGBToRGB24)},
    {Layout::Abgr, Layout::Raw, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, ARGBToRGB24)},
    {Layout::Argb, Layout::Raw, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, ARGBToRAW)},
    {Layout::Abgr, Layout::Rgb24, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, ARGBToRAW)},
    {Layout::Raw, Layout::Rgb24, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RAWToRGB24)},
    {Layout::Rgb24, Layout::Raw, Rule::Reorder, ZOLVANE_LIBYUV(PackedToPacked, RAWToRGB24)},
};

#undef ZOLVANE_LIBYUV

// Where R, G, B and the fourth byte sit in a 4-byte RGB pixel, as libavutil
// describes the format (PixelLayout.h); nullopt for other formats.
std::optional<std::array<int, 4>> FourBytePositions(const std::optional<PackedRgbLayout>& layout) {
    if (!layout || layout->pixelBytes != 4 || layout->sampleBytes != 1)
        return std::nullopt;
    return std::array<int, 4>{layout->r, layout->g, layout->b,
                              layout->alpha >= 0 ? layout->alpha : layout->padding};
}

PlaneConversion FindShuffle(PixFmt from, PixFmt to) {
    const std::optional<PackedRgbLayout> fromLayout = PackedRgbLayoutOf(from);
    const std::optional<PackedRgbLayout> toLayout = PackedRgbLayoutOf(to);
    const auto in = FourBytePositions(fromLayout);
    const auto out = FourBytePositions(toLayout);
    if (!in || !out)
        return {};
    PlaneConversion conversion;
    conversion.fillAlpha = fromLayout->alpha < 0 && toLayout->alpha >= 0;
    // ARGBCopyYToAlpha writes the fourth byte of each pixel only.
    if (conversion.fillAlpha && (*out)[3] != 3)
        return {};
    for (int pixel = 0; pixel < 4; ++pixel) {
        for (int channel = 0; channel < 4; ++channel) {
            conversion.shuffler[static_cast<std::size_t>(pixel * 4 + (*out)[channel])] =
                static_cast<std::uint8_t>(pixel * 4 + (*in)[channel]);
        }
    }
    conversion.call = Shuffle;
    conversion.name = conversion.fillAlpha ? "ARGBShuffle+ARGBCopyYToAlpha" : "ARGBShuffle";
    return conversion;
}

}  // namespace

PlaneConversion FindLibyuvConversion(PixFmt from, PixFmt to, const ConversionColour& colour) {
    const std::optional<Layout> fromLayout = LayoutOf(from);
    const std::optional<Layout> toLayout = LayoutOf(to);
    if (!fromLayout || !toLayout)
        return {};
    if (PlaneConversion shuffle = FindShuffle(from, to))
        return shuffle;
    for (const Row& row : kRows) {
        if (row.from != *fromLayout || row.to != *toLayout || !Matches(row.rule, colour))
            continue;
        PlaneConversion conversion;
        conversion.call = row.call;
        conversion.name = row.name;
        const ConstantsPair constants = ConstantsFor(colour.fromMatrix, colour.fromFull);
        conversion.yuvConstants = constants.yuv;
        conversion.yvuConstants = constants.yvu;
        return conversion;
    }
    return {};
}

}  // namespace Zolvane::Proc
