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
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "Proc/PixelLayout.h"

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

#include "Proc/KernelBlocks-inl.h"

HWY_BEFORE_NAMESPACE();
namespace Zolvane::Proc::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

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
// odd row) into two luma rows and one row of chroma: u and v planes, or
// (kSemi) both interleaved in u.
template <int kBytes, int kR, int kG, int kB, bool kSemi>
void RowPair(const std::uint8_t* HWY_RESTRICT row0, const std::uint8_t* HWY_RESTRICT row1,
             std::uint8_t* HWY_RESTRICT y0, std::uint8_t* HWY_RESTRICT y1,
             std::uint8_t* HWY_RESTRICT u, std::uint8_t* HWY_RESTRICT v, int width,
             const RgbToYuvCoefficients& c) {
    int x = 0;
#if HWY_TARGET != HWY_SCALAR
    const D8 d8;
    const D16 d16;
    const DI16 di16;
    const hn::Half<D8> dh8;
    const int lanes = static_cast<int>(hn::Lanes(d8));

    const V16 yR = hn::Set(d16, c.yR), yG = hn::Set(d16, c.yG), yB = hn::Set(d16, c.yB);
    const V16 yOffset = hn::Set(d16, c.yOffset);
    const VI16 uR = hn::Set(di16, c.uR), uG = hn::Set(di16, c.uG), uB = hn::Set(di16, c.uB);
    const VI16 vR = hn::Set(di16, c.vR), vG = hn::Set(di16, c.vG), vB = hn::Set(di16, c.vB);
    const VI16 cOffset = hn::Set(di16, c.cOffset);

    // 4-byte pixels are split into their bytes per block: a byte shuffle
    // groups each block's 4 pixels by byte, and a 4x4 transpose of 32-bit
    // groups over four vectors gathers each byte's groups. With two blocks
    // that leaves the groups of 4 pixels out of order (block k of the result
    // holds pixels 8g + 4k .. 8g + 4k + 3, g = 0..3); neighbours stay
    // together, so the block sums are right, and the rows' bytes are put back
    // in order once, at the stores (kScrambled).
    constexpr bool kScrambled = kBytes == 4 && kVectorBytes == 32;
    const hn::Repartition<std::uint32_t, D8> d32;
    const hn::Repartition<std::uint64_t, D8> d64;
    alignas(16) static constexpr std::uint8_t kByByte[16] = {0, 4, 8,  12, 1, 5, 9,  13,
                                                             2, 6, 10, 14, 3, 7, 11, 15};
    const V8 byByte = hn::LoadDup128(d8, kByByte);
    const auto load = [&](const std::uint8_t* p, V8& r, V8& g, V8& b) {
        V8 c0, c1, c2, c3;
        if constexpr (kBytes == 3) {
            hn::LoadInterleaved3(d8, p, c0, c1, c2);
            c3 = c0;
        } else {
            const std::size_t n = hn::Lanes(d8);
            const auto grouped = [&](std::size_t i) {
                return hn::BitCast(d32, hn::TableLookupBytes(hn::LoadU(d8, p + i * n), byByte));
            };
            const auto a = grouped(0), b4 = grouped(1), c = grouped(2), d = grouped(3);
            const auto t0 = hn::BitCast(d64, hn::InterleaveLower(d32, a, b4));
            const auto t1 = hn::BitCast(d64, hn::InterleaveLower(d32, c, d));
            const auto t2 = hn::BitCast(d64, hn::InterleaveUpper(d32, a, b4));
            const auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d32, c, d));
            c0 = hn::BitCast(d8, hn::InterleaveLower(d64, t0, t1));
            c1 = hn::BitCast(d8, hn::InterleaveUpper(d64, t0, t1));
            c2 = hn::BitCast(d8, hn::InterleaveLower(d64, t2, t3));
            c3 = hn::BitCast(d8, hn::InterleaveUpper(d64, t2, t3));
        }
        r = Pick<kR>(c0, c1, c2, c3);
        g = Pick<kG>(c0, c1, c2, c3);
        b = Pick<kB>(c0, c1, c2, c3);
    };
    // The scrambled groups of 4 luma bytes back in pixel order.
    alignas(32) static constexpr std::uint32_t kLumaGroups[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    // The scrambled pairs of chroma bytes (one block's sums, then the other's) in order.
    alignas(16) static constexpr std::uint8_t kChromaPairs[16] = {0, 1, 8,  9,  2, 3, 10, 11,
                                                                  4, 5, 12, 13, 6, 7, 14, 15};
    const auto inOrder = [&](V8 lumaBytes) {
        if constexpr (kScrambled) {
            const auto groups = hn::SetTableIndices(d32, kLumaGroups);
            return hn::BitCast(d8, hn::TableLookupLanes(hn::BitCast(d32, lumaBytes), groups));
        } else {
            return lumaBytes;
        }
    };
    const auto chromaInOrder = [&](hn::Vec<hn::Half<D8>> chromaBytes) {
        if constexpr (kScrambled) {
            return hn::TableLookupBytes(chromaBytes, hn::Load(dh8, kChromaPairs));
        } else {
            return chromaBytes;
        }
    };
    // Samples in the high byte of 16-bit lanes, per block (KernelBlocks-inl.h).
    const auto luma = [&](V16 r, V16 g, V16 b) {
        const V16 sum = hn::Add(hn::Add(hn::MulHigh(r, yR), hn::MulHigh(g, yG)),
                                hn::Add(hn::MulHigh(b, yB), yOffset));
        return hn::BitCast(di16, hn::ShiftRight<kLumaShift>(sum));
    };
    const auto lumaRow = [&](V8 r, V8 g, V8 b) {
        V16 rLo, rHi, gLo, gHi, bLo, bHi;
        WidenHigh(r, rLo, rHi);
        WidenHigh(g, gLo, gHi);
        WidenHigh(b, bLo, bHi);
        return PackBlocks(luma(rLo, gLo, bLo), luma(rHi, gHi, bHi));
    };
    // Sums of the 2x2 blocks of two rows, one 16-bit lane a block in the
    // samples' order, shifted for the chroma products.
    const auto blockSums = [&](V8 top, V8 bottom) {
        return hn::ShiftLeft<5>(hn::Add(PairSums(top), PairSums(bottom)));
    };
    const auto chroma = [&](VI16 r, VI16 g, VI16 b, VI16 cr, VI16 cg, VI16 cb) {
        const VI16 sum = hn::Add(hn::Add(hn::MulHigh(r, cr), hn::MulHigh(g, cg)),
                                 hn::Add(hn::MulHigh(b, cb), cOffset));
        return hn::DemoteTo(dh8, hn::ShiftRight<kChromaShift>(sum));
    };

    for (; x + lanes <= width; x += lanes) {
        V8 r0, g0, b0, r1, g1, b1;
        load(row0 + std::ptrdiff_t{x} * kBytes, r0, g0, b0);
        load(row1 + std::ptrdiff_t{x} * kBytes, r1, g1, b1);
        hn::StoreU(inOrder(lumaRow(r0, g0, b0)), d8, y0 + x);
        if (y1 != nullptr)
            hn::StoreU(inOrder(lumaRow(r1, g1, b1)), d8, y1 + x);
        const VI16 r4 = blockSums(r0, r1), g4 = blockSums(g0, g1), b4 = blockSums(b0, b1);
        const auto cb = chromaInOrder(chroma(r4, g4, b4, uR, uG, uB));
        const auto cr = chromaInOrder(chroma(r4, g4, b4, vR, vG, vB));
        if constexpr (kSemi) {
            hn::StoreInterleaved2(cb, cr, dh8, u + x);
        } else {
            hn::StoreU(cb, dh8, u + x / 2);
            hn::StoreU(cr, dh8, v + x / 2);
        }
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
        const std::uint8_t cb = ScalarChroma(r4, g4, b4, c.uR, c.uG, c.uB, c);
        const std::uint8_t cr = ScalarChroma(r4, g4, b4, c.vR, c.vG, c.vB, c);
        if constexpr (kSemi) {
            u[x] = cb;
            u[x + 1] = cr;
        } else {
            u[x / 2] = cb;
            v[x / 2] = cr;
        }
    }
}

