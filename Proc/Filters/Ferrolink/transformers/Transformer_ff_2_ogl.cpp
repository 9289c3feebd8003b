// Transformer_ff_2_ogl: system-memory frames uploaded to GPU frames by the
// uploader effect, on the calling thread; the future is complete on return.
#include <memory>
#include <string>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"

namespace Zolvane::Proc {
namespace {

const std::string kStatisticsName =
    "Zolvane::Proc::`anonymous-namespace'::Transformer_ff_2_ogl::GetStatistics";

class Transformer_ff_2_ogl final : public IVideoContentTransformer {
  public:
    Transformer_ff_2_ogl() = default;

    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override {
        return m_uploader.SynchronousNode(kStatisticsName, GetTransformTime(), GetTransformCount(),
                                          "Uploader");
    }

  private:
    ~Transformer_ff_2_ogl() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        return m_uploader.ProcessNow(GetEffectFactory(), frame);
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
