// Running the host's direct conversions (PlaneConversion) in tests: over a
// whole frame or over a band of its rows, and on each instruction set that
// Highway compiled the kernels for and this CPU runs; random test frames.
// Header-only; for the host's tests, which see the host's private headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "Proc/LibyuvConversions.h"
#include "Zolvane/Proc/Data.h"
#include "support/ColourReference.h"
#include "support/Pictures.h"

namespace Zolvane::Proc::Testing {

// Rows [firstRow, firstRow + rows) of the source into the target; firstRow is
// even, as every band's first row is.
inline void RunRows(const PlaneConversion& conversion, const DataVideoFF& in, DataVideoFF& out,
                    int firstRow, int rows) {
    const auto planeRow = [firstRow](const DataVideoFF& frame, int plane) {
        const AVPixFmtDescriptor* d =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.GetPixFmt()));
        const bool chroma = (d->flags & AV_PIX_FMT_FLAG_RGB) == 0 && plane > 0;
        return static_cast<std::ptrdiff_t>(chroma ? firstRow >> d->log2_chroma_h : firstRow);
    };
    const std::uint8_t* inPlanes[DataVideoFF::kMaxPlanes] = {};
    std::uint8_t* outPlanes[DataVideoFF::kMaxPlanes] = {};
    for (int p = 0; p < DataVideoFF::kMaxPlanes; ++p) {
        if (in.PlaneData()[p] != nullptr)
            inPlanes[p] = in.PlaneData()[p] + planeRow(in, p) * in.LineSizes()[p];
        if (out.PlaneData()[p] != nullptr)
            outPlanes[p] = out.PlaneData()[p] + planeRow(out, p) * out.LineSizes()[p];
    }
    conversion({inPlanes, in.LineSizes(), outPlanes, out.LineSizes(),
                static_cast<int>(in.GetFrameInfo().width), rows});
}

inline void RunWhole(const PlaneConversion& conversion, const DataVideoFF& in, DataVideoFF& out) {
    RunRows(conversion, in, out, 0, static_cast<int>(in.GetFrameInfo().height));
}

// Makes the kernels' dispatch choose one instruction set until destroyed.
class OnlyTarget {
  public:
    explicit OnlyTarget(std::int64_t target) { hwy::SetSupportedTargetsForTest(target); }
    ~OnlyTarget() { hwy::SetSupportedTargetsForTest(0); }
    OnlyTarget(const OnlyTarget&) = delete;
    OnlyTarget& operator=(const OnlyTarget&) = delete;
};

// Each result's name and bytes.
using NamedBytes = std::vector<std::pair<std::string, PlaneBytes>>;

// Runs convert() on each instruction set Highway compiled in (this test's
// translation unit is built with the kernels' flags, so it names the same
// set) that this CPU has, the scalar one (HWY_SCALAR, or HWY_EMU128 where a
// compiler builds that) first, and expects every other one to give the
// scalar one's bytes.
template <class Convert>
void ExpectScalarBytesOnEveryTarget(const Convert& convert) {
    std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    std::reverse(targets.begin(), targets.end());
    ASSERT_TRUE(targets.front() == HWY_SCALAR || targets.front() == HWY_EMU128);
    NamedBytes scalar;
    for (const std::int64_t target : targets) {
        SCOPED_TRACE(hwy::TargetName(target));
        const OnlyTarget only(target);
        const NamedBytes results = convert();
        if (target == targets.front()) {
            scalar = results;
            continue;
        }
        ASSERT_EQ(results.size(), scalar.size());
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_TRUE(results[i].second == scalar[i].second) << results[i].first;
    }
}