template <int kBytes, int kR, int kG, int kB, bool kSemi>
void ConvertRows(const PlaneArgs& a, const RgbToYuvCoefficients& c) {
    for (int row = 0; row < a.rows; row += 2) {
        const bool pair = row + 1 < a.rows;
        const std::uint8_t* row0 = a.in[0] + std::ptrdiff_t{row} * a.inLines[0];
        std::uint8_t* y0 = a.out[0] + std::ptrdiff_t{row} * a.outLines[0];
        std::uint8_t* v = kSemi ? nullptr : a.out[2] + std::ptrdiff_t{row / 2} * a.outLines[2];
        RowPair<kBytes, kR, kG, kB, kSemi>(
            row0, pair ? row0 + a.inLines[0] : row0, y0, pair ? y0 + a.outLines[0] : nullptr,
            a.out[1] + std::ptrdiff_t{row / 2} * a.outLines[1], v, a.width, c);
    }
}

template <int kOrder, bool kSemi>
void RowsFor(const PlaneArgs& a, const RgbToYuvCoefficients& c) {
    constexpr RgbOrder o = kKernelRgbOrders[kOrder];
    ConvertRows<o.bytes, o.r, o.g, o.b, kSemi>(a, c);
}

using RowsCall = void (*)(const PlaneArgs&, const RgbToYuvCoefficients&);

