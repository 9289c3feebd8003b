#include "FrameScaler.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace Zolvane::Proc {
namespace {

std::string Named(PixFmt format) {
    return std::string(PixFmtName(format)) + "(" +
           std::to_string(static_cast<std::int32_t>(format)) + ")";
}

bool IsYuv(const AVPixFmtDescriptor& descriptor) noexcept {
    return (descriptor.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 &&
           descriptor.nb_components >= 3;
}

// The limited-range twin of a "J" format (the same layout), or nullopt.
std::optional<PixFmt> LimitedTwin(PixFmt format) noexcept {
    switch (format) {
        case PixFmt::Yuvj420p:
            return PixFmt::Yuv420p;
        case PixFmt::Yuvj422p:
            return PixFmt::Yuv422p;
        case PixFmt::Yuvj444p:
            return PixFmt::Yuv444p;
        case PixFmt::Yuvj440p:
            return PixFmt::Yuv440p;
        case PixFmt::Yuvj411p:
            return PixFmt::Yuv411p;
        default:
            return std::nullopt;
    }
}

bool IsFullRange(PixFmt format, const ColorSpace& colorSpace) noexcept {
    if (LimitedTwin(format))
        return true;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return !IsYuv(*descriptor) || colorSpace.fullRange;
}

// libswscale takes a J format as its twin with the range given explicitly
// (and warns about the J format itself).
AVPixelFormat ScalerFormat(PixFmt format) noexcept {
    return static_cast<AVPixelFormat>(LimitedTwin(format).value_or(format));
}

const int* Coefficients(ColorSpace::Matrix matrix) noexcept {
    switch (matrix) {
        case ColorSpace::Matrix::Bt601:
            return sws_getCoefficients(SWS_CS_ITU601);
        case ColorSpace::Matrix::Bt709:
            return sws_getCoefficients(SWS_CS_ITU709);
        case ColorSpace::Matrix::Bt2020:
            return sws_getCoefficients(SWS_CS_BT2020);
    }
    return sws_getCoefficients(SWS_CS_DEFAULT);
}

}  // namespace

FrameScaler::~FrameScaler() {
    sws_freeContext(m_context);
}

bool FrameScaler::CanWrite(PixFmt format) noexcept {
    return IsKnownPixFmt(format) && sws_isSupportedOutput(static_cast<AVPixelFormat>(format)) > 0;
}

void FrameScaler::CheckPair(PixFmt from, PixFmt to) {
    for (PixFmt format : {from, to}) {
        if (!IsKnownPixFmt(format)) {
            throw std::invalid_argument("pixel format conversion: unknown pixel format " +
                                        std::to_string(static_cast<std::int32_t>(format)));
        }
    }
    if (from == to)
        return;
    if (sws_isSupportedInput(static_cast<AVPixelFormat>(from)) <= 0) {
        throw std::invalid_argument("pixel format conversion: cannot read " + Named(from));
    }
    if (!CanWrite(to)) {
        throw std::invalid_argument("pixel format conversion: cannot write " + Named(to));
    }
}

void FrameScaler::Convert(const DataVideoFF& source, DataVideoFF& target) {
    const FrameInfo& info = source.GetFrameInfo();
    if (!(target.GetFrameInfo() == info)) {
        throw std::invalid_argument("pixel format conversion: source " +
                                    std::to_string(info.width) + "x" + std::to_string(info.height) +
                                    ", target " + std::to_string(target.GetFrameInfo().width) +
                                    "x" + std::to_string(target.GetFrameInfo().height));
    }
    const PixFmt from = source.GetPixFmt();
    const PixFmt to = target.GetPixFmt();
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    if (from == to) {
        // av_image_copy's arrays are not declared const; it only reads them.
        int targetLines[DataVideoFF::kMaxPlanes];
        std::copy_n(target.LineSizes(), DataVideoFF::kMaxPlanes, targetLines);
        av_image_copy(const_cast<std::uint8_t**>(target.PlaneData()), targetLines,
                      const_cast<const std::uint8_t**>(source.PlaneData()), source.LineSizes(),
                      static_cast<AVPixelFormat>(from), width, height);
        return;
    }

    const Key key{from, to, info, source.GetColorSpace(), target.GetColorSpace()};
    if (!m_key || !(*m_key == key)) {
        CheckPair(from, to);
        sws_freeContext(m_context);
        m_key.reset();
        m_context = sws_getContext(width, height, ScalerFormat(from), width, height,
                                   ScalerFormat(to), SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (m_context == nullptr) {
            throw std::invalid_argument("pixel format conversion: no scaler from " + Named(from) +
                                        " to " + Named(to));
        }
        const AVPixFmtDescriptor* fromDescriptor =
            av_pix_fmt_desc_get(static_cast<AVPixelFormat>(from));
        const ColorSpace& matrixSpace =
            IsYuv(*fromDescriptor) ? source.GetColorSpace() : target.GetColorSpace();
        const int* coefficients = Coefficients(matrixSpace.matrix);
        // Brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(
            m_context, coefficients, IsFullRange(from, source.GetColorSpace()) ? 1 : 0,
            coefficients, IsFullRange(to, target.GetColorSpace()) ? 1 : 0, 0, 1 << 16, 1 << 16);
        m_key = key;
    }
    sws_scale(m_context, source.PlaneData(), source.LineSizes(), 0, height, target.PlaneData(),
              target.LineSizes());
}

}  // namespace Zolvane::Proc