// A frame whose every sample is drawn at random from its whole code range
// (at the format's bit position): for YUV black, white and chroma far
// outside the RGB cube, where a kernel's sums saturate and clamp.
inline boost::intrusive_ptr<IDataVideo> RandomSamples(PixFmt format, FrameInfo info,
                                                      std::uint32_t seed) {
    boost::intrusive_ptr<IDataVideo> video = DataVideoFF::Create(ColorSpace{}, format, info);
    auto& frame = static_cast<DataVideoFF&>(*video);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    std::mt19937 random(seed);
    std::uint8_t* planes[4] = {};
    std::copy_n(frame.PlaneData(), 4, planes);
    const bool rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    for (int c = 0; c < d->nb_components; ++c) {
        const bool chroma = !rgb && (c == 1 || c == 2);
        const int width = -((-static_cast<int>(info.width)) >> (chroma ? d->log2_chroma_w : 0));
        const int height = -((-static_cast<int>(info.height)) >> (chroma ? d->log2_chroma_h : 0));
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

inline std::string Describe(PixFmt from, ColorSpace::Matrix matrix, bool full, FrameInfo info) {
    const char* m = matrix == ColorSpace::Matrix::Bt601   ? "bt601"
                    : matrix == ColorSpace::Matrix::Bt709 ? "bt709"
                                                          : "bt2020";
    return std::string(PixFmtName(from)) + " " + m + (full ? " full " : " limited ") +
           std::to_string(info.width) + "x" + std::to_string(info.height);
}

// The kernel's conversion of the frame into the format, checked against the
// equations (decoded: the source as the reference decodes it). Both kernels
// are within 0.56 of a level of the equations: at most a level off the
// rounded reference, only where the exact value is within 0.06 of a half, so
// the mean stays far below that once a picture has enough chroma samples to
// average over (a tiny one may have a single one, on such a tie).
inline boost::intrusive_ptr<IDataVideo> ConvertWithinALevel(const PlaneConversion& kernel,
                                                            const DataVideoFF& in, PixFmt to,
                                                            const Reference::Picture& decoded,
                                                            ColorSpace::Matrix matrix,
                                                            bool toFull) {
    boost::intrusive_ptr<IDataVideo> out =
        DataVideoFF::Create(ColorSpace{matrix, toFull}, to, in.GetFrameInfo());
    const auto& target = static_cast<DataVideoFF&>(*out);
    RunWhole(kernel, in, static_cast<DataVideoFF&>(*out));
    const Reference::Error error = Reference::Measure(
        Reference::Read(target), Reference::Expected(decoded, to, matrix, toFull));
    EXPECT_TRUE(error.sameShape);
    EXPECT_LE(error.worst, 1) << error.where;
    if (in.GetFrameInfo().PixelCount() >= 256) {
        EXPECT_LE(error.mean, 0.1);
    }
    return out;
}

// For every source format, matrix, range (full only for a J format) and
// size, a smooth picture and one of random samples, each handed to
// measure(frame, matrix, full) on every instruction set as
// ExpectScalarBytesOnEveryTarget() does. Stops after the first case that fails.
template <class Measure>
void ForEveryPictureOnEveryTarget(std::span<const PixFmt> sources, std::span<const FrameInfo> sizes,
                                  const Measure& measure) {
    std::uint32_t seed = 1;
    for (const PixFmt from : sources) {
        for (const auto matrix :
             {ColorSpace::Matrix::Bt601, ColorSpace::Matrix::Bt709, ColorSpace::Matrix::Bt2020}) {
            for (const bool full : {false, true}) {
                if (LimitedTwin(from) && !full)
                    continue;
                for (const FrameInfo& info : sizes) {
                    const boost::intrusive_ptr<IDataVideo> pictures[] = {
                        Reference::MakeFrame(Reference::Smooth(static_cast<int>(info.width),
                                                               static_cast<int>(info.height)),
                                             from, ColorSpace{matrix, full}, full),
                        RandomSamples(from, info, seed++)};
                    for (int p = 0; p < 2; ++p) {
                        SCOPED_TRACE(Describe(from, matrix, full, info) +
                                     (p == 0 ? " smooth" : " random"));
                        const auto& frame = static_cast<const DataVideoFF&>(*pictures[p]);
                        ExpectScalarBytesOnEveryTarget(
                            [&] { return measure(frame, matrix, full); });
                        if (::testing::Test::HasFailure())
                            return;  // one case's report is enough
                    }
                }
            }
        }
    }
}

// Bands that start on even rows (an odd last row included) give the bytes of
// the whole frame's conversion.
inline void ExpectBandsGiveTheWhole(const PlaneConversion& conversion, PixFmt from, PixFmt to) {
    const FrameInfo info{67, 11};
    const boost::intrusive_ptr<IDataVideo> in = RandomSamples(from, info, 7);
    const auto& source = static_cast<const DataVideoFF&>(*in);
    boost::intrusive_ptr<IDataVideo> whole = DataVideoFF::Create(ColorSpace{}, to, info);
    RunWhole(conversion, source, static_cast<DataVideoFF&>(*whole));
    boost::intrusive_ptr<IDataVideo> banded = DataVideoFF::Create(ColorSpace{}, to, info);
    for (const auto& [first, rows] : {std::pair{0, 4}, std::pair{4, 2}, std::pair{6, 5}})
        RunRows(conversion, source, static_cast<DataVideoFF&>(*banded), first, rows);
    EXPECT_TRUE(VisibleBytes(*banded) == VisibleBytes(*whole));
}

}  // namespace Zolvane::Proc::Testing
