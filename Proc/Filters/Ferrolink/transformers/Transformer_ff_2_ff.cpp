// Transformer_ff_2_ff: system-memory frames through the pixel-format
// converter effect, on the calling thread; the future is complete on return.
#include <memory>
#include <stdexcept>
#include <string>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/diagnostics/Throw.h"

namespace Zolvane::Proc {
namespace {

const std::string kStatisticsName =
    "Zolvane::Proc::`anonymous-namespace'::Transformer_ff_2_ff::GetStatistics";

class Transformer_ff_2_ff final : public IVideoContentTransformer {
  public:
    explicit Transformer_ff_2_ff(const SettingsPixelFormatConverter& restriction)
        : m_settings(restriction),
          m_converter("Transformer_ff_2_ff", SettingsPixelFormatConverter::CLASS_ID,
                      ImplNames::DEFAULT, &m_settings) {
        if (m_settings.GetPixFmts().empty()) {
            FERROLINK_THROW(std::invalid_argument,
                            "Transformer_ff_2_ff: the restriction lists no pixel format");
        }
    }

    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override {
        return m_converter.SynchronousNode(kStatisticsName, GetTransformTime(), GetTransformCount(),
                                           "PixelFormatConverter");
    }

  private:
    ~Transformer_ff_2_ff() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        return m_converter.ProcessNow(GetEffectFactory(), frame);
    }

    RefCountImpl m_refCount;
    const SettingsPixelFormatConverter m_settings;
    StoredEffect m_converter;  // created by the first frame
};

}  // namespace

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ff(
    const SettingsPixelFormatConverter& restriction) {
    return new Transformer_ff_2_ff(restriction);
}

}  // namespace Zolvane::Proc
