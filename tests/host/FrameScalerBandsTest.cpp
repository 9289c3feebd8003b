// Bands are the whole frame: every conversion path that runs in bands gives,
// band by band, the bytes of one whole-frame call, at widths around 4K and
// around 1000 (odd and even, past and short of the vector widths), for every
// pair of 4:2:x subsamplings and their full-range twins. The pictures are
// hashed bytes rather than smooth ones, so any filter that reads across a
// band's edge shows.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Core/Executor.h"
#include "Proc/Bands.h"
#include "Proc/ConversionPaths.h"
#include "Proc/FrameScaler.h"
#include "support/PairNames.h"
#include "support/Pictures.h"

namespace Zolvane::Proc {
namespace {

using Matrix = ColorSpace::Matrix;

// Bytes of a hash of their position; 16-bit samples kept to 10 bits.
boost::intrusive_ptr<IDataVideo> HashedFrame(PixFmt format, const FrameInfo& info,
                                             const ColorSpace& space) {
    boost::intrusive_ptr<IDataVideo> video = DataVideoFF::Create(space, format, info);
    auto& frame = static_cast<DataVideoFF&>(*video);
    const bool deep = format == static_cast<PixFmt>(AV_PIX_FMT_YUV420P10LE) ||
                      format == static_cast<PixFmt>(AV_PIX_FMT_YUV422P10LE) ||
                      format == static_cast<PixFmt>(AV_PIX_FMT_YUV444P10LE);
    for (int p = 0; p < frame.PlaneCount(); ++p) {
        const auto plane = frame.Plane(p);
        for (std::size_t i = 0; i < plane.size(); ++i) {
            const auto hash = static_cast<std::uint32_t>((i + 977 * p) * 2654435761u) >> 24;
            plane[i] = static_cast<std::uint8_t>(deep && i % 2 == 1 ? hash & 3 : hash);
        }
    }
    return video;
}

constexpr auto k420p10 = static_cast<PixFmt>(AV_PIX_FMT_YUV420P10LE);
constexpr auto k422p10 = static_cast<PixFmt>(AV_PIX_FMT_YUV422P10LE);
constexpr auto k444p10 = static_cast<PixFmt>(AV_PIX_FMT_YUV444P10LE);

struct Pair {
    PixFmt from;
    PixFmt to;
};

// Every ordered pair of 4:2:0, 4:2:2 and 4:4:4, limited into limited, J into
// J, and each into the other range; the semi-planar, packed and deep ones
// libyuv has; packed RGB through the kernel; Y'CbCr into RGB through libyuv
// (BT.601 full) and libswscale (BT.709 limited).
constexpr Pair kPairs[] = {
    {PixFmt::Yuv420p, PixFmt::Yuv422p},   {PixFmt::Yuv420p, PixFmt::Yuv444p},
    {PixFmt::Yuv422p, PixFmt::Yuv420p},   {PixFmt::Yuv422p, PixFmt::Yuv444p},
    {PixFmt::Yuv444p, PixFmt::Yuv420p},   {PixFmt::Yuv444p, PixFmt::Yuv422p},
    {PixFmt::Yuvj420p, PixFmt::Yuvj422p}, {PixFmt::Yuvj420p, PixFmt::Yuvj444p},
    {PixFmt::Yuvj422p, PixFmt::Yuvj420p}, {PixFmt::Yuvj422p, PixFmt::Yuvj444p},
    {PixFmt::Yuvj444p, PixFmt::Yuvj420p}, {PixFmt::Yuvj444p, PixFmt::Yuvj422p},
    {PixFmt::Yuvj420p, PixFmt::Yuv422p},  {PixFmt::Yuv420p, PixFmt::Yuvj444p},
    {PixFmt::Yuvj422p, PixFmt::Yuv420p},  {PixFmt::Yuv444p, PixFmt::Yuvj420p},
    {PixFmt::Yuv420p, PixFmt::Yuvj420p},  {PixFmt::Nv12, PixFmt::Yuv420p},
    {PixFmt::Yuv420p, PixFmt::Nv21},      {PixFmt::Yuyv422, PixFmt::Yuv420p},
    {PixFmt::Yuv422p, PixFmt::Yuyv422},   {k420p10, PixFmt::Yuv420p},
    {k422p10, PixFmt::Yuv420p},           {k444p10, PixFmt::Yuv420p},
    {PixFmt::Rgb24, PixFmt::Yuv420p},     {PixFmt::Bgr0, PixFmt::Rgba},
    {PixFmt::Yuv420p, PixFmt::Rgba},      {PixFmt::Nv12, PixFmt::Bgr24},
    {PixFmt::Yuv422p, PixFmt::Rgb24},     {PixFmt::Yuvj420p, PixFmt::Bgra},
    {PixFmt::Yuv444p, PixFmt::Gbrp},      {k420p10, PixFmt::Rgba},
    {PixFmt::Yuv410p, PixFmt::Argb},      {PixFmt::Nv21, PixFmt::Rgb0},
};

constexpr int kWidths[] = {1000, 1001, 3839, 3840, 3841, 4095, 4096, 4097};

// Bands of uneven heights: one of the band multiple, a 4:2:0 edge in the
// middle of a chroma pair of 4:1 formats, and an odd last band.
const std::vector<Band> kCut = {{0, 64}, {64, 72}, {136, 4}, {140, 65}};
constexpr std::uint32_t kHeight = 205;

TEST(FrameScalerBandsTest, EveryBandablePathGivesTheWholeFramesBytesBandByBand) {
    int bandable = 0;
    for (const Pair& pair : kPairs) {
        for (const ColorSpace space :
             {ColorSpace{Matrix::Bt709, false}, ColorSpace{Matrix::Bt601, true}}) {
            for (const int width : kWidths) {
                const FrameInfo info{static_cast<std::uint32_t>(width), kHeight};
                const std::string name = Testing::PairName(pair.from, pair.to, space, info);
                const auto path = ChoosePath({pair.from, pair.to, info, space, space});
                if (!path->Bandable())
                    continue;
                ++bandable;
                const auto in = HashedFrame(pair.from, info, space);
                const auto& source = static_cast<const DataVideoFF&>(*in);
                auto whole = HashedFrame(pair.to, info, space);
                path->Run(source, static_cast<DataVideoFF&>(*whole),
                          {0, static_cast<int>(kHeight)});
                // Bands written into another picture, in reverse order, so a
                // band that writes outside its rows shows too.
                auto banded = HashedFrame(pair.to, info, space);
                for (auto band = kCut.rbegin(); band != kCut.rend(); ++band)
                    path->Run(source, static_cast<DataVideoFF&>(*banded), *band);
                ASSERT_TRUE(Testing::VisibleBytes(*banded) == Testing::VisibleBytes(*whole))
                    << name << " (" << path->Name() << ")";
            }
        }
    }
    // Every limited and J pair of the same range but 4:2:2 and 4:4:4 into
    // each other goes through a bandable path.
    EXPECT_GE(bandable, 20 * 2 * static_cast<int>(std::size(kWidths)));
}

// Paths that do not run in bands get one band, however large the frame.
TEST(FrameScalerBandsTest, PathsThatReadAcrossBandsAreOnePiece) {
    const FrameInfo uhd{3840, 2160};
    for (const Pair& pair : kPairs) {
        const ColorSpace space{Matrix::Bt709, false};
        const auto path = ChoosePath({pair.from, pair.to, uhd, space, space});
        const std::vector<Band> bands = PlanBands(*path, uhd, FrameScaler::kMaxBands, 8);
        EXPECT_EQ(bands.size() > 1, path->Bandable())
            << Testing::PairName(pair.from, pair.to, space, uhd) << " (" << path->Name() << ")";
    }
}

// The scaler itself at 4K, on an executor of its own so the bands are cut
// whatever the machine's CPUs: band starts at rows 540, 1080 and 1620.
TEST(FrameScalerBandsTest, UhdFramesInBandsAreTheWholeFrame) {
    Core::Executor executor(4);
    const FrameInfo uhd{3840, 2160};
    const ColorSpace space{Matrix::Bt709, false};
    for (const Pair& pair : kPairs) {
        const std::string name = Testing::PairName(pair.from, pair.to, space, uhd);
        const auto in = HashedFrame(pair.from, uhd, space);
        const auto& source = static_cast<const DataVideoFF&>(*in);
        FrameScaler whole(1);
        FrameScaler banded(FrameScaler::kMaxBands, executor);
        auto one = DataVideoFF::Create(space, pair.to, uhd);
        auto several = DataVideoFF::Create(space, pair.to, uhd);
        whole.Convert(source, static_cast<DataVideoFF&>(*one));
        banded.Convert(source, static_cast<DataVideoFF&>(*several));
        EXPECT_TRUE(Testing::VisibleBytes(*several) == Testing::VisibleBytes(*one))
            << name << " in " << banded.Bands() << " bands (" << banded.PathName() << ")";
    }
}

}  // namespace
}  // namespace Zolvane::Proc
