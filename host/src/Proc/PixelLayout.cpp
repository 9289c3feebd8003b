/*
 * Reduces libavutil's component descriptors to byte offsets within one packed RGB pixel, giving
 * nullopt as soon as a property does not fit that simple form. KernelRgbOrderOf() takes the
 * resulting layout and searches the kernel table for the same pixel size and R, G and B offsets.
 */
#include "Proc/PixelLayout.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Zolvane::Proc {

std::optional<PackedRgbLayout> PackedRgbLayoutOf(PixFmt format) noexcept {
    if (!IsKnownPixFmt(format))
        return std::nullopt;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    constexpr auto kRefused = AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PLANAR |
                              AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                              AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
    if (descriptor == nullptr || (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0 ||
        (descriptor->flags & kRefused) != 0 || descriptor->nb_components < 3) {
        return std::nullopt;
    }
    // The first component sets the depth that the loop below demands of the others; rgb565 stops
    // here with a depth of 5.
    const int depth = descriptor->comp[0].depth;
    if (depth != 8 && depth != 16)
        return std::nullopt;
    PackedRgbLayout layout;
    layout.sampleBytes = depth / 8;
    layout.pixelBytes = descriptor->comp[0].step;
    int used = 0;  // a bit per sample of the pixel that holds a component
    for (int c = 0; c < descriptor->nb_components; ++c) {
        const AVComponentDescriptor& component = descriptor->comp[c];
        if (component.plane != 0 || component.depth != depth || component.shift != 0 ||
            component.step != layout.pixelBytes || component.offset % layout.sampleBytes != 0 ||
            component.offset + layout.sampleBytes > layout.pixelBytes) {
            return std::nullopt;
        }
        // For rgb0 the offsets 0, 1 and 2 give used = 0b0111, so the scan below finds sample 3
        // free and sets padding to 3. For rgba it is 0b1111 and padding stays -1.
        used |= 1 << (component.offset / layout.sampleBytes);
    }
    layout.r = descriptor->comp[0].offset;
    layout.g = descriptor->comp[1].offset;
    layout.b = descriptor->comp[2].offset;
    if ((descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0)
        layout.alpha = descriptor->comp[3].offset;
    const int samples = layout.pixelBytes / layout.sampleBytes;
    if (samples * layout.sampleBytes != layout.pixelBytes)
        return std::nullopt;
    for (int s = 0; s < samples; ++s) {
        if ((used & (1 << s)) == 0) {
            if (layout.padding >= 0)
                return std::nullopt;  // more than one unused sample: not a layout of ours
            layout.padding = s * layout.sampleBytes;
        }
    }
    return layout;
}

std::optional<int> KernelRgbOrderOf(PixFmt format) noexcept {
    const std::optional<PackedRgbLayout> layout = PackedRgbLayoutOf(format);
    if (!layout || layout->sampleBytes != 1)
        return std::nullopt;
    for (int order = 0; order < kKernelRgbOrderCount; ++order) {
        const RgbOrder& o = kKernelRgbOrders[order];
        // Alpha and padding are not compared, so rgba and rgb0 both give index 2; a caller that
        // cares about the fourth byte has to read the layout itself.
        if (o.bytes == layout->pixelBytes && o.r == layout->r && o.g == layout->g &&
            o.b == layout->b) {
            return order;
        }
    }
    return std::nullopt;
}

}  // namespace Zolvane::Proc
