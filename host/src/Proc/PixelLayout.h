// Where the components of a packed RGB pixel sit in memory, read from
// libavutil's pixel-format descriptors (each component's offset and step)
// rather than written again per format. Every user of a packed RGB order (the
// kernels, the library adapters) asks here. Pure functions of the format;
// any thread may call them.
#pragma once

#include <iterator>
#include <optional>

#include "Zolvane/Proc/PixelFormat.h"

namespace Zolvane::Proc {

// A packed RGB layout: one plane, every component a whole little-endian
// sample of one or two bytes. Offsets are in bytes from the pixel's start.
struct PackedRgbLayout {
    int pixelBytes = 0;   // the step from one pixel to the next
    int sampleBytes = 0;  // 1 (8-bit components) or 2 (16-bit)
    int r = 0, g = 0, b = 0;
    int alpha = -1;    // -1: the format has no alpha
    int padding = -1;  // the sample that holds no component (rgb0's fourth byte), or -1
    friend bool operator==(const PackedRgbLayout&, const PackedRgbLayout&) = default;
};

// The layout of a packed RGB format; nullopt for any other format (planar,
// palette, big-endian, or components that are not whole bytes, as rgb565).
std::optional<PackedRgbLayout> PackedRgbLayoutOf(PixFmt format) noexcept;

// The 8-bit packed RGB orders the colour kernels are built for: bytes per
// pixel and the bytes of R, G and B (a fourth byte is alpha or padding).
struct RgbOrder {
    int bytes, r, g, b;
};
inline constexpr RgbOrder kKernelRgbOrders[] = {{3, 0, 1, 2}, {3, 2, 1, 0}, {4, 0, 1, 2},
                                                {4, 2, 1, 0}, {4, 1, 2, 3}, {4, 3, 2, 1}};
inline constexpr int kKernelRgbOrderCount = static_cast<int>(std::size(kKernelRgbOrders));
// The index of the format's order in kKernelRgbOrders, from its layout;
// nullopt for a format of another layout.
std::optional<int> KernelRgbOrderOf(PixFmt format) noexcept;

}  // namespace Zolvane::Proc
