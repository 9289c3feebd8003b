// The RGB-to-YUV kernel against the colour equations, on every instruction
// set it is compiled for that this CPU runs, and each instruction set against
// the scalar path byte for byte.
#include "Proc/RgbToYuvHd.h"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/ColourReference.h"
#include "support/KernelRuns.h"
#include "support/Pictures.h"

namespace Zolvane::Proc {
namespace {

namespace Reference = Testing::Reference;
using Matrix = ColorSpace::Matrix;

const PixFmt kSources[] = {PixFmt::Rgb24, PixFmt::Bgr24, PixFmt::Rgba, PixFmt::Bgra, PixFmt::Argb,
                           PixFmt::Abgr,  PixFmt::Rgb0,  PixFmt::Bgr0, PixFmt::Xrgb, PixFmt::Xbgr};
const PixFmt kTargets[] = {PixFmt::Yuv420p, PixFmt::Yuvj420p, PixFmt::Nv12};

// Odd sizes, one pixel, and widths on both sides of one, two and three
// vectors of 16 and of 32 pixels (the kernel's steps on 128- and 256-bit
// instruction sets).
const FrameInfo kSizes[] = {{1, 1},  {2, 2},  {15, 3}, {16, 2}, {17, 5}, {31, 1},
                            {33, 3}, {64, 2}, {65, 5}, {97, 4}, {250, 6}};

// Converts a source frame into every target in one matrix and range on the
// current instruction set, checks each against the equations, and returns
// the bytes.
Testing::NamedBytes ConvertAndMeasure(const DataVideoFF& in, Matrix matrix, bool full) {
    Testing::NamedBytes results;
    const Reference::Picture picture = Reference::Decode(in, matrix, true);
    for (const PixFmt to : kTargets) {
        const bool toFull = full || LimitedTwin(to).has_value();
        SCOPED_TRACE(PixFmtName(to));
        const PlaneConversion kernel =
            FindRgbToYuvKernel(in.GetPixFmt(), to, {matrix, matrix, true, toFull});
        if (!kernel) {
            ADD_FAILURE() << "no kernel";
            continue;
        }
        // The chroma is the 2x2 block's mean, as the reference's.
        const auto out = Testing::ConvertWithinALevel(kernel, in, to, picture, matrix, toFull);
        results.emplace_back(PixFmtName(to), Testing::VisibleBytes(*out));
    }
    return results;
}

// Every source and target, matrix, range and size; smooth pictures and
// random bytes. The scalar path runs first; every other instruction set must
// give its bytes.
TEST(RgbToYuvKernelTest, EveryPairMatchesTheEquationsWithTheScalarBytesOnEveryTarget) {
    Testing::ForEveryPictureOnEveryTarget(kSources, kSizes, ConvertAndMeasure);
}

// Bands that start on even rows give the whole frame's bytes.
TEST(RgbToYuvKernelTest, BandsGiveTheWholeFramesBytes) {
    for (const PixFmt to : {PixFmt::Yuv420p, PixFmt::Nv12}) {
        SCOPED_TRACE(PixFmtName(to));
        const PlaneConversion kernel =
            FindRgbToYuvKernel(PixFmt::Bgr0, to, {Matrix::Bt709, Matrix::Bt709, true, false});
        ASSERT_TRUE(kernel);
        Testing::ExpectBandsGiveTheWhole(kernel, PixFmt::Bgr0, to);
    }
}

}  // namespace
}  // namespace Zolvane::Proc
