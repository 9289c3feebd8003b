// The test oracle checked against published numbers before anything is
// checked against it.
#include "support/ColourReference.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace Zolvane::Proc::Testing::Reference {
namespace {

using Matrix = ColorSpace::Matrix;

// Checks the colour equations and the helpers built on them, from single colours up to whole
// frames. A table of known bar values and a set of range limits pin FromRgb and ToRgb. Small
// pictures then go through MakeFrame, and the stored samples are read back with Read and compared
// with numbers worked out by hand, or decoded to a picture again. The last test changes one sample
// to see that Measure reports its size and place. The tests share no mutable state, so they can
// run in any order.
struct Published {
    const char* name;
    Matrix matrix;
    int bits;
    Rgb rgb;
    // Whole codes at the row's bit depth: 75 % white has y = 16 + 219 * 0.75 = 180.25, so 180, in
    // 8 bits, and 64 + 876 * 0.75 = 721 in 10 bits.
    int y, cb, cr;
};

// 75 % colour bars: BT.709 8 bit and 10 bit (SMPTE RP 219), BT.601 8 bit
// (the 75 % bars of EBU Tech 3325 / SMPTE EG 1), and the corners of the range.
constexpr Published kPublished[] = {
    {"709 white 75%", Matrix::Bt709, 8, {0.75, 0.75, 0.75}, 180, 128, 128},
    {"709 yellow", Matrix::Bt709, 8, {0.75, 0.75, 0}, 168, 44, 136},
    {"709 cyan", Matrix::Bt709, 8, {0, 0.75, 0.75}, 145, 147, 44},
    {"709 green", Matrix::Bt709, 8, {0, 0.75, 0}, 133, 63, 52},
    {"709 magenta", Matrix::Bt709, 8, {0.75, 0, 0.75}, 63, 193, 204},
    {"709 red", Matrix::Bt709, 8, {0.75, 0, 0}, 51, 109, 212},
    {"709 blue", Matrix::Bt709, 8, {0, 0, 0.75}, 28, 212, 120},
    {"709 10-bit white 75%", Matrix::Bt709, 10, {0.75, 0.75, 0.75}, 721, 512, 512},
    {"709 10-bit yellow", Matrix::Bt709, 10, {0.75, 0.75, 0}, 674, 176, 543},
    {"709 10-bit cyan", Matrix::Bt709, 10, {0, 0.75, 0.75}, 581, 589, 176},
    {"709 10-bit green", Matrix::Bt709, 10, {0, 0.75, 0}, 534, 253, 207},
    {"709 10-bit magenta", Matrix::Bt709, 10, {0.75, 0, 0.75}, 251, 771, 817},
    {"709 10-bit red", Matrix::Bt709, 10, {0.75, 0, 0}, 204, 435, 848},
    {"709 10-bit blue", Matrix::Bt709, 10, {0, 0, 0.75}, 111, 848, 481},
    {"601 yellow", Matrix::Bt601, 8, {0.75, 0.75, 0}, 162, 44, 142},
    {"601 cyan", Matrix::Bt601, 8, {0, 0.75, 0.75}, 131, 156, 44},
    {"601 green", Matrix::Bt601, 8, {0, 0.75, 0}, 112, 72, 58},
    {"601 magenta", Matrix::Bt601, 8, {0.75, 0, 0.75}, 84, 184, 198},
    {"601 red", Matrix::Bt601, 8, {0.75, 0, 0}, 65, 100, 212},
    {"601 blue", Matrix::Bt601, 8, {0, 0, 0.75}, 35, 212, 114},
    {"2020 black", Matrix::Bt2020, 10, {0, 0, 0}, 64, 512, 512},
    {"2020 white", Matrix::Bt2020, 10, {1, 1, 1}, 940, 512, 512},
};

TEST(ColourReferenceTest, LimitedRangeGivesThePublishedBarValues) {
    for (const Published& p : kPublished) {
        // The result keeps its fractions. Rounding happens only in the comparisons below, so the
        // way back through ToRgb starts from unrounded values and can be held to 1e-12.
        const Ycc ycc = FromRgb(p.rgb, p.matrix, false, p.bits);
        EXPECT_EQ(std::lround(ycc.y), p.y) << p.name;
        EXPECT_EQ(std::lround(ycc.cb), p.cb) << p.name;
        EXPECT_EQ(std::lround(ycc.cr), p.cr) << p.name;
        const Rgb back = ToRgb(ycc, p.matrix, false, p.bits);
        EXPECT_NEAR(back.r, p.rgb.r, 1e-12) << p.name;
        EXPECT_NEAR(back.g, p.rgb.g, 1e-12) << p.name;
        EXPECT_NEAR(back.b, p.rgb.b, 1e-12) << p.name;
    }
}

TEST(ColourReferenceTest, FullRangeSpansEveryCode) {
    for (const Matrix matrix : {Matrix::Bt601, Matrix::Bt709, Matrix::Bt2020}) {
        for (const int bits : {8, 10}) {
            // The highest code: 255 for 8 bits, 1023 for 10.
            const double top = std::ldexp(1.0, bits) - 1;
            const Ycc white = FromRgb({1, 1, 1}, matrix, true, bits);
            const Ycc black = FromRgb({0, 0, 0}, matrix, true, bits);
            EXPECT_DOUBLE_EQ(white.y, top);
            EXPECT_DOUBLE_EQ(black.y, 0);
            // Neutral chroma sits on a whole code, 128 or 512, not on top / 2, which would be
            // 127.5 or 511.5.
            EXPECT_DOUBLE_EQ(white.cb, std::ldexp(1.0, bits - 1));
            // Pure blue and pure red reach the top of Cb and Cr.
            EXPECT_DOUBLE_EQ(FromRgb({0, 0, 1}, matrix, true, bits).cb,
                             std::ldexp(1.0, bits - 1) + top / 2);
            // In 8 bits this is 128 + 127.5 = 255.5, half a step above the highest code, so
            // FromRgb must return it without clipping.
            EXPECT_DOUBLE_EQ(FromRgb({1, 0, 0}, matrix, true, bits).cr,
                             std::ldexp(1.0, bits - 1) + top / 2);
        }
    }
    // JFIF's full-range BT.601: pure red is Y 76, Cb 85 (Cr 255.5 before clipping).
    const Ycc red = FromRgb({1, 0, 0}, Matrix::Bt601, true);
    // 0.299 * 255 = 76.245.
    EXPECT_EQ(std::lround(red.y), 76);
    EXPECT_EQ(std::lround(red.cb), 85);
    EXPECT_DOUBLE_EQ(red.cr, 255.5);
}

// A frame made from a picture holds the equations' samples, chroma averaged
// over the block it covers, and decodes back to the picture.
TEST(ColourReferenceTest, FramesHoldTheEquationsSamplesAndDecodeBack) {
    Picture picture{3, 3, {}};
    // The top row is opaque yellow and the two rows below are half-transparent blue. The odd side
    // of 3 leaves chroma blocks of 2x2, 1x2, 2x1 and 1x1 pixels, so each edge case of the
    // averaging occurs.
    for (int i = 0; i < 9; ++i) {
        picture.pixels.push_back(i < 3 ? Rgba{0.75, 0.75, 0, 1} : Rgba{0, 0, 0.75, 0.5});
    }
    const ColorSpace space{Matrix::Bt709, false};
    const auto video = MakeFrame(picture, PixFmt::Yuv420p, space, false);
    const Components samples = Read(static_cast<const DataVideoFF&>(*video));
    // Stops the test on a wrong count, since the lines below index the grids.
    ASSERT_EQ(samples.grids.size(), 3U);
    EXPECT_EQ(samples.grids[0].values[0], 168);  // yellow
    EXPECT_EQ(samples.grids[0].values[3], 28);   // blue
    ASSERT_EQ(samples.grids[1].width, 2);
    ASSERT_EQ(samples.grids[1].height, 2);
    // Two yellow and two blue pixels: (88 + 424) / 4 = 128. Dividing the edge block by 4 instead
    // of its own 2 pixels would give 64 there.
    EXPECT_EQ(samples.grids[1].values[0], std::lround((44 * 2 + 212 * 2) / 4.0));  // 2x2 block
    EXPECT_EQ(samples.grids[1].values[1], std::lround((44 + 212) / 2.0));  // 1x2 block at the edge
    EXPECT_EQ(samples.grids[1].values[3], 212);                            // 1x1 corner
    // Cr of the 2x1 block at the bottom left, which is all blue.
    EXPECT_EQ(samples.grids[2].values[2], 120);

    const auto rgba = MakeFrame(picture, PixFmt::Bgra, space, true);
    const Components bytes = Read(static_cast<const DataVideoFF&>(*rgba));
    ASSERT_EQ(bytes.grids.size(), 4U);
    EXPECT_EQ(static_cast<const DataVideoFF&>(*rgba).PlaneData()[0][0], 0);  // blue byte first
    // Red of the yellow pixel: 0.75 * 255 = 191.25.
    EXPECT_EQ(static_cast<const DataVideoFF&>(*rgba).PlaneData()[0][2], 191);
    // Index 8 is the last pixel, (2,2); 0.5 * 255 = 127.5 rounds up.
    EXPECT_EQ(bytes.grids[3].values[8], 128);  // alpha 0.5
    const Picture back = Decode(static_cast<const DataVideoFF&>(*rgba), Matrix::Bt709, true);
    // Rounding to 8 bits moves a value by at most half a step. Alpha uses all of that: 128 / 255
    // is 0.5 / 255 above 0.5.
    EXPECT_NEAR(back.At(2, 2).b, 0.75, 0.5 / 255);
    EXPECT_NEAR(back.At(2, 2).a, 0.5, 0.5 / 255);

    const Picture yuv = Decode(static_cast<const DataVideoFF&>(*video), Matrix::Bt709, false);
    EXPECT_NEAR(yuv.At(2, 2).b, 0.75, 1.0 / 219);  // the corner's own chroma
    // Yuv420p stores no alpha, so the picture's 0.5 is lost and the pixel decodes as opaque.
    EXPECT_DOUBLE_EQ(yuv.At(2, 2).a, 1.0);
}

TEST(ColourReferenceTest, MeasureFindsTheWorstSample) {
    const Picture picture = Greys(5, 4);
    const ColorSpace space{Matrix::Bt601, true};
    const Components expected = Expected(picture, PixFmt::Rgb24, space.matrix, true);
    Components actual =
        Read(static_cast<const DataVideoFF&>(*MakeFrame(picture, PixFmt::Rgb24, space, true)));
    // The untouched frame must match exactly, so that the error measured below comes from the
    // changed sample alone.
    EXPECT_EQ(Measure(actual, expected).worst, 0);
    // In rows of 5, index 7 is column 2 of row 1. The mean is spread over all 5 * 4 * 3 = 60
    // samples, giving 0.05.
    actual.grids[1].values[7] += 3;
    const Error error = Measure(actual, expected);
    EXPECT_EQ(error.worst, 3);
    EXPECT_NEAR(error.mean, 3.0 / 60, 1e-12);
    EXPECT_NE(error.where.find("component 1 at (2,1)"), std::string::npos) << error.where;
    // Both have three components, but the yuv420p chroma grids are smaller than 5x4, so the grid
    // sizes have to be compared too.
    EXPECT_FALSE(Measure(actual, Expected(picture, PixFmt::Yuv420p, space.matrix, true)).sameShape);
}

}  // namespace
}  // namespace Zolvane::Proc::Testing::Reference
