// Every path of the host's pixel conversion (copy, libyuv, the kernels,
// libswscale, two steps) against the independent colour equations, on a table
// of formats, matrices, ranges and sizes. Bands against whole frames:
// FrameScalerBandsTest.cpp.
#include "Proc/FrameScaler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ColourReference.h"
#include "support/ConversionTolerances.h"
#include "support/PairNames.h"
#include "support/Pictures.h"

namespace Zolvane::Proc {
namespace {

namespace Reference = Testing::Reference;
using Matrix = ColorSpace::Matrix;

using Testing::kEightBit;
using Testing::Tolerance;
using Testing::ToleranceFor;

// Failures come from inside nested loops, so the label carries the whole case: formats, colour
// space, size and, last, which picture was drawn.
std::string Describe(PixFmt from, PixFmt to, const ColorSpace& space, const FrameInfo& info,
                     const char* picture) {
    return Testing::PairName(from, to, space, info) + " " + picture;
}

// The target inherits the source's colour space and size, so the pixel format is the one thing
// that differs between the two frames. A test that needs two colour spaces has to create the
// target itself. The downcasts are unchecked: the source must really be a DataVideoFF.
boost::intrusive_ptr<IDataVideo> Convert(FrameScaler& scaler, const IDataVideo& source, PixFmt to) {
    const auto& in = static_cast<const DataVideoFF&>(source);
    auto target = DataVideoFF::Create(in.GetColorSpace(), to, in.GetFrameInfo());
    scaler.Convert(in, static_cast<DataVideoFF&>(*target));
    return target;
}

// Converts the picture from one format into another with a scaler of its own
// and checks the result against the equations applied to the source's samples.
void CheckAgainstReference(const Reference::Picture& picture, const char* pictureName, PixFmt from,
                           PixFmt to, const ColorSpace& space, const Tolerance& tolerance) {
    // The picture counts in int and the braces reject an implicit narrowing, hence the casts;
    // width and height must not be negative.
    const FrameInfo info{static_cast<std::uint32_t>(picture.width),
                         static_cast<std::uint32_t>(picture.height)};
    const std::string name = Describe(from, to, space, info, pictureName);
    // The range comes from IsFullRange and not from space.fullRange, because the format has a say
    // too: a J format is full range even in a space marked limited.
    const auto source = Reference::MakeFrame(picture, from, space, IsFullRange(from, space));
    FrameScaler scaler;
    const auto target = Convert(scaler, *source, to);
    // The expectation starts from the samples stored in the source frame, not from the ideal
    // picture. What was lost to rounding and chroma subsampling when the frame was made is
    // therefore not counted against the scaler.
    const Reference::Picture shown = Reference::Decode(static_cast<const DataVideoFF&>(*source),
                                                       space.matrix, IsFullRange(from, space));
    const Reference::Error error =
        Reference::Measure(Reference::Read(static_cast<const DataVideoFF&>(*target)),
                           Reference::Expected(shown, to, space.matrix, IsFullRange(to, space)));
    // A fatal assertion returns from this helper alone: a shape mismatch skips the two limits
    // below, and the caller's loop goes on with its next case.
    ASSERT_TRUE(error.sameShape) << name;
    // Two limits catch different errors: the worst one a few samples that are far off, the mean
    // one a small shift spread over the whole frame.
    EXPECT_LE(error.worst, tolerance.worst) << name << ", worst at " << error.where;
    EXPECT_LE(error.mean, tolerance.mean) << name;
}

constexpr ColorSpace kSpaces[] = {
    {Matrix::Bt601, false}, {Matrix::Bt709, false}, {Matrix::Bt2020, false},
    {Matrix::Bt601, true},  {Matrix::Bt709, true},  {Matrix::Bt2020, true},
};

// One format of each layout class: packed and planar RGB with and without
// alpha or padding, each chroma subsampling, semi-planar, packed 4:2:2, gray,
// the J twins and a palette (as a source only).
constexpr PixFmt kSources[] = {
    PixFmt::Yuv420p, PixFmt::Yuvj420p, PixFmt::Yuv422p, PixFmt::Yuvj444p, PixFmt::Yuv411p,
    PixFmt::Yuv410p, PixFmt::Yuvj440p, PixFmt::Nv12,    PixFmt::Nv21,     PixFmt::Yuyv422,
    PixFmt::Gray8,   PixFmt::Pal8,     PixFmt::Rgb24,   PixFmt::Bgr24,    PixFmt::Rgba,
    PixFmt::Bgra,    PixFmt::Argb,     PixFmt::Xbgr,    PixFmt::Gbrp,     PixFmt::Gbrap,
};
// Pal8 is absent, being a source only. The 20 sources and 19 targets make 380 pairs for a size.
constexpr PixFmt kTargets[] = {
    PixFmt::Yuv420p, PixFmt::Yuvj420p, PixFmt::Yuvj422p, PixFmt::Yuv444p, PixFmt::Yuvj411p,
    PixFmt::Yuv410p, PixFmt::Yuv440p,  PixFmt::Nv12,     PixFmt::Nv21,    PixFmt::Yuyv422,
    PixFmt::Gray8,   PixFmt::Rgb24,    PixFmt::Bgr24,    PixFmt::Rgba,    PixFmt::Bgra,
    PixFmt::Abgr,    PixFmt::Rgb0,     PixFmt::Gbrp,     PixFmt::Gbrap,
};

// Small and odd sizes: every source into every target, the colour spaces in turn.
TEST(FrameScalerTest, SmallFramesOfEveryPairMatchTheEquations) {
    // 1x1 and 3x3 are smaller than the 4x4 block that shares a chroma sample in Yuv410p, 17 is one
    // past a multiple of 16, and a height of 6 ends in half such a block.
    const FrameInfo sizes[] = {{1, 1}, {3, 3}, {17, 9}, {64, 6}};
    std::size_t turn = 0;
    for (const FrameInfo& size : sizes) {
        const auto smooth =
            Reference::Smooth(static_cast<int>(size.width), static_cast<int>(size.height));
        const auto greys =
            Reference::Greys(static_cast<int>(size.width), static_cast<int>(size.height));
        for (const PixFmt from : kSources) {
            for (const PixFmt to : kTargets) {
                // The counter runs on across sizes, and 380 pairs leave a remainder of 2 when
                // divided by 6, so a pair moves on two spaces with the next size. The first pair
                // gets turns 0, 380, 760 and 1140, which are entries 0, 2, 4 and 0 of kSpaces.
                // Changing either format list changes this mix.
                const ColorSpace& space = kSpaces[turn++ % std::size(kSpaces)];
                const Tolerance tolerance = ToleranceFor(from, to, size);
                CheckAgainstReference(smooth, "smooth", from, to, space, tolerance);
                CheckAgainstReference(greys, "greys", from, to, space, tolerance);
            }
        }
    }
}

// Limited-range twins are converted, not copied: white 235 becomes 255.
TEST(FrameScalerTest, RangeTwinsAreConvertedBothWays) {
    // The limited format stands first and the full-range one second; the expected white below
    // depends on that order.
    const PixFmt twins[][2] = {
        {PixFmt::Yuv420p, PixFmt::Yuvj420p}, {PixFmt::Yuv422p, PixFmt::Yuvj422p},
        {PixFmt::Yuv444p, PixFmt::Yuvj444p}, {PixFmt::Yuv440p, PixFmt::Yuvj440p},
        {PixFmt::Yuv411p, PixFmt::Yuvj411p},
    };
    // Both frames carry this limited space, so the J format alone makes one side full range.
    const ColorSpace limited{Matrix::Bt709, false};
    // Components run from 0 to 1, and 256 is 16 x 16 pixels; the two must change together.
    const Reference::Picture white{16, 16, std::vector<Reference::Rgba>(256, {1, 1, 1, 1})};
    for (const auto& pair : twins) {
        for (const int direction : {0, 1}) {
            const PixFmt from = pair[direction];
            const PixFmt to = pair[1 - direction];
            const auto source =
                Reference::MakeFrame(white, from, limited, IsFullRange(from, limited));
            FrameScaler scaler;
            const auto target = Convert(scaler, *source, to);
            const auto luma = Reference::Read(static_cast<const DataVideoFF&>(*target)).grids[0];
            // One sample is enough because the picture is uniform. Limited to full gives (235 -
            // 16) * 255 / 219 = 255, and the way back 255 * 219 / 255 + 16 = 235; a plain copy
            // would leave the source's value.
            EXPECT_EQ(luma.values[0], direction == 0 ? 255 : 235)
                << PixFmtName(from) << " -> " << PixFmtName(to);
            // White tests one end of the scale; the greys also test the levels between.
            CheckAgainstReference(Reference::Greys(16, 16), "greys", from, to, limited, kEightBit);
        }
    }
}

// Frames past the vector widths and odd in both directions, on the
// libswscale, libyuv, kernel and two-step paths.
struct LargeCase {
    PixFmt from;
    PixFmt to;
    // Shared by source and target; a J format in the pair is still full range.
    ColorSpace space;
    FrameInfo info;
};

// None of the widths is a multiple of 16, so a loop over 16 pixels at a time has a remainder to
// handle: 1000 leaves 8, 1001 leaves 9, 1366 leaves 6 and 4097 leaves 1. Heights 601 and 387 add
// an odd last row.
constexpr LargeCase kLarge[] = {
    {PixFmt::Yuv420p, PixFmt::Bgr24, {Matrix::Bt709, false}, {1000, 602}},
    {PixFmt::Yuv422p, PixFmt::Rgb24, {Matrix::Bt601, false}, {1001, 602}},
    {PixFmt::Nv12, PixFmt::Bgr24, {Matrix::Bt709, true}, {1001, 530}},
    {PixFmt::Yuv420p, PixFmt::Yuvj420p, {Matrix::Bt709, false}, {1366, 390}},
    {PixFmt::Yuvj422p, PixFmt::Yuv444p, {Matrix::Bt2020, false}, {1000, 602}},
    {PixFmt::Yuv420p, PixFmt::Rgba, {Matrix::Bt2020, true}, {4097, 130}},
    {PixFmt::Rgb24, PixFmt::Yuv420p, {Matrix::Bt601, false}, {1001, 602}},
    {PixFmt::Bgra, PixFmt::Yuvj420p, {Matrix::Bt601, false}, {1366, 390}},
    {PixFmt::Rgba, PixFmt::Nv12, {Matrix::Bt709, false}, {1000, 602}},
    {PixFmt::Gbrp, PixFmt::Yuv410p, {Matrix::Bt709, true}, {1001, 530}},
    {PixFmt::Yuyv422, PixFmt::Gbrap, {Matrix::Bt601, true}, {4097, 130}},
    {PixFmt::Yuv420p, PixFmt::Rgb24, {Matrix::Bt601, false}, {1001, 601}},
    {PixFmt::Bgr24, PixFmt::Yuv422p, {Matrix::Bt709, false}, {1366, 387}},
    {PixFmt::Yuv420p, PixFmt::Yuv444p, {Matrix::Bt709, false}, {1001, 601}},
};

TEST(FrameScalerTest, LargeFramesMatchTheEquations) {
    for (const LargeCase& c : kLarge) {
        const auto picture =
            Reference::Smooth(static_cast<int>(c.info.width), static_cast<int>(c.info.height));
        // The limit is the same for the whole table, whereas the small frames ask ToleranceFor for
        // one by pair and size.
        CheckAgainstReference(picture, "smooth", c.from, c.to, c.space, kEightBit);
    }
}

// Frames of one format whose colour spaces differ are converted through the
// equations, not copied: a full-range frame into a limited-range one (white
// 255 becomes 235, the mid greys move by up to 19 levels), and a frame of one
// matrix into one of another (through RGB).
TEST(FrameScalerTest, SameFormatOfAnotherColourSpaceIsConverted) {
    // Source and target each have a space here. In the last case the range changes although both
    // flags say limited, since Yuvj420p is full range by its format.
    struct SpaceCase {
        PixFmt from;
        PixFmt to;
        ColorSpace fromSpace;
        ColorSpace toSpace;
    } cases[] = {
        {PixFmt::Yuv420p, PixFmt::Yuv420p, {Matrix::Bt709, true}, {Matrix::Bt709, false}},
        {PixFmt::Yuv420p, PixFmt::Yuv420p, {Matrix::Bt709, false}, {Matrix::Bt709, true}},
        {PixFmt::Nv12, PixFmt::Nv12, {Matrix::Bt601, true}, {Matrix::Bt601, false}},
        {PixFmt::Yuv444p, PixFmt::Yuv444p, {Matrix::Bt2020, false}, {Matrix::Bt2020, true}},
        {PixFmt::Yuv420p, PixFmt::Yuv420p, {Matrix::Bt601, false}, {Matrix::Bt709, false}},
        {PixFmt::Yuv422p, PixFmt::Yuv420p, {Matrix::Bt709, false}, {Matrix::Bt2020, true}},
        {PixFmt::Yuvj420p, PixFmt::Nv12, {Matrix::Bt2020, false}, {Matrix::Bt601, false}},
    };
    for (const SpaceCase& c : cases) {
        // 67x33 makes the 4:2:0 chroma sides round up, to 34x17.
        for (const FrameInfo info : {FrameInfo{16, 16}, FrameInfo{67, 33}}) {
            const std::string name = Testing::PairName(c.from, c.to, c.fromSpace, info) + " into " +
                                     Testing::MatrixName(c.toSpace.matrix) +
                                     (c.toSpace.fullRange ? " full" : " limited");
            for (const bool smooth : {true, false}) {
                const int width = static_cast<int>(info.width);
                const int height = static_cast<int>(info.height);
                const Reference::Picture picture =
                    smooth ? Reference::Smooth(width, height) : Reference::Greys(width, height);
                const bool fromFull = IsFullRange(c.from, c.fromSpace);
                const bool toFull = IsFullRange(c.to, c.toSpace);
                const auto source = Reference::MakeFrame(picture, c.from, c.fromSpace, fromFull);
                // Created here and not through the Convert helper, which would give the target the
                // source's space.
                auto target = DataVideoFF::Create(c.toSpace, c.to, info);
                FrameScaler scaler;
                scaler.Convert(static_cast<const DataVideoFF&>(*source),
                               static_cast<DataVideoFF&>(*target));
                // Asked after the conversion, so it names the path just taken. The error limits
                // alone could miss a copy: greys have the same codes under Bt601 and Bt709 when
                // the range is equal, so copying them would still measure as correct.
                EXPECT_STRNE(scaler.PathName(), "copy") << name;
                const Reference::Error error = Reference::Measure(
                    Reference::Read(static_cast<const DataVideoFF&>(*target)),
                    Reference::Expected(Reference::Decode(static_cast<const DataVideoFF&>(*source),
                                                          c.fromSpace.matrix, fromFull),
                                        c.to, c.toSpace.matrix, toFull));
                // Directly in the test body, this assertion ends the whole test, so the remaining
                // cases do not run.
                ASSERT_TRUE(error.sameShape) << name;
                EXPECT_LE(error.worst, kEightBit.worst) << name << ", worst at " << error.where;
                EXPECT_LE(error.mean, kEightBit.mean) << name;
            }
        }
    }
}

}  // namespace
}  // namespace Zolvane::Proc
