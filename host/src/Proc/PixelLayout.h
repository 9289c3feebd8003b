// Where the components of a packed RGB pixel sit in memory, read from
// libavutil's pixel-format descriptors (each component's offset and step)
// rather than written again per format. Every user of a packed RGB order (the
// kernels, the library adapters) asks here. Pure functions of the format;
// any thread may call them.
#pragma once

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

}  // namespace Zolvane::Proc
