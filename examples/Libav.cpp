/*
 * Turns FFmpeg's error codes into text and its failed allocations into std::bad_alloc, and carries
 * colour descriptions between the host and the libraries. ColorSpaceOf() settles the matrix and
 * range of a picture, and SetScalerColors() loads two such descriptions into a converter before it
 * is used.
 */
#include "Libav.h"

#include <new>

namespace Ferrolink::Samples::Libav {

using Zolvane::Proc::ColorSpace;

std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

Packet NewPacket() {
    Packet packet(av_packet_alloc());
    if (!packet)
        throw std::bad_alloc();
    return packet;
}

Frame NewFrame() {
    Frame frame(av_frame_alloc());
    if (!frame)
        throw std::bad_alloc();
    return frame;
}

ColorSpace ColorSpaceOf(AVColorSpace space, AVColorRange range, AVPixelFormat format,
                        int height) noexcept {
    ColorSpace colorSpace;
    switch (space) {
        case AVCOL_SPC_BT709:
            colorSpace.matrix = ColorSpace::Matrix::Bt709;
            break;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            colorSpace.matrix = ColorSpace::Matrix::Bt2020;
            break;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_FCC:
            colorSpace.matrix = ColorSpace::Matrix::Bt601;
            break;
        // Reached by an unspecified matrix and by stated ones without a case above. A height of
        // 576 gives BT.601, a height of 720 gives BT.709.
        default:
            colorSpace.matrix =
                height >= 720 ? ColorSpace::Matrix::Bt709 : ColorSpace::Matrix::Bt601;
            break;
    }
    // The descriptor is null for an unknown format, which then counts as not RGB.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const bool rgb = descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    const bool jpeg =
        Zolvane::Proc::LimitedTwin(static_cast<Zolvane::Proc::PixFmt>(format)).has_value();
    // The format outweighs the stated range: an RGB picture is full range even when its range says
    // limited.
    colorSpace.fullRange = rgb || jpeg || range == AVCOL_RANGE_JPEG;
    return colorSpace;
}

AVColorSpace ToLibav(ColorSpace::Matrix matrix) noexcept {
    // The cast holds only while the host's matrix values equal the AVColorSpace numbers; a new
    // matrix has to keep to that.
    return static_cast<AVColorSpace>(matrix);
}

void SetScalerColors(SwsContext* scaler, const ColorSpace& from, const ColorSpace& to) noexcept {
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceRange = 0;
    int targetRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    // Fails for converters between RGB formats, which have no matrix.
    if (sws_getColorspaceDetails(scaler, &inverse, &sourceRange, &table, &targetRange, &brightness,
                                 &contrast, &saturation) < 0) {
        return;
    }
    sws_setColorspaceDetails(scaler, Zolvane::Proc::ScalerCoefficients(from.matrix),
                             from.fullRange ? 1 : 0, Zolvane::Proc::ScalerCoefficients(to.matrix),
                             to.fullRange ? 1 : 0, brightness, contrast, saturation);
}

}  // namespace Ferrolink::Samples::Libav
