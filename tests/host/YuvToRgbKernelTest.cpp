// The YUV-to-RGB kernel against the colour equations, on every instruction
// set it is compiled for that this CPU runs, and each instruction set against
// the scalar emulation byte for byte.
#include "Proc/YuvToRgb.h"

#include <algorithm>
#include <cstdint>
#include <random>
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

bool IsJ(PixFmt format) {
    return LimitedTwin(format).has_value();
}

const DataVideoFF& Ff(const boost::intrusive_ptr<IDataVideo>& frame) {
    return static_cast<const DataVideoFF&>(*frame);
}
DataVideoFF& Ff(boost::intrusive_ptr<IDataVideo>& frame) {
    return static_cast<DataVideoFF&>(*frame);
}

// Every sample drawn at random from its whole code range (at the format's
// bit position): black, white and chroma far outside the RGB cube, where the
// kernel's sums saturate and clamp.
boost::intrusive_ptr<IDataVideo> RandomSamples(PixFmt format, FrameInfo info, std::uint32_t seed) {
    boost::intrusive_ptr<IDataVideo> video = DataVideoFF::Create(ColorSpace{}, format, info);
    auto& frame = static_cast<DataVideoFF&>(*video);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    std::mt19937 random(seed);
    std::uint8_t* planes[4] = {};
    std::copy_n(frame.PlaneData(), 4, planes);
    for (int c = 0; c < d->nb_components; ++c) {
        const int shift = c == 0 ? 0 : d->log2_chroma_w;
        const int width = -((-static_cast<int>(info.width)) >> shift);
        const int height = -((-static_cast<int>(info.height)) >> (c == 0 ? 0 : d->log2_chroma_h));
        std::uniform_int_distribution<int> sample(0, (1 << d->comp[c].depth) - 1);
        std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
        for (int y = 0; y < height; ++y) {
            for (auto& s : row)
                s = static_cast<std::uint16_t>(sample(random));
            av_write_image_line2(row.data(), planes, frame.LineSizes(), d, 0, y, c, width, 2);
        }
    }
    return video;
}

// The bytes of each target format from one source frame.
using Results = std::vector<Testing::PlaneBytes>;

// Converts a source frame in one colour space into every target on the
// current instruction set, checks each result against the equations, and
// returns the bytes.
Results ConvertAndMeasure(const DataVideoFF& in, Matrix matrix, bool full) {
    Results results;
    const Reference::Picture decoded = Reference::Decode(in, matrix, full);
    for (const PixFmt to : kTargets) {
        SCOPED_TRACE(PixFmtName(to));
        const PlaneConversion kernel =
            FindYuvToRgbKernel(in.GetPixFmt(), to, {matrix, matrix, full, true});
        if (!kernel) {
            ADD_FAILURE() << "no kernel";
            results.emplace_back();
            continue;
        }
        auto out = DataVideoFF::Create(ColorSpace{matrix, full}, to, in.GetFrameInfo());
        Testing::RunWhole(kernel, in, Ff(out));
        // The kernel is within 0.53 of a level of the equations: at most a
        // level off the rounded reference, only where the exact value is
        // within 0.03 of a half, so the mean stays far below that once a
        // picture has enough chroma samples to average over (a tiny one may
        // have one, on such a tie).
        const Reference::Error error = Reference::Measure(
            Reference::Read(Ff(out)), Reference::Expected(decoded, to, matrix, true));
        EXPECT_TRUE(error.sameShape);
        EXPECT_LE(error.worst, 1) << error.where;
        if (in.GetFrameInfo().PixelCount() >= 256) {
            EXPECT_LE(error.mean, 0.1);
        }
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
        results.push_back(Testing::VisibleBytes(*out));
    }
    return results;
}

std::string Describe(PixFmt from, Matrix matrix, bool full, FrameInfo info, const char* picture) {
    const char* m = matrix == Matrix::Bt601   ? "bt601"
                    : matrix == Matrix::Bt709 ? "bt709"
                                              : "bt2020";
    return std::string(PixFmtName(from)) + " " + m + (full ? " full " : " limited ") +
           std::to_string(info.width) + "x" + std::to_string(info.height) + " " + picture;
}

// Every source and target, matrix, range and size; smooth pictures and
// random samples over the whole code range. The scalar path runs first;
// every other instruction set must give its bytes.
TEST(YuvToRgbKernelTest, EveryPairMatchesTheEquationsWithTheScalarBytesOnEveryTarget) {
    std::vector<std::int64_t> targets = Testing::KernelTargets();
    ASSERT_FALSE(targets.empty());
    const std::int64_t scalarTarget = targets.back();
    ASSERT_TRUE(scalarTarget == HWY_SCALAR || scalarTarget == HWY_EMU128);
    std::reverse(targets.begin(), targets.end());
    std::uint32_t seed = 1;
    for (const PixFmt from : kSources) {
        for (const Matrix matrix : {Matrix::Bt601, Matrix::Bt709, Matrix::Bt2020}) {
            for (const bool full : {false, true}) {
                if (IsJ(from) && !full)
                    continue;
                for (const FrameInfo& info : kSizes) {
                    const ColorSpace space{matrix, full};
                    const boost::intrusive_ptr<IDataVideo> pictures[] = {
                        Reference::MakeFrame(Reference::Smooth(static_cast<int>(info.width),
                                                               static_cast<int>(info.height)),
                                             from, space, full),
                        RandomSamples(from, info, seed++)};
                    for (int p = 0; p < 2; ++p) {
                        SCOPED_TRACE(
                            Describe(from, matrix, full, info, p == 0 ? "smooth" : "random"));
                        Results scalar;
                        for (const std::int64_t target : targets) {
                            SCOPED_TRACE(Testing::TargetName(target));
                            const Testing::OnlyTarget only(target);
                            const Results results =
                                ConvertAndMeasure(Ff(pictures[p]), matrix, full);
                            if (target == scalarTarget) {
                                scalar = results;
                                continue;
                            }
                            for (std::size_t t = 0; t < results.size(); ++t)
                                EXPECT_TRUE(results[t] == scalar[t]) << PixFmtName(kTargets[t]);
                        }
                        if (HasFailure())
                            return;  // one case's report is enough
                    }
                }
            }
        }
    }
}

// Bands that start on even rows give the whole frame's bytes, 4:2:0 with an
// odd last row included.
TEST(YuvToRgbKernelTest, BandsGiveTheWholeFramesBytes) {
    const FrameInfo info{67, 11};
    for (const PixFmt from : {PixFmt::Yuv420p, PixFmt::Nv21, Av(AV_PIX_FMT_P010LE),
                              Av(AV_PIX_FMT_YUV422P10LE), PixFmt::Yuv444p}) {
        SCOPED_TRACE(PixFmtName(from));
        const auto in = RandomSamples(from, info, 7);
        const PlaneConversion kernel =
            FindYuvToRgbKernel(from, PixFmt::Bgra, {Matrix::Bt709, Matrix::Bt709, false, true});
        ASSERT_TRUE(kernel);
        auto whole = DataVideoFF::Create(ColorSpace{}, PixFmt::Bgra, info);
        Testing::RunWhole(kernel, Ff(in), Ff(whole));
        auto banded = DataVideoFF::Create(ColorSpace{}, PixFmt::Bgra, info);
        for (const auto& [first, rows] : {std::pair{0, 4}, std::pair{4, 2}, std::pair{6, 5}})
            Testing::RunRows(kernel, Ff(in), Ff(banded), first, rows);
        EXPECT_TRUE(Testing::VisibleBytes(*banded) == Testing::VisibleBytes(*whole));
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
