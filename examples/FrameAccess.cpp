/*
 * Returns system-memory frames as they are and copies a GPU picture into a new system-memory frame
 * through a task queued at the GPU service. The calling thread creates the target and sets its
 * time stamp and duration, then queues the task and blocks on its future, so the pixels are in
 * place when the frame is returned.
 */
#include "FrameAccess.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Zolvane/Ogl/Ogl.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::PixFmt;

// Fills a system-memory frame with a GPU picture; runs on the context thread.
class PictureDownload final : public Zolvane::Ogl::IOglTask {
  public:
    // Counted references to both frames keep the picture and the target alive for as long as the
    // task exists.
    PictureDownload(boost::intrusive_ptr<Zolvane::Ogl::Frame> picture,
                    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> target)
        : IOglTask(Zolvane::Ogl::OglCapability::Transfer, "ferrolink-demo download"),
          m_picture(std::move(picture)),
          m_target(std::move(target)) {}

    void Run(Zolvane::Ogl::OglContext& /*context*/,
             const Zolvane::Ogl::ShaderStorage& shaders) override {
        m_picture->Download(m_target, shaders);
    }

  private:
    ~PictureDownload() override = default;

    const boost::intrusive_ptr<Zolvane::Ogl::Frame> m_picture;
    const boost::intrusive_ptr<Zolvane::Proc::IDataVideo> m_target;
};

// The copy may differ in format from the picture, so a reader has to ask the returned frame for
// its format.
PixFmt DownloadFormat(PixFmt own) {
    const std::vector<PixFmt>& supported = Zolvane::Ogl::GetSupportedPixFmt();
    if (std::find(supported.begin(), supported.end(), own) != supported.end())
        return own;
    return PixFmt::Rgba;
}

}  // namespace

boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF> ToSystemMemory(
    const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame) {
    // The reference count lives in the object, so a new owning pointer can be made from the raw
    // one.
    if (const auto* system = dynamic_cast<const Zolvane::Proc::DataVideoFF*>(frame.get()))
        return system;
    const auto* gpu = dynamic_cast<const Zolvane::Ogl::DataVideoOGL*>(frame.get());
    if (gpu == nullptr) {
        throw std::invalid_argument("a frame of memory kind " +
                                    std::to_string(frame->GetFrameAllocType().Value()) +
                                    " has no pixels to read");
    }
    const boost::intrusive_ptr<Zolvane::Ogl::Frame>& picture = gpu->FrameData();
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> target = Zolvane::Proc::DataVideoFF::Create(
        gpu->GetColorSpace(), DownloadFormat(picture->GetPixFmt()), picture->Info());
    target->SetTimeStamp(gpu->GetTimeStamp());
    target->SetDuration(gpu->GetDuration());
    const boost::intrusive_ptr<Zolvane::Ogl::IOglTask> task(new PictureDownload(picture, target));
    Zolvane::Ogl::OglManager::GetInstance().DoBackgroundTask(task);
    // Without this wait the caller could read planes that the task is still filling.
    task->GetFuture().Wait();
    return static_cast<const Zolvane::Proc::DataVideoFF*>(target.get());
}

}  // namespace Ferrolink::Samples
