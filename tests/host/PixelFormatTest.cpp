/*
 * Checks pixel format names, their printed form, and the range and coefficient helpers against
 * fixed tables. Names are followed both ways, from format to text and back, first for chosen pairs
 * and then for whatever NamedPixFmts returns. Range is asked of each format under two colour
 * spaces that differ in their range flag alone. The tests share no state, so they can run in any
 * order.
 */
#include "Zolvane/Proc/PixelFormat.h"

#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace Zolvane::Proc {
namespace {

// Goes through operator<<, which is also what GoogleTest uses to print a format when an assertion
// fails.
std::string Printed(PixFmt format) {
    std::ostringstream out;
    out << format;
    return out.str();
}

TEST(PixFmtTest, NamesAreLibavutilsAndReadBack) {
    struct Case {
        PixFmt format;
        const char* name;
    };
    // The expected names are written out because they can't be derived from the enumerators: Xrgb
    // is "0rgb", and no C++ identifier may start with a digit.
    const Case cases[] = {
        {PixFmt::Yuv420p, "yuv420p"}, {PixFmt::Nv12, "nv12"},   {PixFmt::Yuvj420p, "yuvj420p"},
        {PixFmt::Rgb24, "rgb24"},     {PixFmt::Argb, "argb"},   {PixFmt::Rgba, "rgba"},
        {PixFmt::Pal8, "pal8"},       {PixFmt::Gbrap, "gbrap"}, {PixFmt::Xrgb, "0rgb"},
        {PixFmt::Xbgr, "0bgr"},       {PixFmt::Bgr0, "bgr0"},   {PixFmt::Yuvj411p, "yuvj411p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PixFmtName(c.format), c.name);
        EXPECT_EQ(PixFmtFromName(c.name), c.format);
    }
    // Extends the round trip to the whole list. If two formats shared a name, the lookup could
    // return just one of them and the other would fail here.
    for (PixFmt format : NamedPixFmts()) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_TRUE(IsKnownPixFmt(format));
        EXPECT_EQ(PixFmtFromName(PixFmtName(format)), format);
    }
}

TEST(PixFmtTest, PrintsNameAndNumber) {
    EXPECT_EQ(Printed(PixFmt::Rgba), "rgba(26)");
    EXPECT_EQ(Printed(PixFmt::Yuv420p), "yuv420p(0)");
    EXPECT_EQ(Printed(PixFmt{9999}), "unknown(9999)");
    EXPECT_EQ(Printed(PixFmt{-1}), "unknown(-1)");
}

TEST(PixFmtTest, UnknownValuesAndNamesAreNotFormats) {
    // Covers values on both sides of the valid range, up to the largest 32-bit int, since a number
    // outside the enumerators can still be held in a PixFmt.
    for (PixFmt format : {PixFmt{-1}, PixFmt{-1000}, PixFmt{9999}, PixFmt{0x7fffffff}}) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_FALSE(IsKnownPixFmt(format));
        EXPECT_EQ(PixFmtName(format), "unknown");
    }
    // The lookup is exact: upper case and a trailing space are enough to miss, and a miss gives an
    // empty optional rather than some default format.
    for (const char* name : {"", "none", "RGBA", "rgba ", "no such format"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PixFmtFromName(name), std::nullopt);
    }
}

// The J formats are full range whatever the colour space says, each with the
// limited twin of its layout; RGB, palettes and gray are full range; other
// Y'CbCr formats follow the colour space.
TEST(ColorSpaceTest, RangeOfEachFormatClass) {
    const ColorSpace limited{ColorSpace::Matrix::Bt709, false};
    const ColorSpace full{ColorSpace::Matrix::Bt709, true};
    struct Case {
        PixFmt format;
        std::optional<PixFmt> twin;
        bool fullWhenLimited;
    };
    const Case cases[] = {
        {PixFmt::Yuvj420p, PixFmt::Yuv420p, true}, {PixFmt::Yuvj422p, PixFmt::Yuv422p, true},
        {PixFmt::Yuvj444p, PixFmt::Yuv444p, true}, {PixFmt::Yuvj440p, PixFmt::Yuv440p, true},
        {PixFmt::Yuvj411p, PixFmt::Yuv411p, true}, {PixFmt::Yuv420p, std::nullopt, false},
        {PixFmt::Nv12, std::nullopt, false},       {PixFmt::Yuyv422, std::nullopt, false},
        {PixFmt::Rgb24, std::nullopt, true},       {PixFmt::Gbrap, std::nullopt, true},
        {PixFmt::Pal8, std::nullopt, true},        {PixFmt::Gray8, std::nullopt, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LimitedTwin(c.format), c.twin) << c.format;
        EXPECT_EQ(IsFullRange(c.format, limited), c.fullWhenLimited) << c.format;
        EXPECT_TRUE(IsFullRange(c.format, full)) << c.format;
    }
}

// The matrices are libavutil's AVColorSpace numbers, which libswscale's
// coefficient tables are indexed by: BT.601's table differs from BT.709's.
TEST(ColorSpaceTest, MatricesSelectTheirCoefficients) {
    EXPECT_EQ(static_cast<int>(ColorSpace::Matrix::Bt709), 1);
    EXPECT_EQ(static_cast<int>(ColorSpace::Matrix::Bt601), 6);
    EXPECT_EQ(static_cast<int>(ColorSpace::Matrix::Bt2020), 9);
    const int* bt601 = ScalerCoefficients(ColorSpace::Matrix::Bt601);
    const int* bt709 = ScalerCoefficients(ColorSpace::Matrix::Bt709);
    const int* bt2020 = ScalerCoefficients(ColorSpace::Matrix::Bt2020);
    // The first entry is 65536 times 2(1 - Kr) * 255/224, the Cr-to-R factor.
    EXPECT_NEAR(bt601[0] / 65536.0, 2 * (1 - 0.299) * 255 / 224, 1e-3);
    // The three expected factors are about 1.596, 1.793 and 1.679, so a tolerance of 0.001 absorbs
    // integer rounding yet still tells the tables apart.
    EXPECT_NEAR(bt709[0] / 65536.0, 2 * (1 - 0.2126) * 255 / 224, 1e-3);
    EXPECT_NEAR(bt2020[0] / 65536.0, 2 * (1 - 0.2627) * 255 / 224, 1e-3);
}

}  // namespace
}  // namespace Zolvane::Proc
