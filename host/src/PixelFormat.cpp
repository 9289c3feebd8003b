/*
 * Converts runs of packed pixels between formats, one pixel at a time, with Rgba as the common
 * form in between. Convert() steps through both buffers by BytesPerPixel(), decodes each source
 * pixel and encodes it for the target, so a new format needs matching cases in all three switches.
 * Formats without a case take four bytes, scrambled by a key from the format's own value. Nothing
 * is kept between calls.
 */
#include "Zolvane/Proc/PixelFormat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Zolvane::Proc::PixelLayout {
namespace {

// Rounds to nearest before clamping, so 255.5 becomes 256 and then 255, and -0.2 becomes 0.
std::uint8_t ToByte(double value) noexcept {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// The weights add up to 1, so a gray pixel keeps its level; pure red gives 76.245, stored as 76.
std::uint8_t Luma(Rgba pixel) noexcept {
    return ToByte(0.299 * pixel.r + 0.587 * pixel.g + 0.114 * pixel.b);
}

// The bytes of an unnamed format are RGBA XORed with the format's low byte.
std::uint8_t FormatKey(PixFmt format) noexcept {
    // A value of 0x1234 gives the key 0x34; a low byte of zero leaves plain RGBA.
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(format) & 0xffu);
}

}  // namespace

std::size_t BytesPerPixel(PixFmt format) noexcept {
    switch (format) {
        case PixFmt::Rgb24:
        case PixFmt::Bgr24:
        case PixFmt::Yuv444:
            return 3;
        case PixFmt::Gray8:
            return 1;
        default:
            return 4;
    }
}

void Encode(PixFmt format, Rgba pixel, std::uint8_t* out) noexcept {
    switch (format) {
        case PixFmt::Rgba:
            out[0] = pixel.r, out[1] = pixel.g, out[2] = pixel.b, out[3] = pixel.a;
            return;
        case PixFmt::Rgb24:
            out[0] = pixel.r, out[1] = pixel.g, out[2] = pixel.b;
            return;
        case PixFmt::Bgr24:
            out[0] = pixel.b, out[1] = pixel.g, out[2] = pixel.r;
            return;
        case PixFmt::Bgra:
            out[0] = pixel.b, out[1] = pixel.g, out[2] = pixel.r, out[3] = pixel.a;
            return;
        case PixFmt::Gray8:
            out[0] = Luma(pixel);
            return;
        case PixFmt::Yuv444:
            out[0] = Luma(pixel);
            // The weights of each chroma sum to zero, so grays give 128. Pure red gives 85 here
            // and 255.5 below, which ToByte() holds at 255.
            out[1] = ToByte(128.0 - 0.168736 * pixel.r - 0.331264 * pixel.g + 0.5 * pixel.b);
            out[2] = ToByte(128.0 + 0.5 * pixel.r - 0.418688 * pixel.g - 0.081312 * pixel.b);
            return;
        case PixFmt::Argb:
            out[0] = pixel.a, out[1] = pixel.r, out[2] = pixel.g, out[3] = pixel.b;
            return;
    }
    // Reached only by formats without a case above. Decode() applies the same key, and a second
    // XOR restores the bytes.
    const std::uint8_t key = FormatKey(format);
    out[0] = pixel.r ^ key, out[1] = pixel.g ^ key, out[2] = pixel.b ^ key, out[3] = pixel.a ^ key;
}

Rgba Decode(PixFmt format, const std::uint8_t* in) noexcept {
    switch (format) {
        case PixFmt::Rgba:
            return {in[0], in[1], in[2], in[3]};
        case PixFmt::Rgb24:
            return {in[0], in[1], in[2], 255};
        case PixFmt::Bgr24:
            return {in[2], in[1], in[0], 255};
        case PixFmt::Bgra:
            return {in[2], in[1], in[0], in[3]};
        case PixFmt::Gray8:
            return {in[0], in[0], in[0], 255};
        case PixFmt::Yuv444: {
            // Full-range luma, with no offset taken off. Rounding makes the round trip inexact:
            // red stored as 76, 85, 255 comes back as 254, 0, 0.
            const double y = in[0], cb = in[1] - 128.0, cr = in[2] - 128.0;
            return {ToByte(y + 1.402 * cr), ToByte(y - 0.344136 * cb - 0.714136 * cr),
                    ToByte(y + 1.772 * cb), 255};
        }
        case PixFmt::Argb:
            return {in[1], in[2], in[3], in[0]};
    }
    const std::uint8_t key = FormatKey(format);
    return {static_cast<std::uint8_t>(in[0] ^ key), static_cast<std::uint8_t>(in[1] ^ key),
            static_cast<std::uint8_t>(in[2] ^ key), static_cast<std::uint8_t>(in[3] ^ key)};
}

void Convert(PixFmt from, const std::uint8_t* source, PixFmt to, std::uint8_t* target,
             std::size_t pixelCount) noexcept {
    // An empty run returns before either pointer is used, so both may be null then.
    if (pixelCount == 0)
        return;
    const std::size_t fromSize = BytesPerPixel(from);
    // Besides being faster, the plain copy is exact, where going through Rgba could shift Yuv444
    // levels. memcpy() needs buffers that do not overlap.
    if (from == to) {
        std::memcpy(target, source, pixelCount * fromSize);
        return;
    }
    const std::size_t toSize = BytesPerPixel(to);
    for (std::size_t i = 0; i < pixelCount; ++i) {
        Encode(to, Decode(from, source + i * fromSize), target + i * toSize);
    }
}

}  // namespace Zolvane::Proc::PixelLayout
