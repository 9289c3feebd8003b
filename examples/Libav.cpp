#include "Libav.h"

#include <new>

namespace Ferrolink::Samples::Libav {
namespace {

using Zolvane::Proc::ColorSpace;

int ScalerMatrix(ColorSpace::Matrix matrix) noexcept {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return SWS_CS_ITU601;
        case ColorSpace::Matrix::Bt709:
            return SWS_CS_ITU709;
        case ColorSpace::Matrix::Bt2020:
            return SWS_CS_BT2020;
    }
    return SWS_CS_DEFAULT;
}

}  // namespace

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
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return AVCOL_SPC_SMPTE170M;
        case ColorSpace::Matrix::Bt709:
            return AVCOL_SPC_BT709;
        case ColorSpace::Matrix::Bt2020:
            return AVCOL_SPC_BT2020_NCL;
    }
    return AVCOL_SPC_UNSPECIFIED;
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
    sws_setColorspaceDetails(scaler, sws_getCoefficients(ScalerMatrix(from.matrix)),
                             from.fullRange ? 1 : 0, sws_getCoefficients(ScalerMatrix(to.matrix)),
                             to.fullRange ? 1 : 0, brightness, contrast, saturation);
}

}  // namespace Ferrolink::Samples::Libav
