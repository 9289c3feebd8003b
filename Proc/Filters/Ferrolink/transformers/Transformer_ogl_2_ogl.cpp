// Transformer_ogl_2_ogl: GPU frames pass through unchanged, each in a future
// that is complete on return; only the base counts and times them.
#include <memory>
#include <string>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/diagnostics/StatisticsNode.h"

namespace Zolvane::Proc {
namespace {

const std::string kStatisticsName =
    "Zolvane::Proc::`anonymous-namespace'::Transformer_ogl_2_ogl::GetStatistics";

class Transformer_ogl_2_ogl final : public IVideoContentTransformer {
  public:
    Transformer_ogl_2_ogl() = default;

    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override {
        return Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer, kStatisticsName,
                                     GetTransformTime(), GetTransformCount());
    }

  private:
    ~Transformer_ogl_2_ogl() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        return std::make_shared<FrameGetter>(frame);
    }

    RefCountImpl m_refCount;
};

}  // namespace

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ogl_2_ogl() {
    return new Transformer_ogl_2_ogl;
}

}  // namespace Zolvane::Proc
