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

AVColorSpace ToLibav(ColorSpace::Matrix matrix) noexcept {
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
