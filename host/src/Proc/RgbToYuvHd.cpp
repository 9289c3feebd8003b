// Highway compiles the part between HWY_BEFORE_NAMESPACE and
// HWY_AFTER_NAMESPACE once per instruction set, by including this file again
// from foreach_target.h; the rest is compiled once (HWY_ONCE).
#include "Proc/RgbToYuvHd.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Proc/RgbToYuvHd.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#ifndef ZOLVANE_RGB_TO_YUV_HD_SHARED
#define ZOLVANE_RGB_TO_YUV_HD_SHARED

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Zolvane::Proc {

// Fixed-point matrix. Luma: MulHigh(sample << 8, y*) is the term in 1/256
// levels. Chroma: MulHigh(2x2 sum << 5, u*/v*) is the term in 1/64 levels.
// The offsets hold the level offset, half a unit for rounding and one unit
// for the truncation of the three products.
struct RgbToYuvCoefficients {
    std::uint16_t yR, yG, yB, yOffset;
    std::int16_t uR, uG, uB, vR, vG, vB, cOffset;
};

namespace {

constexpr int kLumaShift = 8;
constexpr int kChromaShift = 6;

inline int MulHighU(int a, int b) noexcept {
    return static_cast<int>((static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b)) >> 16);
}
inline int MulHighS(int a, int b) noexcept {
    return (a * b) >> 16;  // arithmetic shift: the floor, as the SIMD multiply gives
}

// One luma sample, the arithmetic of the vector loop for one pixel.
inline std::uint8_t ScalarLuma(int r, int g, int b, const RgbToYuvCoefficients& c) noexcept {
    const int sum =
        MulHighU(r << 8, c.yR) + MulHighU(g << 8, c.yG) + MulHighU(b << 8, c.yB) + c.yOffset;
    return static_cast<std::uint8_t>(std::min(sum >> kLumaShift, 255));
}

// One chroma sample from sums of four samples per channel.
inline std::uint8_t ScalarChroma(int r4, int g4, int b4, int cr, int cg, int cb,
                                 const RgbToYuvCoefficients& c) noexcept {
    const int sum =
        MulHighS(r4 << 5, cr) + MulHighS(g4 << 5, cg) + MulHighS(b4 << 5, cb) + c.cOffset;
    return static_cast<std::uint8_t>(std::clamp(sum >> kChromaShift, 0, 255));
}

}  // namespace
}  // namespace Zolvane::Proc

#endif  // ZOLVANE_RGB_TO_YUV_HD_SHARED

HWY_BEFORE_NAMESPACE();
namespace Zolvane::Proc::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The pixel's bytes and where R, G and B sit in them.
template <int kBytes, int kR, int kG, int kB>
struct Order {};

template <int kIndex, class V>
V Pick(V c0, V c1, V c2, V c3) {
    if constexpr (kIndex == 0)
        return c0;
    else if constexpr (kIndex == 1)
        return c1;
    else if constexpr (kIndex == 2)
        return c2;
    else
        return c3;
}