template <std::size_t... kOrder>
constexpr std::array<RowsCall, 2 * sizeof...(kOrder)> MakeRowsCalls(
    std::index_sequence<kOrder...>) {
    return {&RowsFor<static_cast<int>(kOrder), false>...,
            &RowsFor<static_cast<int>(kOrder), true>...};
}

// index: the order in kKernelRgbOrders, plus kKernelRgbOrderCount for
// interleaved chroma (nv12).
void RgbToYuv420(int index, const PlaneArgs& a, const RgbToYuvCoefficients& c) {
    static constexpr std::array<RowsCall, 2 * kKernelRgbOrderCount> kRowsCalls =
        MakeRowsCalls(std::make_index_sequence<kKernelRgbOrderCount>{});
    kRowsCalls[static_cast<std::size_t>(index)](a, c);
}

}  // namespace Zolvane::Proc::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "Proc/LumaWeights.h"

namespace Zolvane::Proc {
HWY_EXPORT(RgbToYuv420);

namespace {

std::int16_t Fixed16(double value) noexcept {
    return static_cast<std::int16_t>(std::lround(value));
}

RgbToYuvCoefficients MakeCoefficients(const LumaWeights& w, bool full) noexcept {
    const double kr = w.kr;
    const double kb = w.kb;
    const double kg = w.Kg();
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
    using Matrix = ColorSpace::Matrix;
    static const RgbToYuvCoefficients table[3][2] = {
        {MakeCoefficients(LumaWeightsOf(Matrix::Bt601), false),
         MakeCoefficients(LumaWeightsOf(Matrix::Bt601), true)},
        {MakeCoefficients(LumaWeightsOf(Matrix::Bt709), false),
         MakeCoefficients(LumaWeightsOf(Matrix::Bt709), true)},
        {MakeCoefficients(LumaWeightsOf(Matrix::Bt2020), false),
         MakeCoefficients(LumaWeightsOf(Matrix::Bt2020), true)},
    };
    const int index = matrix == Matrix::Bt601 ? 0 : matrix == Matrix::Bt709 ? 1 : 2;
    return table[index][full ? 1 : 0];
}

template <int kIndex>
void CallKernel(const PlaneConversion& self, const PlaneArgs& args) {
    HWY_DYNAMIC_DISPATCH(RgbToYuv420)(kIndex, args, *self.coefficients);
}

template <std::size_t... kIndex>
constexpr std::array<PlaneConversion::Call, sizeof...(kIndex)> MakeCalls(
    std::index_sequence<kIndex...>) {
    return {&CallKernel<static_cast<int>(kIndex)>...};
}

constexpr auto kCalls = MakeCalls(std::make_index_sequence<2 * kKernelRgbOrderCount>{});

}  // namespace

PlaneConversion FindRgbToYuvKernel(PixFmt from, PixFmt to, const ConversionColour& colour) {
    const std::optional<int> order = KernelRgbOrderOf(from);
    const bool semi = to == PixFmt::Nv12;
    if (!order || (to != PixFmt::Yuv420p && to != PixFmt::Yuvj420p && !semi))
        return {};
    PlaneConversion conversion;
    conversion.call = kCalls[static_cast<std::size_t>(*order + (semi ? kKernelRgbOrderCount : 0))];
    conversion.name = "RgbToYuvHd";
    conversion.coefficients = &CoefficientsFor(colour.toMatrix, colour.toFull);
    return conversion;
}

}  // namespace Zolvane::Proc
#endif  // HWY_ONCE
