#include "PngSnapshot.h"

#include <cstdint>
#include <stdexcept>

#include <png.h>

#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::PixFmt;

// Reads a GPU picture back into an RGBA frame on the service's context.
class SnapshotDownload final : public Zolvane::Ogl::IOglTask {
  public:
    SnapshotDownload(boost::intrusive_ptr<Zolvane::Ogl::Frame> picture,
                     boost::intrusive_ptr<Zolvane::Proc::IDataVideo> target)
        : IOglTask(Zolvane::Ogl::OglCapability::Transfer, "PngSnapshotDownload"),
          m_picture(std::move(picture)),
          m_target(std::move(target)) {}

    void Run(Zolvane::Ogl::OglContext& /*context*/,
             const Zolvane::Ogl::ShaderStorage& shaders) override {
        m_picture->Download(m_target, shaders);
    }

  private:
    boost::intrusive_ptr<Zolvane::Ogl::Frame> m_picture;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> m_target;
};

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> AsRgba(const Zolvane::Proc::IDataVideo& frame) {
    if (const auto* gpu = dynamic_cast<const Zolvane::Ogl::DataVideoOGL*>(&frame)) {
        boost::intrusive_ptr<Zolvane::Proc::IDataVideo> target =
            DataVideoFF::Create(gpu->GetColorSpace(), PixFmt::Rgba, gpu->GetFrameInfo());
        const boost::intrusive_ptr<Zolvane::Ogl::IOglTask> task =
            new SnapshotDownload(gpu->FrameData(), target);
        Zolvane::Ogl::OglManager::GetInstance().DoBackgroundTask(task);
        task->GetFuture().Wait();
        return target;
    }
    if (dynamic_cast<const DataVideoFF*>(&frame) == nullptr) {
        throw std::invalid_argument("snapshot: the frame has no readable pixels");
    }
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> converted(
        const_cast<Zolvane::Proc::IDataVideo*>(&frame));
    const auto converter = Zolvane::Proc::CreateStandardEffectFactory()->CreateEffect(
        Zolvane::Proc::SettingsPixelFormatConverter::CLASS_ID, Zolvane::Proc::ImplNames::DEFAULT,
        nullptr);
    converter->SetSettings(Zolvane::Proc::SettingsPixelFormatConverter(PixFmt::Rgba, false));
    converter->ProcessFrame(converted);  // a new frame unless already RGBA; frame stays as it is
    return converted;
}

}  // namespace

void WritePngSnapshot(const Zolvane::Proc::IDataVideo& frame, const std::string& path) {
    const boost::intrusive_ptr<Zolvane::Proc::IDataVideo> rgbaFrame = AsRgba(frame);
    const auto& rgba = static_cast<const DataVideoFF&>(*rgbaFrame);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = rgba.GetFrameInfo().width;
    image.height = rgba.GetFrameInfo().height;
    image.format = PNG_FORMAT_RGBA;
    if (png_image_write_to_file(&image, path.c_str(), 0, rgba.PlaneData()[0], rgba.LineSizes()[0],
                                nullptr) == 0) {
        const std::string reason = image.message;
        png_image_free(&image);
        throw std::runtime_error("cannot write the snapshot " + path + ": " + reason);
    }
}

}  // namespace Ferrolink::Samples
