// The YUV-to-RGB kernel against the colour equations, on every instruction
// set it is compiled for that this CPU runs, and each instruction set against
// the scalar emulation byte for byte.
#include "Proc/YuvToRgb.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include "Proc/PixelLayout.h"
#include "support/ColourReference.h"
#include "support/KernelRuns.h"
#include "support/Pictures.h"

namespace Zolvane::Proc {
namespace {

namespace Reference = Testing::Reference;
using Matrix = ColorSpace::Matrix;

constexpr PixFmt Av(AVPixelFormat format) {
    return static_cast<PixFmt>(format);
}

const PixFmt kSources[] = {
    PixFmt::Yuv420p,
    PixFmt::Yuv422p,
    PixFmt::Yuv444p,
    PixFmt::Yuvj420p,
    PixFmt::Yuvj422p,
    PixFmt::Yuvj444p,
    PixFmt::Nv12,
    PixFmt::Nv21,
    Av(AV_PIX_FMT_NV16),
    Av(AV_PIX_FMT_NV24),
    Av(AV_PIX_FMT_NV42),
    Av(AV_PIX_FMT_YUV420P9LE),
    Av(AV_PIX_FMT_YUV420P10LE),
    Av(AV_PIX_FMT_YUV422P10LE),
    Av(AV_PIX_FMT_YUV444P10LE),
    Av(AV_PIX_FMT_YUV420P12LE),
    Av(AV_PIX_FMT_YUV444P14LE),
    Av(AV_PIX_FMT_YUV420P16LE),
    Av(AV_PIX_FMT_YUV422P16LE),
    Av(AV_PIX_FMT_P010LE),
    Av(AV_PIX_FMT_P016LE),
    Av(AV_PIX_FMT_P210LE),
    Av(AV_PIX_FMT_P410LE),
};

const PixFmt kTargets[] = {PixFmt::Rgba, PixFmt::Bgra, PixFmt::Argb, PixFmt::Abgr,  PixFmt::Rgb0,
                           PixFmt::Bgr0, PixFmt::Xrgb, PixFmt::Xbgr, PixFmt::Rgb24, PixFmt::Bgr24};

// Odd sizes, one pixel, and widths on both sides of one, two and three
// vectors of 16 and of 32 pixels (the kernel's steps on 128- and 256-bit
// instruction sets).
const FrameInfo kSizes[] = {{1, 1},  {2, 2},  {15, 3}, {16, 2}, {17, 5}, {31, 1},
                            {33, 3}, {64, 2}, {65, 5}, {97, 4}, {250, 6}};

// Converts a source frame in one colour space into every target on the
// current instruction set, checks each result against the equations, and
// returns the bytes.
Testing::NamedBytes ConvertAndMeasure(const DataVideoFF& in, Matrix matrix, bool full) {
    Testing::NamedBytes results;
    const Reference::Picture decoded = Reference::Decode(in, matrix, full);
    for (const PixFmt to : kTargets) {
        SCOPED_TRACE(PixFmtName(to));
        const PlaneConversion kernel =
            FindYuvToRgbKernel(in.GetPixFmt(), to, {matrix, matrix, full, true});
        if (!kernel) {
            ADD_FAILURE() << "no kernel";
            continue;
        }
        // Each pixel takes the chroma sample that covers it, as the reference decodes.
        const auto out = Testing::ConvertWithinALevel(kernel, in, to, decoded, matrix, true);
        // A padding byte is opaque too (an alpha component is measured above).
        if (const auto layout = PackedRgbLayoutOf(to); layout && layout->padding >= 0) {
            const std::vector<std::uint8_t> bytes = Testing::PackedBytes(*out);
            int opaque = 0;
            int count = 0;
            for (std::size_t i = static_cast<std::size_t>(layout->padding); i < bytes.size();
                 i += static_cast<std::size_t>(layout->pixelBytes), ++count) {
                opaque += bytes[i] == 255 ? 1 : 0;
            }
            EXPECT_EQ(opaque, count) << "padding bytes";
        }
        results.emplace_back(PixFmtName(to), Testing::VisibleBytes(*out));
    }
    return results;
}

// Every source and target, matrix, range and size; smooth pictures and
// random samples over the whole code range. The scalar path runs first;
// every other instruction set must give its bytes.
TEST(YuvToRgbKernelTest, EveryPairMatchesTheEquationsWithTheScalarBytesOnEveryTarget) {
    Testing::ForEveryPictureOnEveryTarget(kSources, kSizes, ConvertAndMeasure);
}

// Bands that start on even rows give the whole frame's bytes.
TEST(YuvToRgbKernelTest, BandsGiveTheWholeFramesBytes) {
    for (const PixFmt from : {PixFmt::Yuv420p, PixFmt::Nv21, Av(AV_PIX_FMT_P010LE),
                              Av(AV_PIX_FMT_YUV422P10LE), PixFmt::Yuv444p}) {
        SCOPED_TRACE(PixFmtName(from));
        const PlaneConversion kernel =
            FindYuvToRgbKernel(from, PixFmt::Bgra, {Matrix::Bt709, Matrix::Bt709, false, true});
        ASSERT_TRUE(kernel);
        Testing::ExpectBandsGiveTheWhole(kernel, from, PixFmt::Bgra);
    }
}

// What the kernel takes and what it leaves to others.
TEST(YuvToRgbKernelTest, CoversPlanarAndSemiPlanarSourcesIntoEightBitPackedRgb) {
    const ConversionColour colour{Matrix::Bt709, Matrix::Bt709, false, true};
    for (const PixFmt from : kSources) {
        for (const PixFmt to : kTargets)
            EXPECT_TRUE(FindYuvToRgbKernel(from, to, colour))
                << PixFmtName(from) << "->" << PixFmtName(to);
    }
    const std::pair<PixFmt, PixFmt> refused[] = {
        {Av(AV_PIX_FMT_YUVA420P), PixFmt::Rgba},     // alpha of its own
        {PixFmt::Yuv410p, PixFmt::Rgba},             // 4:1:0
        {PixFmt::Yuv440p, PixFmt::Rgba},             // halved vertically only
        {Av(AV_PIX_FMT_YUV420P10BE), PixFmt::Rgba},  // big-endian
        {PixFmt::Yuyv422, PixFmt::Rgba},             // packed YUV
        {PixFmt::Gray8, PixFmt::Rgba},
        {PixFmt::Yuv420p, Av(AV_PIX_FMT_RGB48LE)},  // 16-bit RGB
        {PixFmt::Yuv420p, PixFmt::Gbrp},
        {PixFmt::Yuv420p, Av(AV_PIX_FMT_RGB565LE)},
        {PixFmt::Yuv420p, PixFmt::Yuv444p},
        {PixFmt::Rgba, PixFmt::Bgra},
    };
    for (const auto& [from, to] : refused)
        EXPECT_FALSE(FindYuvToRgbKernel(from, to, colour))
            << PixFmtName(from) << "->" << PixFmtName(to);
}

}  // namespace
}  // namespace Zolvane::Proc
