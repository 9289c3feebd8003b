// Transformer_ff_2_ogl: system-memory frames uploaded to GPU frames by the
// uploader effect, on the calling thread; the future is complete on return.
#include <memory>
#include <string>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/diagnostics/StatisticsNode.h"

namespace Zolvane::Proc {
namespace {

const std::string kStatisticsName =
    "Zolvane::Proc::`anonymous-namespace'::Transformer_ff_2_ogl::GetStatistics";

class Transformer_ff_2_ogl final : public IVideoContentTransformer {
  public:
    Transformer_ff_2_ogl() = default;

    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override {
        const std::uint64_t count = GetTransformCount();
        Core::Property node = Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer,
                                                    kStatisticsName, GetTransformTime(), count);
        node.SetChild(Diagnostics::kSkipDuringGrouping, true);
        if (count != 0) {
            if (const auto effect = m_uploader.Peek()) {
                node.Add("Uploader", effect->GetStatistics());
            }
        }
        return node;
    }

  private:
    ~Transformer_ff_2_ogl() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        boost::intrusive_ptr<IDataVideo> result = frame;
        m_uploader.Get(GetEffectFactory())->ProcessFrame(result);
        return std::make_shared<FrameGetter>(result);
    }

    RefCountImpl m_refCount;
    // The uploader runs with its own defaults: no settings are handed over.
    StoredEffect m_uploader{"Transformer_ff_2_ogl", SettingsFrameUploader::CLASS_ID, ImplNames::OGL,
                            nullptr};
};

}  // namespace

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ogl() {
    return new Transformer_ff_2_ogl;
}

}  // namespace Zolvane::Proc