// Converts the pixels of two rows (row1 == row0 and y1 == nullptr for a last
// odd row) into two luma rows and one row of each chroma plane.
template <int kBytes, int kR, int kG, int kB>
void RowPair(const std::uint8_t* HWY_RESTRICT row0, const std::uint8_t* HWY_RESTRICT row1,
             std::uint8_t* HWY_RESTRICT y0, std::uint8_t* HWY_RESTRICT y1,
             std::uint8_t* HWY_RESTRICT u, std::uint8_t* HWY_RESTRICT v, int width,
             const RgbToYuvCoefficients& c) {
    int x = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<std::uint8_t> d8;
    const hn::Half<decltype(d8)> dh8;
    const hn::RepartitionToWide<decltype(d8)> d16;
    const hn::Repartition<std::int16_t, decltype(d16)> di16;
    const hn::Repartition<std::uint32_t, decltype(d16)> d32;
    using V8 = hn::Vec<decltype(d8)>;
    using V16 = hn::Vec<decltype(d16)>;
    using VI16 = hn::Vec<decltype(di16)>;
    const int lanes = static_cast<int>(hn::Lanes(d8));

    const V16 yR = hn::Set(d16, c.yR), yG = hn::Set(d16, c.yG), yB = hn::Set(d16, c.yB);
    const V16 yOffset = hn::Set(d16, c.yOffset);
    const VI16 uR = hn::Set(di16, c.uR), uG = hn::Set(di16, c.uG), uB = hn::Set(di16, c.uB);
    const VI16 vR = hn::Set(di16, c.vR), vG = hn::Set(di16, c.vG), vB = hn::Set(di16, c.vB);
    const VI16 cOffset = hn::Set(di16, c.cOffset);
    const auto low16 = hn::Set(d32, 0xFFFFu);

    const auto load = [&](const std::uint8_t* p, V8& r, V8& g, V8& b) {
        V8 c0, c1, c2, c3;
        if constexpr (kBytes == 3) {
            hn::LoadInterleaved3(d8, p, c0, c1, c2);
            c3 = c0;
        } else {
            hn::LoadInterleaved4(d8, p, c0, c1, c2, c3);
        }
        r = Pick<kR>(c0, c1, c2, c3);
        g = Pick<kG>(c0, c1, c2, c3);
        b = Pick<kB>(c0, c1, c2, c3);
    };
    const auto luma = [&](V16 r, V16 g, V16 b) {
        const V16 sum = hn::Add(
            hn::Add(hn::MulHigh(hn::ShiftLeft<8>(r), yR), hn::MulHigh(hn::ShiftLeft<8>(g), yG)),
            hn::Add(hn::MulHigh(hn::ShiftLeft<8>(b), yB), yOffset));
        return hn::BitCast(di16, hn::ShiftRight<kLumaShift>(sum));
    };
    // The two halves of a vector of samples, widened to 16 bits.
    struct Halves {
        V16 lo, hi;
    };
    const auto widen = [&](V8 v) {
        return Halves{hn::PromoteTo(d16, hn::LowerHalf(dh8, v)),
                      hn::PromoteTo(d16, hn::UpperHalf(dh8, v))};
    };
    const auto lumaRow = [&](const Halves& r, const Halves& g, const Halves& b) {
        return hn::Combine(d8, hn::DemoteTo(dh8, luma(r.hi, g.hi, b.hi)),
                           hn::DemoteTo(dh8, luma(r.lo, g.lo, b.lo)));
    };
    // Sums of 2x2 blocks from two rows' widened samples: the even 16-bit
    // lanes hold the sums (shifted for the chroma products), the odd ones 0.
    const auto blockSums = [&](V16 top, V16 bottom) {
        const auto pairs = hn::BitCast(d32, hn::Add(top, bottom));
        const auto sums = hn::Add(hn::And(pairs, low16), hn::ShiftRight<16>(pairs));
        return hn::BitCast(di16, hn::ShiftLeft<5>(sums));
    };
    // Chroma in the even lanes (the odd ones hold the offset alone).
    const auto chroma = [&](VI16 r, VI16 g, VI16 b, VI16 cr, VI16 cg, VI16 cb) {
        const VI16 sum = hn::Add(hn::Add(hn::MulHigh(r, cr), hn::MulHigh(g, cg)),
                                 hn::Add(hn::MulHigh(b, cb), cOffset));
        return hn::ShiftRight<kChromaShift>(sum);
    };
    // The even lanes of both halves, in order, as bytes.
    const auto pack = [&](VI16 hi, VI16 lo) {
        return hn::DemoteTo(dh8, hn::ConcatEven(di16, hi, lo));
    };

    for (; x + lanes <= width; x += lanes) {
        V8 r0, g0, b0, r1, g1, b1;
        load(row0 + std::ptrdiff_t{x} * kBytes, r0, g0, b0);
        load(row1 + std::ptrdiff_t{x} * kBytes, r1, g1, b1);
        const Halves wr0 = widen(r0), wg0 = widen(g0), wb0 = widen(b0);
        const Halves wr1 = widen(r1), wg1 = widen(g1), wb1 = widen(b1);
        hn::StoreU(lumaRow(wr0, wg0, wb0), d8, y0 + x);
        if (y1 != nullptr)
            hn::StoreU(lumaRow(wr1, wg1, wb1), d8, y1 + x);
        const VI16 rl = blockSums(wr0.lo, wr1.lo), gl = blockSums(wg0.lo, wg1.lo),
                   bl = blockSums(wb0.lo, wb1.lo);
        const VI16 rh = blockSums(wr0.hi, wr1.hi), gh = blockSums(wg0.hi, wg1.hi),
                   bh = blockSums(wb0.hi, wb1.hi);
        hn::StoreU(pack(chroma(rh, gh, bh, uR, uG, uB), chroma(rl, gl, bl, uR, uG, uB)), dh8,
                   u + x / 2);
        hn::StoreU(pack(chroma(rh, gh, bh, vR, vG, vB), chroma(rl, gl, bl, vR, vG, vB)), dh8,
                   v + x / 2);
    }
#endif
    // The pixels past the last whole vector, with the same arithmetic.
    for (; x < width; x += 2) {
        const int count = std::min(2, width - x);
        int r4 = 0, g4 = 0, b4 = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* p0 = row0 + std::ptrdiff_t{x + i} * kBytes;
            const std::uint8_t* p1 = row1 + std::ptrdiff_t{x + i} * kBytes;
            y0[x + i] = ScalarLuma(p0[kR], p0[kG], p0[kB], c);
            if (y1 != nullptr)
                y1[x + i] = ScalarLuma(p1[kR], p1[kG], p1[kB], c);
            r4 += p0[kR] + p1[kR];
            g4 += p0[kG] + p1[kG];
            b4 += p0[kB] + p1[kB];
        }
        // A lone last column stands for both of its block's columns.
        const int scale = 2 / count;
        r4 *= scale;
        g4 *= scale;
        b4 *= scale;
        u[x / 2] = ScalarChroma(r4, g4, b4, c.uR, c.uG, c.uB, c);
        v[x / 2] = ScalarChroma(r4, g4, b4, c.vR, c.vG, c.vB, c);
    }
}

