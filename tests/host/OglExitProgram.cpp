// A process that exits from main while GPU frames are in flight: plain
// threads upload, download through tasks and release pictures, and bridges
// deliver GPU frames (uploading) and read GPU frames back into system
// memory, when main calls std::exit. The GPU service stops and joins its
// contexts at exit; whatever the threads do afterwards fails cleanly (an
// upload raises, a task completes with the error, a release returns) and
// touches nothing freed. The process must end with status 0 and no report
// from a sanitizer; CTest runs it many times (gpu_exit_with_frames_in_flight).
//
// The threads are detached on purpose: being in flight at exit is the case.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <thread>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Effects.h"
#include "support/ScriptedSource.h"

namespace {

using Zolvane::Ogl::Frame;
using Zolvane::Ogl::OglManager;
using Zolvane::Proc::ColorSpace;
using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::IDataVideo;
using Zolvane::Proc::PixFmt;

constexpr int kPlainThreads = 3;
constexpr int kWarmRounds = 4;  // rounds each thread makes before main exits

class DownloadTask final : public Zolvane::Ogl::IOglTask {
  public:
    DownloadTask(boost::intrusive_ptr<Frame> picture, boost::intrusive_ptr<IDataVideo> target)
        : IOglTask(Zolvane::Ogl::OglCapability::Transfer, "ExitDownload"),
          m_picture(std::move(picture)),
          m_target(std::move(target)) {}
    void Run(Zolvane::Ogl::OglContext&, const Zolvane::Ogl::ShaderStorage& shaders) override {
        m_picture->Download(m_target, shaders);
    }

  private:
    boost::intrusive_ptr<Frame> m_picture;
    boost::intrusive_ptr<IDataVideo> m_target;
};

void PlainRounds(std::latch& warm) {
    int rounds = 0;
    for (;;) {
        try {
            const auto source = DataVideoFF::Create(ColorSpace{}, PixFmt::Rgba, {64, 32});
            auto picture = Frame::Upload(static_cast<const DataVideoFF&>(*source));
            const auto target = DataVideoFF::Create(ColorSpace{}, PixFmt::Yuv420p, {64, 32});
            boost::intrusive_ptr<DownloadTask> task(new DownloadTask(picture, target));
            OglManager::GetInstance().DoBackgroundTask(task);
            picture.reset();  // the task holds it: released on a context, or after the end
            (void)Zolvane::Ogl::GetSupportedPixFmt().size();
            task->GetFuture().Wait();
        } catch (const std::exception&) {
            // The service ended: every later round fails the same way.
        }
        if (++rounds == kWarmRounds)
            warm.count_down();
    }
}

void Bridge(FrameAllocType sourceKind, std::latch& warm) {
    using namespace Zolvane::Proc;
    boost::intrusive_ptr<Testing::ScriptedSource> source(
        new Testing::ScriptedSource(Testing::FrameRun(200000, sourceKind)));
    SettingsFerrolinkVideo settings;
    if (sourceKind == FrameAllocType::OGL)
        settings.AllowFF(SettingsPixelFormatConverter(PixFmt::Yuv420p, true));
    else
        settings.AllowOGL();
    const auto bridge = CreateFerrolinkVideo(source, CreateStandardEffectFactory());
    bridge->Initialize(settings);
    int rounds = 0;
    for (;;) {
        try {
            (void)bridge->GetFrame();
        } catch (const std::exception&) {
            // A frame failed: the service ended.
        }
        if (++rounds == kWarmRounds)
            warm.count_down();
    }
}

}  // namespace

int main() {
    OglManager::GetInstance();
    std::latch warm(kPlainThreads + 2);
    for (int i = 0; i < kPlainThreads; ++i)
        std::thread([&warm] { PlainRounds(warm); }).detach();
    std::thread([&warm] { Bridge(FrameAllocType::OGL, warm); }).detach();
    std::thread([&warm] { Bridge(FrameAllocType::FF, warm); }).detach();
    warm.wait();
    std::exit(0);
}
