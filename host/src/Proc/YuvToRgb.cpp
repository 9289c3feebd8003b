// Highway compiles the part between HWY_BEFORE_NAMESPACE and
// HWY_AFTER_NAMESPACE once per instruction set, by including this file again
// from foreach_target.h; the rest is compiled once (HWY_ONCE).
#include "Proc/YuvToRgb.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Proc/YuvToRgb.cpp"
#include <hwy/foreach_target.h>  // before highway.h
#include <hwy/highway.h>

#ifndef ZOLVANE_YUV_TO_RGB_SHARED
#define ZOLVANE_YUV_TO_RGB_SHARED

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "Proc/PixelLayout.h"

namespace Zolvane::Proc {

// Fixed-point matrix. Every sample is first normalised to 16 bits:
// a = (sample << shift) & mask. Luma: MulHigh(a, yMul) is the luma term in
// 1/64 levels of the 8-bit output. Chroma: MulFixedPoint15(a ^ 0x8000, k) is
// a chroma term in 1/64 levels. The offset holds the luma offset, half a
// level for the final rounding and half a unit for the truncated luma product.
struct YuvToRgbCoefficients {
    std::uint16_t yMul;
    std::int16_t vr, ug, vg, ub;
    std::int16_t offset;
    int shift;
    std::uint16_t mask;
};

namespace {

constexpr int kFractionBits = 6;

// The sources' shapes: samples of one or two bytes, chroma halved
// horizontally and vertically or not, chroma planar (U and V planes) or
// interleaved (U first or V first).
enum class Chroma { Planar, Uv, Vu };
struct SourceKind {
    bool wide;
    bool subX;
    bool subY;
    Chroma chroma;
};
constexpr SourceKind kKinds[] = {
    {false, true, true, Chroma::Planar},   {false, true, false, Chroma::Planar},
    {false, false, false, Chroma::Planar}, {false, true, true, Chroma::Uv},
    {false, true, false, Chroma::Uv},      {false, false, false, Chroma::Uv},
    {false, true, true, Chroma::Vu},       {false, true, false, Chroma::Vu},
    {false, false, false, Chroma::Vu},     {true, true, true, Chroma::Planar},
    {true, true, false, Chroma::Planar},   {true, false, false, Chroma::Planar},
    {true, true, true, Chroma::Uv},        {true, true, false, Chroma::Uv},
    {true, false, false, Chroma::Uv},
};
constexpr int kKindCount = static_cast<int>(std::size(kKinds));

constexpr int kOrderCount = kKernelRgbOrderCount;

// The arithmetic of the vector loops for one sample, for the pixels past the
// last whole vector and for the scalar instruction set.
inline int Normalised(int sample, const YuvToRgbCoefficients& c) noexcept {
    return (sample << c.shift) & c.mask;
}
inline int LumaTerm(int sample, const YuvToRgbCoefficients& c) noexcept {
    return (Normalised(sample, c) * c.yMul) >> 16;
}
inline int Centred(int sample, const YuvToRgbCoefficients& c) noexcept {
    return static_cast<std::int16_t>(Normalised(sample, c) ^ 0x8000);
}
inline int Fixed15(int a, int b) noexcept {
    return (a * b + (1 << 14)) >> 15;  // arithmetic shift: the floor, as the SIMD multiply gives
}
inline std::uint8_t Channel(int luma, int chroma) noexcept {
    const int sum = std::clamp(luma + chroma, -32768, 32767);
    return static_cast<std::uint8_t>(std::clamp(sum >> kFractionBits, 0, 255));
}

template <bool kWide>
inline int SampleAt(const std::uint8_t* row, int index) noexcept {
    if constexpr (kWide) {
        std::uint16_t sample = 0;
        std::memcpy(&sample, row + std::ptrdiff_t{index} * 2, 2);
        return sample;
    } else {
        return row[index];
    }
}

// One pixel x of a row: luma from yRow, chroma from c1 (and c2 when planar).
template <bool kWide, bool kSubX, Chroma kChroma, int kBytes, int kR, int kG, int kB>
inline void ScalarPixel(const std::uint8_t* yRow, const std::uint8_t* c1, const std::uint8_t* c2,
                        int x, std::uint8_t* out, const YuvToRgbCoefficients& c) noexcept {
    const int cx = kSubX ? x >> 1 : x;
    int u = 0;
    int v = 0;
    if constexpr (kChroma == Chroma::Planar) {
        u = SampleAt<kWide>(c1, cx);
        v = SampleAt<kWide>(c2, cx);
    } else {
        u = SampleAt<kWide>(c1, 2 * cx);
        v = SampleAt<kWide>(c1, 2 * cx + 1);
        if constexpr (kChroma == Chroma::Vu)
            std::swap(u, v);
    }
    const int luma = LumaTerm(SampleAt<kWide>(yRow, x), c);
    const int cu = Centred(u, c);
    const int cv = Centred(v, c);
    std::uint8_t* pixel = out + std::ptrdiff_t{x} * kBytes;
    pixel[kR] = Channel(luma, Fixed15(cv, c.vr) + c.offset);
    pixel[kG] = Channel(luma, Fixed15(cu, c.ug) + Fixed15(cv, c.vg) + c.offset);
    pixel[kB] = Channel(luma, Fixed15(cu, c.ub) + c.offset);
    if constexpr (kBytes == 4)
        pixel[6 - kR - kG - kB] = 255;
}

}  // namespace
}  // namespace Zolvane::Proc