template <int kBytes, int kR, int kG, int kB>
void ConvertRows(const PlaneArgs& a, const RgbToYuvCoefficients& c) {
    for (int row = 0; row < a.rows; row += 2) {
        const bool pair = row + 1 < a.rows;
        const std::uint8_t* row0 = a.in[0] + std::ptrdiff_t{row} * a.inLines[0];
        std::uint8_t* y0 = a.out[0] + std::ptrdiff_t{row} * a.outLines[0];
        RowPair<kBytes, kR, kG, kB>(row0, pair ? row0 + a.inLines[0] : row0, y0,
                                    pair ? y0 + a.outLines[0] : nullptr,
                                    a.out[1] + std::ptrdiff_t{row / 2} * a.outLines[1],
                                    a.out[2] + std::ptrdiff_t{row / 2} * a.outLines[2], a.width, c);
    }
}

// order: 0 rgb24, 1 bgr24, 2 rgba/rgb0, 3 bgra/bgr0, 4 argb/0rgb, 5 abgr/0bgr.
void RgbToI420(int order, const PlaneArgs& a, const RgbToYuvCoefficients& c) {
    switch (order) {
        case 0:
            return ConvertRows<3, 0, 1, 2>(a, c);
        case 1:
            return ConvertRows<3, 2, 1, 0>(a, c);
        case 2:
            return ConvertRows<4, 0, 1, 2>(a, c);
        case 3:
            return ConvertRows<4, 2, 1, 0>(a, c);
        case 4:
            return ConvertRows<4, 1, 2, 3>(a, c);
        default:
            return ConvertRows<4, 3, 2, 1>(a, c);
    }
}

}  // namespace Zolvane::Proc::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Zolvane::Proc {
HWY_EXPORT(RgbToI420);

