// Transformer_ff_2_ff: system-memory frames through the pixel-format
// converter effect, on the calling thread; the future is complete on return.
#include <memory>
#include <stdexcept>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/diagnostics/Throw.h"

namespace Zolvane::Proc {
namespace {

class Transformer_ff_2_ff final : public SynchronousEffectTransformer {
  public:
    explicit Transformer_ff_2_ff(const SettingsPixelFormatConverter& restriction)
        : SynchronousEffectTransformer(
              "Transformer_ff_2_ff", SettingsPixelFormatConverter::CLASS_ID, ImplNames::DEFAULT,
              "Zolvane::Proc::`anonymous-namespace'::Transformer_ff_2_ff::GetStatistics",
              "PixelFormatConverter"),
          m_settings(restriction) {
        // Checked when the transformer is built, so an empty restriction fails in the factory call
        // instead of at the first frame.
        if (m_settings.GetPixFmts().empty()) {
            FERROLINK_THROW(std::invalid_argument,
                            "Transformer_ff_2_ff: the restriction lists no pixel format");
        }
    }

    ZOLVANE_REFCOUNT_IMPL()

  private:
    ~Transformer_ff_2_ff() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        // The settings are passed with each frame but take effect only in the call that creates
        // the converter; later calls return the stored one without reading them.
        return ProcessOnCallingThread(frame, &m_settings);
    }

    RefCountImpl m_refCount;
    // Held by value, so the caller's restriction need not outlive the factory call, and a
    // converter created at a later frame still finds it.
    const SettingsPixelFormatConverter m_settings;  // handed to the converter it creates
};

}  // namespace

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ff(
    const SettingsPixelFormatConverter& restriction) {
    // If the constructor raises, the new expression frees the memory and the caller gets the
    // exception instead of a pointer.
    return new Transformer_ff_2_ff(restriction);
}

}  // namespace Zolvane::Proc
