// Transformer_ff_2_ogl: system-memory frames uploaded to GPU frames by the
// uploader effect, on the calling thread; the future is complete on return.
#include <memory>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"

namespace Zolvane::Proc {
namespace {

class Transformer_ff_2_ogl final : public SynchronousEffectTransformer {
  public:
    Transformer_ff_2_ogl()
        : SynchronousEffectTransformer(
              "Transformer_ff_2_ogl", SettingsFrameUploader::CLASS_ID, ImplNames::OGL,
              "Zolvane::Proc::`anonymous-namespace'::Transformer_ff_2_ogl::GetStatistics",
              "Uploader") {}

    ZOLVANE_REFCOUNT_IMPL()

  private:
    ~Transformer_ff_2_ogl() override = default;

    // The uploader runs with its own defaults: no settings are handed over.
    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        return ProcessOnCallingThread(frame, nullptr);
    }

    RefCountImpl m_refCount;
};

}  // namespace

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ogl() {
    return new Transformer_ff_2_ogl;
}

}  // namespace Zolvane::Proc