namespace {

int OrderOf(PixFmt format) noexcept {
    switch (format) {
        case PixFmt::Rgb24:
            return 0;
        case PixFmt::Bgr24:
            return 1;
        case PixFmt::Rgba:
        case PixFmt::Rgb0:
            return 2;
        case PixFmt::Bgra:
        case PixFmt::Bgr0:
            return 3;
        case PixFmt::Argb:
        case PixFmt::Xrgb:
            return 4;
        case PixFmt::Abgr:
        case PixFmt::Xbgr:
            return 5;
        default:
            return -1;
    }
}

std::int16_t Fixed16(double value) noexcept {
    return static_cast<std::int16_t>(std::lround(value));
}

RgbToYuvCoefficients MakeCoefficients(double kr, double kb, bool full) noexcept {
    const double kg = 1.0 - kr - kb;
    const double lumaScale = (full ? 255.0 : 219.0) / 255.0;
    const double chromaScale = (full ? 255.0 : 224.0) / 255.0;
    const double luma = lumaScale * 65536.0;
    const double chroma = chromaScale * 32768.0;
    const double cb = 2.0 * (1.0 - kb);
    const double cr = 2.0 * (1.0 - kr);
    RgbToYuvCoefficients c{};
    c.yR = static_cast<std::uint16_t>(std::lround(kr * luma));
    c.yG = static_cast<std::uint16_t>(std::lround(kg * luma));
    c.yB = static_cast<std::uint16_t>(std::lround(kb * luma));
    c.yOffset = static_cast<std::uint16_t>(((full ? 0 : 16) << kLumaShift) + 128 + 1);
    c.uR = Fixed16(-kr / cb * chroma);
    c.uG = Fixed16(-kg / cb * chroma);
    c.uB = Fixed16(0.5 * chroma);
    c.vR = Fixed16(0.5 * chroma);
    c.vG = Fixed16(-kg / cr * chroma);
    c.vB = Fixed16(-kb / cr * chroma);
    c.cOffset = static_cast<std::int16_t>((128 << kChromaShift) + 32 + 1);
    return c;
}

const RgbToYuvCoefficients& CoefficientsFor(ColorSpace::Matrix matrix, bool full) noexcept {
    // Kr and Kb of BT.601, BT.709 and BT.2020 (non-constant luminance).
    static const RgbToYuvCoefficients table[3][2] = {
        {MakeCoefficients(0.299, 0.114, false), MakeCoefficients(0.299, 0.114, true)},
        {MakeCoefficients(0.2126, 0.0722, false), MakeCoefficients(0.2126, 0.0722, true)},
        {MakeCoefficients(0.2627, 0.0593, false), MakeCoefficients(0.2627, 0.0593, true)},
    };
    int index = 0;
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            index = 0;
            break;
        case ColorSpace::Matrix::Bt709:
            index = 1;
            break;
        case ColorSpace::Matrix::Bt2020:
            index = 2;
            break;
    }
    return table[index][full ? 1 : 0];
}

template <int kOrder>
void CallKernel(const PlaneConversion& self, const PlaneArgs& args) {
    HWY_DYNAMIC_DISPATCH(RgbToI420)(kOrder, args, *self.coefficients);
}

constexpr PlaneConversion::Call kCalls[] = {CallKernel<0>, CallKernel<1>, CallKernel<2>,
                                            CallKernel<3>, CallKernel<4>, CallKernel<5>};

}  // namespace

PlaneConversion FindRgbToYuvKernel(PixFmt from, PixFmt to, const ConversionColour& colour) {
    const int order = OrderOf(from);
    if (order < 0 || (to != PixFmt::Yuv420p && to != PixFmt::Yuvj420p))
        return {};
    PlaneConversion conversion;
    conversion.call = kCalls[order];
    conversion.name = "RgbToYuvHd";
    conversion.coefficients = &CoefficientsFor(colour.toMatrix, colour.toFull);
    return conversion;
}

}  // namespace Zolvane::Proc
#endif  // HWY_ONCE