#endif  // ZOLVANE_YUV_TO_RGB_SHARED

#include "Proc/KernelBlocks-inl.h"

HWY_BEFORE_NAMESPACE();
namespace Zolvane::Proc::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
// A vector of pixels in 16-bit lanes is held as two: lo has the lower half of
// each block's pixels, hi the upper half (the order InterleaveLower/Upper of
// bytes gives). Two vectors in pixel order into that order:
HWY_INLINE void ToBlockOrder(V16 first, V16 second, V16& lo, V16& hi) {
    if constexpr (kVectorBytes == 32) {
        const D16 d16;
        lo = hn::ConcatLowerLower(d16, second, first);
        hi = hn::ConcatUpperUpper(d16, second, first);
    } else {
        lo = first;
        hi = second;
    }
}

struct Terms {
    VI16 r, g, b;
};

// The constant vectors of one conversion.
struct Constants {
    explicit Constants(const YuvToRgbCoefficients& c)
        : yMul(hn::Set(D16(), c.yMul)),
          vr(hn::Set(DI16(), c.vr)),
          ug(hn::Set(DI16(), c.ug)),
          vg(hn::Set(DI16(), c.vg)),
          ub(hn::Set(DI16(), c.ub)),
          offset(hn::Set(DI16(), c.offset)),
          mask(hn::Set(D16(), c.mask)),
          shift(c.shift) {}
    V16 yMul;
    VI16 vr, ug, vg, ub, offset;
    V16 mask;
    int shift;

    V16 Normalise(V16 samples) const { return hn::And(hn::ShiftLeftSame(samples, shift), mask); }
    // Normalised samples less the middle of their range, as signed values.
    VI16 Centre(V16 normalised) const {
        return hn::BitCast(DI16(), hn::Xor(normalised, hn::Set(D16(), 0x8000)));
    }
    Terms ChromaTerms(VI16 u, VI16 v) const {
        return {hn::Add(hn::MulFixedPoint15(v, vr), offset),
                hn::Add(hn::Add(hn::MulFixedPoint15(u, ug), hn::MulFixedPoint15(v, vg)), offset),
                hn::Add(hn::MulFixedPoint15(u, ub), offset)};
    }
    VI16 Luma(V16 normalised) const { return hn::BitCast(DI16(), hn::MulHigh(normalised, yMul)); }
};

// The luma terms of the vector of pixels at x.
template <bool kWide>
HWY_INLINE void LumaTerms(const std::uint8_t* row, int x, const Constants& k, VI16& lo, VI16& hi) {
    V16 a, b;
    if constexpr (kWide) {
        const D16 d16;
        const auto* samples = reinterpret_cast<const std::uint16_t*>(row) + x;
        ToBlockOrder(k.Normalise(hn::LoadU(d16, samples)),
                     k.Normalise(hn::LoadU(d16, samples + hn::Lanes(d16))), a, b);
    } else {
        WidenHigh(hn::LoadU(D8(), row + x), a, b);
    }
    lo = k.Luma(a);
    hi = k.Luma(b);
}

