// The packed RGB layouts read from libavutil's descriptors, checked against
// the bytes libavutil's own line writer puts down for every format it names.
#include "Proc/PixelLayout.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

namespace Zolvane::Proc {
namespace {

constexpr PixFmt Av(AVPixelFormat format) {
    return static_cast<PixFmt>(format);
}

// Published byte orders (libavutil's pixfmt.h names each format by its bytes
// in memory for 8-bit components; "le" 16-bit ones by their words).
TEST(PixelLayoutTest, NamedFormatsHaveTheirNamesByteOrder) {
    struct Case {
        PixFmt format;
        PackedRgbLayout layout;
    } cases[] = {
        {PixFmt::Rgb24, {3, 1, 0, 1, 2, -1, -1}},
        {PixFmt::Bgr24, {3, 1, 2, 1, 0, -1, -1}},
        {PixFmt::Rgba, {4, 1, 0, 1, 2, 3, -1}},
        {PixFmt::Bgra, {4, 1, 2, 1, 0, 3, -1}},
        {PixFmt::Argb, {4, 1, 1, 2, 3, 0, -1}},
        {PixFmt::Abgr, {4, 1, 3, 2, 1, 0, -1}},
        {PixFmt::Rgb0, {4, 1, 0, 1, 2, -1, 3}},
        {PixFmt::Bgr0, {4, 1, 2, 1, 0, -1, 3}},
        {PixFmt::Xrgb, {4, 1, 1, 2, 3, -1, 0}},
        {PixFmt::Xbgr, {4, 1, 3, 2, 1, -1, 0}},
        {Av(AV_PIX_FMT_RGB48LE), {6, 2, 0, 2, 4, -1, -1}},
        {Av(AV_PIX_FMT_BGRA64LE), {8, 2, 4, 2, 0, 6, -1}},
    };
    for (const Case& c : cases) {
        const auto layout = PackedRgbLayoutOf(c.format);
        ASSERT_TRUE(layout) << PixFmtName(c.format);
        EXPECT_EQ(*layout, c.layout) << PixFmtName(c.format);
    }
    for (const PixFmt refused :
         {PixFmt::Gbrp, PixFmt::Pal8, PixFmt::Yuv420p, PixFmt::Gray8, Av(AV_PIX_FMT_RGB565LE),
          Av(AV_PIX_FMT_RGB48BE), Av(AV_PIX_FMT_X2RGB10LE), Av(AV_PIX_FMT_RGB8)}) {
        EXPECT_FALSE(PackedRgbLayoutOf(refused)) << PixFmtName(refused);
    }
}

// Over every format libavutil describes: where a layout is given, writing a
// pixel of distinct components with av_write_image_line2 into zeroed bytes
// puts each at its offset and leaves the padding sample alone; packed 8- and 16-bit little-endian
// RGB formats all have one.
TEST(PixelLayoutTest, EveryPackedRgbFormatMatchesLibavutilsWriter) {
    int found = 0;
    for (const AVPixFmtDescriptor* d = av_pix_fmt_desc_next(nullptr); d != nullptr;
         d = av_pix_fmt_desc_next(d)) {
        const auto format = static_cast<PixFmt>(av_pix_fmt_desc_get_id(d));
        SCOPED_TRACE(d->name);
        const auto layout = PackedRgbLayoutOf(format);
        const bool packedRgb =
            (d->flags & AV_PIX_FMT_FLAG_RGB) != 0 &&
            (d->flags & (AV_PIX_FMT_FLAG_PLANAR | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE |
                         AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT |
                         AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER)) == 0 &&
            (d->comp[0].depth == 8 || d->comp[0].depth == 16) && d->comp[0].shift == 0 &&
            d->comp[0].step * 8 >= 3 * d->comp[0].depth;
        EXPECT_EQ(layout.has_value(), packedRgb);
        if (!layout)
            continue;
        ++found;
        std::vector<std::uint8_t> pixel(static_cast<std::size_t>(layout->pixelBytes), 0);
        std::uint8_t* planes[4] = {pixel.data()};
        const int lines[4] = {layout->pixelBytes};
        for (int c = 0; c < d->nb_components; ++c) {
            const std::uint16_t value =
                static_cast<std::uint16_t>((0x1101 * (c + 1)) & ((1 << d->comp[c].depth) - 1));
            av_write_image_line2(&value, planes, lines, d, 0, 0, c, 1, 2);
        }
        const auto sampleAt = [&](int offset) {
            int value = pixel[static_cast<std::size_t>(offset)];
            if (layout->sampleBytes == 2)
                value |= pixel[static_cast<std::size_t>(offset) + 1] << 8;
            return value;
        };
        const int mask = layout->sampleBytes == 2 ? 0xFFFF : 0xFF;
        EXPECT_EQ(sampleAt(layout->r), 0x1101 & mask);
        EXPECT_EQ(sampleAt(layout->g), 0x2202 & mask);
        EXPECT_EQ(sampleAt(layout->b), 0x3303 & mask);
        if (layout->alpha >= 0) {
            EXPECT_EQ(sampleAt(layout->alpha), 0x4404 & mask);
        }
        if (layout->padding >= 0) {
            EXPECT_EQ(sampleAt(layout->padding), 0);
        }
        const int components = d->nb_components;
        EXPECT_EQ(layout->alpha >= 0, components == 4);
        EXPECT_EQ(layout->padding >= 0, layout->pixelBytes / layout->sampleBytes > components);
    }
    EXPECT_GE(found, 14);  // the ten 8-bit orders and at least rgb48, bgr48, rgba64, bgra64
}

}  // namespace
}  // namespace Zolvane::Proc
