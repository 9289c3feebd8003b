#include "PngSnapshot.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include <png.h>

#include "Zolvane/Ogl/Ogl.h"

namespace Ferrolink::Samples {

void WritePngSnapshot(const Zolvane::Proc::IDataVideo& frame, const std::string& path) {
    std::span<const std::uint8_t> pixels;
    Zolvane::Proc::FrameInfo info;
    if (const auto* system = dynamic_cast<const Zolvane::Proc::DataVideoFF*>(&frame)) {
        pixels = system->Pixels();
        info = system->GetFrameInfo();
    } else if (const auto* gpu = dynamic_cast<const Zolvane::Ogl::DataVideoOGL*>(&frame)) {
        pixels = gpu->FrameData()->Texels();
        info = gpu->GetFrameInfo();
    } else {
        throw std::invalid_argument("snapshot: the frame has no readable pixels");
    }

    const Zolvane::Proc::PixFmt format = frame.GetPixFmt();
    const std::size_t bytesPerPixel = Zolvane::Proc::PixelLayout::BytesPerPixel(format);
    std::vector<std::uint8_t> rgba(info.PixelCount() * 4);
    for (std::size_t i = 0; i < info.PixelCount(); ++i) {
        const Zolvane::Proc::Rgba pixel =
            Zolvane::Proc::PixelLayout::Decode(format, pixels.data() + i * bytesPerPixel);
        rgba[4 * i] = pixel.r;
        rgba[4 * i + 1] = pixel.g;
        rgba[4 * i + 2] = pixel.b;
        rgba[4 * i + 3] = pixel.a;
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = info.width;
    image.height = info.height;
    image.format = PNG_FORMAT_RGBA;
    if (png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) == 0) {
        const std::string reason = image.message;
        png_image_free(&image);
        throw std::runtime_error("cannot write the snapshot " + path + ": " + reason);
    }
}

}  // namespace Ferrolink::Samples