// The chroma terms of the vector of pixels at x, in the two halves' order.
template <bool kWide, bool kSubX, Chroma kChroma>
HWY_INLINE void ChromaTerms(const std::uint8_t* c1, const std::uint8_t* c2, int x,
                            const Constants& k, Terms& lo, Terms& hi) {
    const D8 d8;
    const D16 d16;
    if constexpr (kSubX) {
        // One chroma sample per two pixels: the terms of a vector of samples
        // in pixel order, each doubled.
        const int cx = x / 2;
        V16 u, v;
        if constexpr (kWide && kChroma == Chroma::Planar) {
            u = k.Normalise(hn::LoadU(d16, reinterpret_cast<const std::uint16_t*>(c1) + cx));
            v = k.Normalise(hn::LoadU(d16, reinterpret_cast<const std::uint16_t*>(c2) + cx));
        } else if constexpr (kWide) {
            hn::LoadInterleaved2(d16, reinterpret_cast<const std::uint16_t*>(c1) + 2 * cx, u, v);
            u = k.Normalise(u);
            v = k.Normalise(v);
        } else if constexpr (kChroma == Chroma::Planar) {
            const hn::Half<D8> dh8;
            u = hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::LoadU(dh8, c1 + cx)));
            v = hn::ShiftLeft<8>(hn::PromoteTo(d16, hn::LoadU(dh8, c2 + cx)));
        } else {
            const V16 pairs = hn::BitCast(d16, hn::LoadU(d8, c1 + 2 * cx));
            u = hn::ShiftLeft<8>(pairs);
            v = hn::And(pairs, hn::Set(d16, 0xFF00));
            if constexpr (kChroma == Chroma::Vu)
                std::swap(u, v);
        }
        const Terms t = k.ChromaTerms(k.Centre(u), k.Centre(v));
        lo = {hn::InterleaveLower(t.r, t.r), hn::InterleaveLower(t.g, t.g),
              hn::InterleaveLower(t.b, t.b)};
        hi = {hn::InterleaveUpper(DI16(), t.r, t.r), hn::InterleaveUpper(DI16(), t.g, t.g),
              hn::InterleaveUpper(DI16(), t.b, t.b)};
    } else {
        // A chroma sample per pixel: the samples in the two halves' order.
        V16 uLo, uHi, vLo, vHi;
        if constexpr (kWide) {
            const auto* p1 = reinterpret_cast<const std::uint16_t*>(c1);
            const std::size_t n = hn::Lanes(d16);
            V16 u0, u1, v0, v1;
            if constexpr (kChroma == Chroma::Planar) {
                const auto* p2 = reinterpret_cast<const std::uint16_t*>(c2);
                u0 = hn::LoadU(d16, p1 + x);
                u1 = hn::LoadU(d16, p1 + x + n);
                v0 = hn::LoadU(d16, p2 + x);
                v1 = hn::LoadU(d16, p2 + x + n);
            } else {
                hn::LoadInterleaved2(d16, p1 + 2 * x, u0, v0);
                hn::LoadInterleaved2(d16, p1 + 2 * x + 2 * n, u1, v1);
            }
            ToBlockOrder(k.Normalise(u0), k.Normalise(u1), uLo, uHi);
            ToBlockOrder(k.Normalise(v0), k.Normalise(v1), vLo, vHi);
        } else {
            V8 u, v;
            if constexpr (kChroma == Chroma::Planar) {
                u = hn::LoadU(d8, c1 + x);
                v = hn::LoadU(d8, c2 + x);
            } else {
                hn::LoadInterleaved2(d8, c1 + 2 * x, u, v);
                if constexpr (kChroma == Chroma::Vu)
                    std::swap(u, v);
            }
            WidenHigh(u, uLo, uHi);
            WidenHigh(v, vLo, vHi);
        }
        lo = k.ChromaTerms(k.Centre(uLo), k.Centre(vLo));
        hi = k.ChromaTerms(k.Centre(uHi), k.Centre(vHi));
    }
}

