// The scaler's direct paths (libyuv's functions and the colour kernels)
// against the independent colour reference, and its band rule.
#include "Proc/FrameScaler.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Core/Executor.h"
#include "support/ColourReference.h"
#include "support/Frames.h"
#include "support/PairNames.h"
#include "support/Pictures.h"

namespace Zolvane::Proc {
namespace {

namespace Reference = Testing::Reference;
using Matrix = ColorSpace::Matrix;
using Testing::Ff;

bool FullRange(PixFmt format, const ColorSpace& space) {
    const std::string_view name = PixFmtName(format);
    return Reference::FamilyOf(format) == Reference::Family::Rgb || name.substr(0, 4) == "yuvj" ||
           name == "gray" || space.fullRange;
}

// Reference::Smooth() in the format, as the reference writes it.
boost::intrusive_ptr<IDataVideo> Smooth(PixFmt format, FrameInfo info, const ColorSpace& space) {
    return Reference::MakeFrame(
        Reference::Smooth(static_cast<int>(info.width), static_cast<int>(info.height)), format,
        space, FullRange(format, space));
}

constexpr PixFmt Av(AVPixelFormat format) {
    return static_cast<PixFmt>(format);
}

struct Case {
    PixFmt from;
    PixFmt to;
    Matrix matrix;
    bool full;
    const char* path;  // the function the scaler must choose
    int worst;         // levels of the target's depth, against the rounded reference
    double mean;
};

std::string Name(const Case& c) {
    return Testing::PairName(c.from, c.to, {c.matrix, c.full});
}

// Tolerances against the rounded reference: RGB reorders, same-range copies
// and chroma repeated into a finer subsampling are exact. libyuv's RGB-to-YUV rows use 7-bit
// coefficients and average in two rounded steps (2 levels). Its YUV-to-RGB rows use 6-bit
// coefficients (3 levels, mean 1.25 on the smallest frames). 4:2:2 and 4:4:4
// into 4:2:0 average rows in 8 bits. 10-bit samples are truncated to 8, not
// rounded: a level below the rounded reference on half the samples (mean
// 0.5, 0.6 with the chroma's averaging). The kernels are within 0.56 of the
// equations by construction, so 1 level (on one of a 1x1 picture's three
// samples at most: mean 0.34).
const Case kCases[] = {
    {PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt601, false, "ARGBToI420", 2, 0.5},
    {PixFmt::Bgr0, PixFmt::Yuv420p, Matrix::Bt601, false, "ARGBToI420", 2, 0.5},
    {PixFmt::Rgba, PixFmt::Yuv420p, Matrix::Bt601, false, "ABGRToI420", 2, 0.5},
    {PixFmt::Argb, PixFmt::Yuv420p, Matrix::Bt601, false, "BGRAToI420", 2, 0.5},
    {PixFmt::Abgr, PixFmt::Yuv420p, Matrix::Bt601, false, "RGBAToI420", 2, 0.5},
    {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt601, false, "RAWToI420", 2, 0.5},
    {PixFmt::Bgr24, PixFmt::Yuvj420p, Matrix::Bt601, true, "RGB24ToJ420", 2, 0.5},
    {PixFmt::Bgra, PixFmt::Nv12, Matrix::Bt601, false, "ARGBToNV12", 2, 0.5},
    {PixFmt::Rgba, PixFmt::Nv21, Matrix::Bt601, false, "ABGRToNV21", 2, 0.5},
    {PixFmt::Bgra, PixFmt::Yuv422p, Matrix::Bt601, false, "ARGBToI422", 2, 0.5},
    {PixFmt::Bgra, PixFmt::Yuv444p, Matrix::Bt601, false, "ARGBToI444", 2, 0.5},
    {PixFmt::Bgra, PixFmt::Yuyv422, Matrix::Bt601, false, "ARGBToYUY2", 2, 0.5},

    {PixFmt::Yuv420p, PixFmt::Bgra, Matrix::Bt601, false, "I420ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt709, true, "I420ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuvj420p, PixFmt::Rgb0, Matrix::Bt709, true, "I420ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Argb, Matrix::Bt2020, true, "I420ToRGBAMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Abgr, Matrix::Bt709, true, "I420ToRGBAMatrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Rgb24, Matrix::Bt601, false, "I420ToRGB24Matrix", 3, 1.25},
    {PixFmt::Yuv420p, PixFmt::Bgr24, Matrix::Bt2020, true, "I420ToRGB24Matrix", 3, 1.25},
    {PixFmt::Yuvj422p, PixFmt::Rgba, Matrix::Bt709, true, "I422ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv422p, PixFmt::Rgb24, Matrix::Bt601, false, "I422ToRGB24Matrix", 3, 1.25},
    {PixFmt::Yuv444p, PixFmt::Bgra, Matrix::Bt601, false, "I444ToARGBMatrix", 3, 1.25},
    {PixFmt::Yuv444p, PixFmt::Rgb24, Matrix::Bt2020, true, "I444ToRGB24Matrix", 3, 1.25},
    {PixFmt::Nv12, PixFmt::Bgra, Matrix::Bt601, false, "NV12ToARGBMatrix", 3, 1.25},
    {PixFmt::Nv12, PixFmt::Rgba, Matrix::Bt709, true, "NV21ToARGBMatrix", 3, 1.25},
    {PixFmt::Nv21, PixFmt::Rgb24, Matrix::Bt601, true, "NV12ToRGB24Matrix", 3, 1.25},
    {Av(AV_PIX_FMT_YUV420P10LE), PixFmt::Bgra, Matrix::Bt709, true, "YuvToRgb", 1, 0.34},
    {Av(AV_PIX_FMT_YUV422P10LE), PixFmt::Rgba, Matrix::Bt601, false, "YuvToRgb", 1, 0.34},
    {Av(AV_PIX_FMT_P010LE), PixFmt::Bgra, Matrix::Bt2020, true, "YuvToRgb", 1, 0.34},
    {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt709, false, "YuvToRgb", 1, 0.34},
    {PixFmt::Nv12, PixFmt::Bgr24, Matrix::Bt2020, false, "YuvToRgb", 1, 0.34},
    {PixFmt::Nv21, PixFmt::Xrgb, Matrix::Bt709, false, "YuvToRgb", 1, 0.34},
    {PixFmt::Yuv444p, PixFmt::Rgba, Matrix::Bt709, false, "YuvToRgb", 1, 0.34},
    {Av(AV_PIX_FMT_YUV420P12LE), PixFmt::Rgb24, Matrix::Bt709, false, "YuvToRgb", 1, 0.34},
    {PixFmt::Yuyv422, PixFmt::Bgra, Matrix::Bt601, false, "YUY2ToARGB", 3, 1.25},

    {PixFmt::Nv12, PixFmt::Yuv420p, Matrix::Bt709, false, "NV12ToI420", 0, 0},
    {PixFmt::Nv21, PixFmt::Yuv420p, Matrix::Bt709, false, "NV21ToI420", 0, 0},
    {PixFmt::Yuv420p, PixFmt::Nv12, Matrix::Bt709, false, "I420ToNV12", 0, 0},
    {PixFmt::Nv12, PixFmt::Nv21, Matrix::Bt709, false, "NV21ToNV12", 0, 0},
    {PixFmt::Yuv420p, PixFmt::Yuvj420p, Matrix::Bt709, true, "I420Copy", 0, 0},
    {PixFmt::Yuv422p, PixFmt::Yuv420p, Matrix::Bt709, false, "I422ToI420", 1, 0.5},
    {PixFmt::Yuv444p, PixFmt::Yuv420p, Matrix::Bt709, false, "I444ToI420", 1, 0.5},
    {PixFmt::Yuyv422, PixFmt::Yuv420p, Matrix::Bt709, false, "YUY2ToI420", 1, 0.5},
    {PixFmt::Yuv422p, PixFmt::Yuyv422, Matrix::Bt709, false, "I422ToYUY2", 0, 0},
    {Av(AV_PIX_FMT_YUV420P10LE), PixFmt::Yuv420p, Matrix::Bt709, false, "I010ToI420", 1, 0.6},
    {Av(AV_PIX_FMT_YUV422P10LE), PixFmt::Yuv420p, Matrix::Bt709, false, "I210ToI420", 1, 0.6},
    {PixFmt::Gray8, PixFmt::Yuvj420p, Matrix::Bt601, true, "I400ToI420", 0, 0},
    {PixFmt::Yuv420p, PixFmt::Yuv422p, Matrix::Bt709, false, "RepeatChroma", 0, 0},
    {PixFmt::Yuv420p, PixFmt::Yuv444p, Matrix::Bt601, true, "RepeatChroma", 0, 0},
    {PixFmt::Yuvj422p, PixFmt::Yuvj444p, Matrix::Bt709, true, "RepeatChroma", 0, 0},

    {PixFmt::Bgra, PixFmt::Rgba, Matrix::Bt709, false, "ARGBShuffle", 0, 0},
    {PixFmt::Argb, PixFmt::Bgr0, Matrix::Bt709, false, "ARGBShuffle", 0, 0},
    {PixFmt::Bgr0, PixFmt::Rgba, Matrix::Bt709, false, "ARGBShuffle+ARGBCopyYToAlpha", 0, 0},
    {PixFmt::Rgb24, PixFmt::Rgba, Matrix::Bt709, false, "RGB24ToARGB", 0, 0},
    {PixFmt::Bgr24, PixFmt::Argb, Matrix::Bt709, false, "RAWToRGBA", 0, 0},
    {PixFmt::Rgba, PixFmt::Bgr24, Matrix::Bt709, false, "ARGBToRAW", 0, 0},
    {PixFmt::Rgb24, PixFmt::Bgr24, Matrix::Bt709, false, "RAWToRGB24", 0, 0},

    {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Bgr24, PixFmt::Yuv420p, Matrix::Bt2020, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Rgba, PixFmt::Yuvj420p, Matrix::Bt709, true, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt709, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Bgr0, PixFmt::Yuv420p, Matrix::Bt2020, true, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Argb, PixFmt::Yuv420p, Matrix::Bt709, false, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Xbgr, PixFmt::Yuvj420p, Matrix::Bt601, true, "RgbToYuvHd", 1, 0.3},
    {PixFmt::Bgra, PixFmt::Nv12, Matrix::Bt709, false, "RgbToYuvHd", 1, 0.34},
    {PixFmt::Rgb24, PixFmt::Nv12, Matrix::Bt2020, true, "RgbToYuvHd", 1, 0.34},
};

// Odd sizes, a single pixel, and widths past one and several vectors.
const FrameInfo kSizes[] = {{1, 1}, {2, 2}, {33, 17}, {67, 5}, {1001, 9}};

TEST(FrameScalerPathsTest, DirectPathsMatchTheColourReference) {
    for (const Case& c : kCases) {
        for (const FrameInfo& info : kSizes) {
            const std::string name =
                Name(c) + " " + std::to_string(info.width) + "x" + std::to_string(info.height);
            SCOPED_TRACE(name);
            const ColorSpace space{c.matrix, c.full};
            const auto in = Smooth(c.from, info, space);
            auto out = DataVideoFF::Create(space, c.to, info);
            FrameScaler scaler;
            scaler.Convert(Ff(in), Ff(out));
            EXPECT_STREQ(scaler.PathName(), c.path);
            const Reference::Error error = Reference::Measure(
                Reference::Read(Ff(out)),
                Reference::Expected(Reference::Decode(Ff(in), c.matrix, FullRange(c.from, space)),
                                    c.to, c.matrix, FullRange(c.to, space)));
            ASSERT_TRUE(error.sameShape);
            EXPECT_LE(error.worst, c.worst) << error.where;
            EXPECT_LE(error.mean, c.mean);
        }
    }
}

// libyuv's limited-range BT.709 and BT.2020 YUV-to-RGB constants saturate the
// blue coefficient (up to 12 levels off) and its deeper sources are truncated
// to 8 bits: those pairs take the YUV-to-RGB kernel; 8-bit BT.601 stays with libyuv.
TEST(FrameScalerPathsTest, HdLimitedRangeAndDeepSourcesIntoRgbTakeTheKernel) {
    const PixFmt sources[] = {PixFmt::Yuv420p, PixFmt::Nv12, PixFmt::Yuv422p,
                              Av(AV_PIX_FMT_YUV420P10LE)};
    for (const Matrix matrix : {Matrix::Bt601, Matrix::Bt709, Matrix::Bt2020}) {
        for (const PixFmt from : sources) {
            const ColorSpace space{matrix, false};
            const auto in = Smooth(from, {16, 8}, space);
            auto out = DataVideoFF::Create(space, PixFmt::Rgba, {16, 8});
            FrameScaler scaler;
            scaler.Convert(static_cast<const DataVideoFF&>(*in), static_cast<DataVideoFF&>(*out));
            const bool libyuv = matrix == Matrix::Bt601 && from != Av(AV_PIX_FMT_YUV420P10LE);
            EXPECT_EQ(std::string(scaler.PathName()) == "YuvToRgb", !libyuv)
                << PixFmtName(from) << " " << scaler.PathName();
        }
    }
}

// A padding byte turns into an opaque alpha; a real alpha is carried.
TEST(FrameScalerPathsTest, ReordersCarryAlphaOrMakeItOpaque) {
    struct AlphaCase {
        PixFmt from;
        PixFmt to;
        bool opaque;
    } cases[] = {{PixFmt::Bgra, PixFmt::Abgr, false},
                 {PixFmt::Bgr0, PixFmt::Rgba, true},
                 {PixFmt::Rgb24, PixFmt::Bgra, true},
                 {PixFmt::Yuv420p, PixFmt::Rgba, true}};
    const FrameInfo info{37, 6};
    for (const AlphaCase& c : cases) {
        SCOPED_TRACE(std::string(PixFmtName(c.from)) + "->" + std::string(PixFmtName(c.to)));
        const ColorSpace space{Matrix::Bt709, false};
        const auto in = Smooth(c.from, info, space);
        auto& source = static_cast<DataVideoFF&>(*const_cast<IDataVideo*>(in.get()));
        if (c.from == PixFmt::Bgr0) {
            // The padding bytes hold anything.
            for (int y = 0; y < 6; ++y) {
                for (int x = 0; x < 37; ++x)
                    source.PlaneData()[0][y * source.LineSizes()[0] + x * 4 + 3] = 7;
            }
        }
        auto out = DataVideoFF::Create(space, c.to, info);
        FrameScaler scaler;
        scaler.Convert(source, Ff(out));
        const Reference::Components target = Reference::Read(Ff(out));
        const Reference::Components original = Reference::Read(source);
        const auto& alpha = target.grids.back().values;
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            const double want = c.opaque ? 255 : original.grids.back().values[i];
            ASSERT_EQ(alpha[i], want) << "sample " << i;
        }
    }
}

// Bands: as many as the frame has multiples of the path's band size, never
// more than the executor's threads or than maxBands, none for libswscale into
// Y'CbCr; the same bytes as one whole-frame call on every frame.
TEST(FrameScalerPathsTest, BandsFollowTheThreadsAndTheSizeAndChangeNoByte) {
    struct BandCase {
        PixFmt from;
        PixFmt to;
        Matrix matrix;
        FrameInfo info;
        int bands;  // with 8 threads
    } cases[] = {
        {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709, {3840, 1101}, 2},    // kernel
        {PixFmt::Nv12, PixFmt::Rgb24, Matrix::Bt709, {3842, 1101}, 2},       // kernel
        {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt709, {3840, 2160}, 4},     // kernel
        {PixFmt::Bgra, PixFmt::Yuv420p, Matrix::Bt601, {3841, 2160}, 4},     // libyuv
        {PixFmt::Yuv420p, PixFmt::Rgba, Matrix::Bt601, {7680, 2160}, 8},     // libyuv, 8K
        {PixFmt::Yuv420p, PixFmt::Gbrp, Matrix::Bt709, {3840, 2160}, 8},     // libswscale, RGB
        {PixFmt::Yuv420p, PixFmt::Gbrp, Matrix::Bt709, {1280, 720}, 3},      // libswscale, RGB
        {PixFmt::Gbrp, PixFmt::Yuv420p, Matrix::Bt709, {3840, 2160}, 1},     // libswscale, YUV
        {PixFmt::Rgb24, PixFmt::Yuv420p, Matrix::Bt709, {1920, 1080}, 1},    // direct, 1080p
        {PixFmt::Yuv420p, PixFmt::Yuv410p, Matrix::Bt709, {500, 500}, 1},    // libswscale, small
        {PixFmt::Yuv420p, PixFmt::Yuv444p, Matrix::Bt709, {3840, 2160}, 4},  // repeated chroma
    };
    Core::Executor eight(8);
    Core::Executor two(2);
    for (const BandCase& c : cases) {
        SCOPED_TRACE(Testing::PairName(c.from, c.to, {c.matrix, false}, c.info));
        const ColorSpace space{c.matrix, false};
        const auto in = Smooth(c.from, c.info, space);
        const DataVideoFF& source = Ff(in);
        auto whole = DataVideoFF::Create(space, c.to, c.info);
        FrameScaler oneBand(1);
        oneBand.Convert(source, Ff(whole));
        EXPECT_EQ(oneBand.Bands(), 1);
        const Testing::PlaneBytes want = Testing::VisibleBytes(*whole);

        FrameScaler scaler(FrameScaler::kMaxBands, eight);
        for (int frame = 0; frame < 3; ++frame) {
            auto banded = DataVideoFF::Create(space, c.to, c.info);
            scaler.Convert(source, Ff(banded));
            ASSERT_TRUE(Testing::VisibleBytes(*banded) == want) << "frame " << frame;
            EXPECT_EQ(scaler.Bands(), c.bands);
        }

        FrameScaler twoThreads(FrameScaler::kMaxBands, two);
        auto limited = DataVideoFF::Create(space, c.to, c.info);
        twoThreads.Convert(source, Ff(limited));
        EXPECT_EQ(twoThreads.Bands(), std::min(c.bands, 2));
        EXPECT_TRUE(Testing::VisibleBytes(*limited) == want);
    }
}

}  // namespace
}  // namespace Zolvane::Proc
