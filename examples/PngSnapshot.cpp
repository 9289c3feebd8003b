/*
 * Brings the frame into system memory, converts it to tightly packed RGBA at its own size and lets
 * libpng's simplified interface write the file. The converter gets its colours before the one
 * sws_scale() call, since that call already uses them.
 */
#include "PngSnapshot.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <png.h>

#include "FrameAccess.h"
#include "Libav.h"

namespace Ferrolink::Samples {

void WritePngSnapshot(const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame,
                      const std::string& path) {
    const boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF> system = ToSystemMemory(frame);
    const Zolvane::Proc::FrameInfo& info = system->GetFrameInfo();
    const int width = static_cast<int>(info.width);
    const int height = static_cast<int>(info.height);
    // The cast relies on the host's pixel formats having the same numbers as AVPixelFormat.
    const auto format = static_cast<AVPixelFormat>(system->GetPixFmt());

    const Libav::Scaler scaler(sws_getContext(width, height, format, width, height, AV_PIX_FMT_RGBA,
                                              SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) {
        throw std::invalid_argument(std::string("snapshot: cannot convert ") +
                                    av_get_pix_fmt_name(format) + " frames to rgba");
    }
    // The target is full range, so limited-range black at luma 16 becomes 0 and white at 235
    // becomes 255.
    Libav::SetScalerColors(scaler.get(), system->GetColorSpace(),
                           {Zolvane::Proc::ColorSpace::Matrix::Bt709, true});
    // Rows follow each other without padding: at a width of 1920 each takes 7680 bytes.
    std::vector<std::uint8_t> rgba(info.PixelCount() * 4);
    std::uint8_t* const target[4] = {rgba.data(), nullptr, nullptr, nullptr};
    const int targetLines[4] = {width * 4, 0, 0, 0};
    sws_scale(scaler.get(), system->PlaneData(), system->LineSizes(), 0, height, target,
              targetLines);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = info.width;
    image.height = info.height;
    image.format = PNG_FORMAT_RGBA;
    // The first 0 asks for no reduction to 8 bits, as the data has 8 already; the second is the
    // row stride, where 0 means packed rows.
    if (png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) == 0) {
        const std::string reason = image.message;
        png_image_free(&image);
        throw std::runtime_error("cannot write the snapshot " + path + ": " + reason);
    }
}

}  // namespace Ferrolink::Samples
