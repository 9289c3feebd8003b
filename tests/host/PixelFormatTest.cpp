#include "Zolvane/Proc/PixelFormat.h"

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace Zolvane::Proc {
namespace {

// The pixel {10, 20, 30, 40} in each layout.
struct LayoutCase {
    const char* name;
    PixFmt format;
    std::vector<std::uint8_t> bytes;
    Rgba decoded;  // what the bytes read back as
};

const LayoutCase kLayouts[] = {
    {"Rgba", PixFmt::Rgba, {10, 20, 30, 40}, {10, 20, 30, 40}},
    {"Rgb24", PixFmt::Rgb24, {10, 20, 30}, {10, 20, 30, 255}},
    {"Bgr24", PixFmt::Bgr24, {30, 20, 10}, {10, 20, 30, 255}},
    {"Bgra", PixFmt::Bgra, {30, 20, 10, 40}, {10, 20, 30, 40}},
    {"Argb", PixFmt::Argb, {40, 10, 20, 30}, {10, 20, 30, 40}},
    {"Gray8", PixFmt::Gray8, {18}, {18, 18, 18, 255}},
    {"unnamed 25", PixFmt{25}, {10 ^ 25, 20 ^ 25, 30 ^ 25, 40 ^ 25}, {10, 20, 30, 40}},
    {"unnamed 300 uses its low byte",
     PixFmt{300},
     {10 ^ 44, 20 ^ 44, 30 ^ 44, 40 ^ 44},
     {10, 20, 30, 40}},
};

TEST(PixelLayoutTest, EncodesAndDecodesEachLayout) {
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(PixelLayout::BytesPerPixel(c.format), c.bytes.size());
        std::vector<std::uint8_t> bytes(c.bytes.size());
        PixelLayout::Encode(c.format, {10, 20, 30, 40}, bytes.data());
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(PixelLayout::Decode(c.format, c.bytes.data()), c.decoded);
    }
}

TEST(PixelLayoutTest, Yuv444IsFullRangeBt601) {
    struct Case {
        const char* name;
        Rgba pixel;
        std::vector<std::uint8_t> yuv;
    };
    const Case cases[] = {
        {"white", {255, 255, 255, 255}, {255, 128, 128}},
        {"black", {0, 0, 0, 255}, {0, 128, 128}},
        {"red", {255, 0, 0, 255}, {76, 85, 255}},
        {"blue", {0, 0, 255, 255}, {29, 255, 107}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> yuv(3);
        PixelLayout::Encode(PixFmt::Yuv444, c.pixel, yuv.data());
        EXPECT_EQ(yuv, c.yuv);
        const Rgba back = PixelLayout::Decode(PixFmt::Yuv444, yuv.data());
        EXPECT_LE(std::abs(back.r - c.pixel.r), 2);
        EXPECT_LE(std::abs(back.g - c.pixel.g), 2);
        EXPECT_LE(std::abs(back.b - c.pixel.b), 2);
    }
}

TEST(PixelLayoutTest, ConvertTranslatesEveryPixel) {
    const std::vector<std::uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<std::uint8_t> bgr(9);
    PixelLayout::Convert(PixFmt::Rgba, rgba.data(), PixFmt::Bgr24, bgr.data(), 3);
    EXPECT_EQ(bgr, (std::vector<std::uint8_t>{3, 2, 1, 7, 6, 5, 11, 10, 9}));

    std::vector<std::uint8_t> copy(12);
    PixelLayout::Convert(PixFmt{40}, rgba.data(), PixFmt{40}, copy.data(), 3);
    EXPECT_EQ(copy, rgba);

    std::vector<std::uint8_t> back(12);
    std::vector<std::uint8_t> unnamed(12);
    PixelLayout::Convert(PixFmt::Rgba, rgba.data(), PixFmt{40}, unnamed.data(), 3);
    PixelLayout::Convert(PixFmt{40}, unnamed.data(), PixFmt::Argb, back.data(), 3);
    EXPECT_EQ(back, (std::vector<std::uint8_t>{4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11}));

    PixelLayout::Convert(PixFmt::Rgba, nullptr, PixFmt::Bgra, nullptr, 0);  // nothing to touch
}

}  // namespace
}  // namespace Zolvane::Proc
