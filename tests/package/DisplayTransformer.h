// A transformer of the host's own. Handed to the bridge through the settings,
// it takes every frame in place of the built-in transformers. It converts
// each frame into the display format on its worker thread, with a converter
// it creates on the first frame from the effect factory the bridge gave it,
// and refuses a frame without a duration, which a display cannot schedule:
// that frame's future raises, and the consumer drops it.
//
// The bridge calls DoTransform() on its producer thread only, and keeps the
// transformer (and its converter) across Seek() and stops; GetStatistics()
// may come from any thread (and must not call the bridge), so what it reads
// is atomic. One bridge at a time may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h>
#include <Zolvane/Proc/Settings.h>

namespace Example {

using namespace Zolvane;
using namespace Zolvane::Proc;

const PixFmt kDisplayFormat = static_cast<PixFmt>(0);

class DisplayTransformer final : public IVideoContentTransformer {
  public:
    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override {
        Core::Property node("DisplayTransformer");
        node.SetChild("count", GetTransformCount());
        node.SetChild("refused", m_refused.load());
        return node;
    }

  private:
    // A future whose Get() raises: the frame it stood for is dropped.
    class Refused final : public IDataVideoFuture {
      public:
        boost::intrusive_ptr<IDataVideo> Get() override {
            throw std::runtime_error("frame refused: it has no duration");
        }
    };

    ~DisplayTransformer() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        if (frame->GetDuration() <= 0) {
            m_refused.fetch_add(1);
            return std::make_shared<Refused>();
        }
        if (!m_converter) {
            m_converter = GetEffectFactory()->CreateEffect(SettingsPixelFormatConverter::CLASS_ID,
                                                           ImplNames::DEFAULT, this);
            m_converter->SetSettings(SettingsPixelFormatConverter(kDisplayFormat, true));
        }
        // No GPU work to wait for: an empty task future.
        return Preprocess(frame, {}, m_converter);
    }

    RefCountImpl m_refCount;
    boost::intrusive_ptr<IOneInputEffectVideo> m_converter;  // producer thread; then the worker
    std::atomic<std::uint64_t> m_refused{0};
};

}  // namespace Example