template <int kBytes, int kR, int kG, int kB>
HWY_INLINE void StorePixels(VI16 lumaLo, VI16 lumaHi, const Terms& lo, const Terms& hi,
                            std::uint8_t* out) {
    const D8 d8;
    const auto channel = [&](VI16 cLo, VI16 cHi) {
        return PackBlocks(hn::ShiftRight<kFractionBits>(hn::SaturatedAdd(lumaLo, cLo)),
                          hn::ShiftRight<kFractionBits>(hn::SaturatedAdd(lumaHi, cHi)));
    };
    const V8 channels[3] = {channel(lo.r, hi.r), channel(lo.g, hi.g), channel(lo.b, hi.b)};
    // The vector for each byte of the pixel.
    const auto byte = [&](int index) {
        return index == kR ? channels[0] : index == kG ? channels[1] : channels[2];
    };
    if constexpr (kBytes == 3) {
        hn::StoreInterleaved3(byte(0), byte(1), byte(2), d8, out);
    } else {
        constexpr int kFourth = 6 - kR - kG - kB;
        const V8 opaque = hn::Set(d8, 0xFF);
        const auto any = [&](int index) { return index == kFourth ? opaque : byte(index); };
        hn::StoreInterleaved4(any(0), any(1), any(2), any(3), d8, out);
    }
}
#endif  // HWY_TARGET != HWY_SCALAR

// Converts one row, or two rows that share their chroma (y1 and out1 null
// for one): luma from y0/y1, chroma from c1 (and c2 when planar).
template <bool kWide, bool kSubX, Chroma kChroma, int kBytes, int kR, int kG, int kB>
void RowPair(const std::uint8_t* HWY_RESTRICT y0, const std::uint8_t* HWY_RESTRICT y1,
             const std::uint8_t* HWY_RESTRICT c1, const std::uint8_t* HWY_RESTRICT c2,
             std::uint8_t* HWY_RESTRICT out0, std::uint8_t* HWY_RESTRICT out1, int width,
             const YuvToRgbCoefficients& c) {
    int x = 0;
#if HWY_TARGET != HWY_SCALAR
    const Constants k(c);
    const int lanes = static_cast<int>(hn::Lanes(D8()));
    for (; x + lanes <= width; x += lanes) {
        Terms lo, hi;
        ChromaTerms<kWide, kSubX, kChroma>(c1, c2, x, k, lo, hi);
        VI16 lumaLo, lumaHi;
        LumaTerms<kWide>(y0, x, k, lumaLo, lumaHi);
        StorePixels<kBytes, kR, kG, kB>(lumaLo, lumaHi, lo, hi, out0 + std::ptrdiff_t{x} * kBytes);
        if (y1 != nullptr) {
            LumaTerms<kWide>(y1, x, k, lumaLo, lumaHi);
            StorePixels<kBytes, kR, kG, kB>(lumaLo, lumaHi, lo, hi,
                                            out1 + std::ptrdiff_t{x} * kBytes);
        }
    }
#endif
    for (; x < width; ++x) {
        ScalarPixel<kWide, kSubX, kChroma, kBytes, kR, kG, kB>(y0, c1, c2, x, out0, c);
        if (y1 != nullptr)
            ScalarPixel<kWide, kSubX, kChroma, kBytes, kR, kG, kB>(y1, c1, c2, x, out1, c);
    }
}

template <int kKind, int kOrder>
void ConvertRows(const PlaneArgs& a, const YuvToRgbCoefficients& c) {
    constexpr SourceKind s = kKinds[kKind];
    constexpr RgbOrder o = kKernelRgbOrders[kOrder];
    const int step = s.subY ? 2 : 1;
    for (int row = 0; row < a.rows; row += step) {
        const bool pair = s.subY && row + 1 < a.rows;
        const int chromaRow = s.subY ? row / 2 : row;
        const std::uint8_t* y0 = a.in[0] + std::ptrdiff_t{row} * a.inLines[0];
        std::uint8_t* out0 = a.out[0] + std::ptrdiff_t{row} * a.outLines[0];
        const std::uint8_t* c2 = s.chroma == Chroma::Planar
                                     ? a.in[2] + std::ptrdiff_t{chromaRow} * a.inLines[2]
                                     : nullptr;
        RowPair<s.wide, s.subX, s.chroma, o.bytes, o.r, o.g, o.b>(
            y0, pair ? y0 + a.inLines[0] : nullptr,
            a.in[1] + std::ptrdiff_t{chromaRow} * a.inLines[1], c2, out0,
            pair ? out0 + a.outLines[0] : nullptr, a.width, c);
    }
}

