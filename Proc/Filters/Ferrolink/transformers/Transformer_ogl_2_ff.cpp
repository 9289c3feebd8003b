// Transformer_ogl_2_ff: GPU frames into system memory in three stages. On the
// calling thread: choose the download format, create the empty target frame
// and hand a DownloadTask to the GPU frame service. On the service's context:
// the download. On the transformer's single worker (Preprocess): once the
// download is done, the pixel-format converter effect. Transform() returns
// after the first stage, so several frames can be in flight.
#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/diagnostics/StatisticsNode.h"
#include "Proc/diagnostics/Throw.h"

namespace Zolvane::Proc {
namespace {

const std::string kStatisticsName =
    "Zolvane::Proc::`anonymous-namespace'::Transformer_ogl_2_ff::GetStatistics";

// Requested format -> the format a download writes for it; consulted before
// the service's own list, even for formats the service could write directly.
// Full-range "J" formats come down as their limited-range twins, semi-planar
// as planar, padded and planar RGB as packed RGB, palette and alpha as RGBA.
const std::map<PixFmt, PixFmt> kDownloadFormats{
    {PixFmt::Pal8, PixFmt::Rgba},        {PixFmt::Yuvj420p, PixFmt::Yuv420p},
    {PixFmt::Yuvj422p, PixFmt::Yuv422p}, {PixFmt::Yuvj444p, PixFmt::Yuv444p},
    {PixFmt::Nv12, PixFmt::Yuv420p},     {PixFmt::Nv21, PixFmt::Yuv420p},
    {PixFmt::Yuvj440p, PixFmt::Yuv440p}, {PixFmt::Gbrp, PixFmt::Rgb24},
    {PixFmt::Gbrap, PixFmt::Rgba},       {PixFmt::Xrgb, PixFmt::Rgb24},
    {PixFmt::Rgb0, PixFmt::Rgb24},       {PixFmt::Xbgr, PixFmt::Rgb24},
    {PixFmt::Bgr0, PixFmt::Rgb24},       {PixFmt::Yuvj411p, PixFmt::Yuv411p},
};

// The service lists this format but a download must not be asked for it.
constexpr PixFmt kNeverDownloaded = PixFmt::Argb;

PixFmt ChooseDownloadFormat(PixFmt requested, PixFmt own) {
    if (const auto entry = kDownloadFormats.find(requested); entry != kDownloadFormats.end()) {
        return entry->second;
    }
    // The service's list without 25, searched where it stands instead of
    // filtered into a copy: the same answer without an allocation per frame.
    const std::vector<PixFmt>& supported = Ogl::GetSupportedPixFmt();
    const bool downloadable =
        requested != kNeverDownloaded && std::ranges::find(supported, requested) != supported.end();
    return downloadable ? requested : own;
}

class DownloadTask final : public Ogl::IOglTask {
  public:
    DownloadTask(boost::intrusive_ptr<Ogl::DataVideoOGL> gpuFrame,
                 boost::intrusive_ptr<IDataVideo> target)
        : IOglTask(Ogl::OglCapability::Transfer, "Transformer_ogl_2_ff_DownloadTask"),
          m_gpuFrame(std::move(gpuFrame)),
          m_target(std::move(target)) {}

    void Run(Ogl::OglContext& /*context*/, const Ogl::ShaderStorage& shaders) override {
        if (m_ran)
            return;
        m_ran = true;
        {
            const boost::intrusive_ptr<Ogl::Frame> picture = m_gpuFrame->FrameData();
            picture->Download(m_target, shaders);
        }
        // Neither frame is kept alive by the task while the conversion is pending.
        m_gpuFrame.reset();
        m_target.reset();
    }

  private:
    // Releases the target, then the GPU frame.
    ~DownloadTask() override = default;

    // All three are the service context's alone once the task is handed over.
    boost::intrusive_ptr<Ogl::DataVideoOGL> m_gpuFrame;
    boost::intrusive_ptr<IDataVideo> m_target;
    bool m_ran = false;
};

class Transformer_ogl_2_ff final : public IVideoContentTransformer {
  public:
    explicit Transformer_ogl_2_ff(const SettingsPixelFormatConverter& restriction)
        : m_settings(restriction),
          m_converter("Transformer_ogl_2_ff", SettingsPixelFormatConverter::CLASS_ID,
                      ImplNames::DEFAULT) {
        if (m_settings.GetPixFmts().empty()) {
            FERROLINK_THROW(std::invalid_argument,
                            "Transformer_ogl_2_ff: the restriction lists no pixel format");
        }
    }

    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override {
        const std::uint64_t count = GetTransformCount();
        Core::Property node = Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer,
                                                    kStatisticsName, GetTransformTime(), count);
        if (count != 0) {
            const auto effect = m_converter.Peek();
            Core::Property converter =
                effect ? effect->GetStatistics() : Core::Property(std::string());
            if (!converter.ChildExists(Diagnostics::kSkipDuringGrouping)) {
                converter.SetChild(Diagnostics::kSkipDuringGrouping);
            }
            node.Add("PixelFormatConverter", std::move(converter));
        }
        return node;
    }

  private:
    ~Transformer_ogl_2_ff() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        boost::intrusive_ptr<Ogl::DataVideoOGL> gpuFrame(
            dynamic_cast<Ogl::DataVideoOGL*>(frame.get()));
        if (!gpuFrame) {
            FERROLINK_THROW(std::invalid_argument,
                            "Transformer_ogl_2_ff: a GPU frame (DataVideoOGL) is required");
        }
        gpuFrame->Execute(false);

        const PixFmt format =
            ChooseDownloadFormat(m_settings.GetPixFmts().front(), frame->GetPixFmt());
        boost::intrusive_ptr<IDataVideo> target =
            DataVideoFF::Create(frame->GetColorSpace(), format, gpuFrame->GetFrameInfo());
        target->SetTimeStamp(frame->GetTimeStamp());
        target->SetDuration(frame->GetDuration());

        const boost::intrusive_ptr<Ogl::IOglTask> task =
            MakeDownloadTask(std::move(gpuFrame), target);
        Ogl::OglManager::GetInstance().DoBackgroundTask(task);

        // Created only now: the first download is already on its way meanwhile.
        boost::intrusive_ptr<IOneInputEffectVideo> effect =
            m_converter.GetOrCreate(GetEffectFactory(), &m_settings);
        return Preprocess(std::move(target), task->GetFuture(), std::move(effect));
    }

    RefCountImpl m_refCount;
    const SettingsPixelFormatConverter m_settings;  // its first format is the requested one
    StoredEffect m_converter;                       // created by the first frame
};

}  // namespace

boost::intrusive_ptr<Ogl::IOglTask> MakeDownloadTask(
    boost::intrusive_ptr<Ogl::DataVideoOGL> gpuFrame, boost::intrusive_ptr<IDataVideo> target) {
    if (!gpuFrame || !target) {
        FERROLINK_THROW(std::invalid_argument,
                        "DownloadTask: needs both a GPU frame and a target frame");
    }
    return new DownloadTask(std::move(gpuFrame), std::move(target));
}

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ogl_2_ff(
    const SettingsPixelFormatConverter& restriction) {
    return new Transformer_ogl_2_ff(restriction);
}

}  // namespace Zolvane::Proc