using RowsCall = void (*)(const PlaneArgs&, const YuvToRgbCoefficients&);

template <std::size_t... kIndex>
constexpr std::array<RowsCall, sizeof...(kIndex)> MakeRowsCalls(std::index_sequence<kIndex...>) {
    return {&ConvertRows<static_cast<int>(kIndex) / kOrderCount,
                         static_cast<int>(kIndex) % kOrderCount>...};
}

// index: kind * kOrderCount + order.
void YuvToRgbRows(int index, const PlaneArgs& a, const YuvToRgbCoefficients& c) {
    static constexpr std::array<RowsCall, kKindCount* kOrderCount> kRowsCalls =
        MakeRowsCalls(std::make_index_sequence<kKindCount * kOrderCount>{});
    kRowsCalls[static_cast<std::size_t>(index)](a, c);
}

}  // namespace Zolvane::Proc::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "Proc/LumaWeights.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Zolvane::Proc {
HWY_EXPORT(YuvToRgbRows);

namespace {

std::int16_t Fixed16(double value) noexcept {
    return static_cast<std::int16_t>(std::lround(value));
}

// The one place the constants come from: Kr and Kb, the range and the
// samples' depth; shift and mask bring a sample's bits to the top of 16.
YuvToRgbCoefficients MakeCoefficients(const LumaWeights& w, bool full, int depth, int shift,
                                      std::uint16_t mask) noexcept {
    const double top = std::ldexp(1.0, depth) - 1.0;
    const double step = std::ldexp(1.0, depth - 8);
    // 8-bit output levels per code value.
    const double luma = full ? 255.0 / top : 255.0 / (219.0 * step);
    const double chroma = full ? 255.0 / top : 255.0 / (224.0 * step);
    const double unit = 1 << kFractionBits;
    // MulHigh(sample << (16 - depth), yMul) = sample * yMul / 2^depth.
    const double lumaScale = luma * unit * std::ldexp(1.0, depth);
    // MulFixedPoint15((sample - middle) << (16 - depth), k) = (sample - middle) * k * 2^(1 -
    // depth).
    const double chromaScale = chroma * unit * std::ldexp(1.0, depth - 1);
    const double kg = w.Kg();
    YuvToRgbCoefficients c{};
    c.yMul = static_cast<std::uint16_t>(std::lround(lumaScale));
    c.vr = Fixed16(2.0 * (1.0 - w.kr) * chromaScale);
    c.ub = Fixed16(2.0 * (1.0 - w.kb) * chromaScale);
    c.ug = Fixed16(-2.0 * (1.0 - w.kb) * w.kb / kg * chromaScale);
    c.vg = Fixed16(-2.0 * (1.0 - w.kr) * w.kr / kg * chromaScale);
    const double lumaOffset = full ? 0.0 : 16.0 * step * luma * unit;
    c.offset = Fixed16(-lumaOffset + unit / 2 + 0.5);
    c.shift = shift;
    c.mask = mask;
    return c;
}

// A source format's shape, depth and where its bits sit.
struct Source {
    int kind;
    int depth;
    int shift;  // of the samples within their 16 bits (p010: 6)
};

std::optional<Source> SourceOf(PixFmt format) noexcept {
    if (!IsKnownPixFmt(format))
        return std::nullopt;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    constexpr auto kRefused = AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE |
                              AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                              AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_ALPHA;
    if (d == nullptr || (d->flags & kRefused) != 0 || d->nb_components != 3 ||
        d->log2_chroma_w > 1 || d->log2_chroma_h > 1 || d->comp[0].plane != 0) {
        return std::nullopt;
    }
    const int depth = d->comp[0].depth;
    const int sampleBytes = depth > 8 ? 2 : 1;
    if (depth < 8 || depth > 16)
        return std::nullopt;
    for (int c = 0; c < 3; ++c) {
        const AVComponentDescriptor& comp = d->comp[c];
        if (comp.depth != depth || comp.shift != d->comp[0].shift || comp.shift + depth > 16 ||
            (sampleBytes == 1 && comp.shift != 0) || comp.offset % sampleBytes != 0) {
            return std::nullopt;
        }
    }
    const AVComponentDescriptor& y = d->comp[0];
    const AVComponentDescriptor& u = d->comp[1];
    const AVComponentDescriptor& v = d->comp[2];
    if (y.step != sampleBytes || y.offset != 0)
        return std::nullopt;
    Chroma chroma = Chroma::Planar;
    if (u.plane == 1 && v.plane == 2 && u.step == sampleBytes && v.step == sampleBytes &&
        u.offset == 0 && v.offset == 0) {
        chroma = Chroma::Planar;
    } else if (u.plane == 1 && v.plane == 1 && u.step == 2 * sampleBytes &&
               v.step == 2 * sampleBytes && u.offset + v.offset == sampleBytes) {
        chroma = u.offset == 0 ? Chroma::Uv : Chroma::Vu;
    } else {
        return std::nullopt;
    }
    const SourceKind want{sampleBytes == 2, d->log2_chroma_w == 1, d->log2_chroma_h == 1, chroma};
    for (int kind = 0; kind < kKindCount; ++kind) {
        const SourceKind& k = kKinds[kind];
        if (k.wide == want.wide && k.subX == want.subX && k.subY == want.subY &&
            k.chroma == want.chroma) {
            return Source{kind, depth, y.shift};
        }
    }
    return std::nullopt;
}

int MatrixIndex(ColorSpace::Matrix matrix) noexcept {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return 0;
        case ColorSpace::Matrix::Bt709:
            return 1;
        case ColorSpace::Matrix::Bt2020:
            return 2;
    }
    return 1;
}

constexpr ColorSpace::Matrix kMatrices[] = {ColorSpace::Matrix::Bt601, ColorSpace::Matrix::Bt709,
                                            ColorSpace::Matrix::Bt2020};
constexpr int kDepths = 9;  // 8 to 16 bits

// Every matrix, range, depth and bit position (low or high bits), made once.
const YuvToRgbCoefficients& CoefficientsFor(ColorSpace::Matrix matrix, bool full,
                                            const Source& source) noexcept {
    using Table = std::array<YuvToRgbCoefficients, 3 * 2 * kDepths * 2>;
    static const Table table = [] {
        Table t{};
        std::size_t i = 0;
        for (const ColorSpace::Matrix m : kMatrices) {
            for (const bool f : {false, true}) {
                for (int depth = 8; depth < 8 + kDepths; ++depth) {
                    const int low = 16 - depth;  // bits below the sample once normalised
                    // Samples in the low bits are shifted up; in the high bits they stay.
                    t[i++] = MakeCoefficients(LumaWeightsOf(m), f, depth, low, 0xFFFF);
                    t[i++] =
                        MakeCoefficients(LumaWeightsOf(m), f, depth, 0,
                                         static_cast<std::uint16_t>(0xFFFF & ~((1 << low) - 1)));
                }
            }
        }
        return t;
    }();
    const bool high = source.shift != 0 || source.depth == 16;
    const std::size_t index =
        ((static_cast<std::size_t>(MatrixIndex(matrix)) * 2 + (full ? 1 : 0)) * kDepths +
         static_cast<std::size_t>(source.depth - 8)) *
            2 +
        (high ? 1 : 0);
    return table[index];
}

template <int kIndex>
void CallKernel(const PlaneConversion& self, const PlaneArgs& args) {
    HWY_DYNAMIC_DISPATCH(YuvToRgbRows)(kIndex, args, *self.yuvToRgb);
}

template <std::size_t... kIndex>
constexpr std::array<PlaneConversion::Call, sizeof...(kIndex)> MakeCalls(
    std::index_sequence<kIndex...>) {
    return {&CallKernel<static_cast<int>(kIndex)>...};
}

constexpr auto kCalls = MakeCalls(std::make_index_sequence<kKindCount * kOrderCount>{});

}  // namespace

PlaneConversion FindYuvToRgbKernel(PixFmt from, PixFmt to, const ConversionColour& colour) {
    const std::optional<Source> source = SourceOf(from);
    const std::optional<int> order = KernelRgbOrderOf(to);
    if (!source || !order)
        return {};
    PlaneConversion conversion;
    conversion.call = kCalls[static_cast<std::size_t>(source->kind * kOrderCount + *order)];
    conversion.name = "YuvToRgb";
    conversion.yuvToRgb = &CoefficientsFor(colour.fromMatrix, colour.fromFull, *source);
    return conversion;
}

}  // namespace Zolvane::Proc
#endif  // HWY_ONCE
