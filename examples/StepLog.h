// Which thread ran each step of a frame's way through a bridge, as the
// sample host reports it: a source and an effect factory that wrap the real
// ones and note, per frame time stamp, each effect that the bridge ran on the
// frame (the pixel-format converter, the uploader), on which thread (the
// bridge's producer, which is the thread that reads the source, or another
// one) and whether it changed the frame.
//
// The wrappers forward every call unchanged. Record() runs on the bridge's
// threads, Take() on the consumer's; both take the log's mutex for a moment.
// The log outlives neither wrapper: they hold it by shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Base/Mutex.h"
#include "Zolvane/Proc/Effects.h"
#include "Zolvane/Proc/Streams.h"

namespace Ferrolink::Samples {

struct Step {
    std::string effect;  // "pixel-format converter", "uploader", or the settings' class
    bool onProducer = false;
    bool changed = false;
    friend auto operator<=>(const Step&, const Step&) = default;
};

class StepLog {
  public:
    void SetProducer(std::thread::id thread) noexcept {
        m_producer.store(thread, std::memory_order_relaxed);
    }
    bool IsProducer(std::thread::id thread) const noexcept {
        return m_producer.load(std::memory_order_relaxed) == thread;
    }
    void Record(std::int64_t timeStamp, Step step);
    // The steps noted for the frame with this time stamp, forgotten then.
    std::vector<Step> Take(std::int64_t timeStamp);

  private:
    std::atomic<std::thread::id> m_producer{};
    Zolvane::Base::Mutex m_mutex;
    std::map<std::int64_t, std::vector<Step>> m_steps ZOLVANE_GUARDED_BY(m_mutex);
};

// The source, noting the thread that reads it.
boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> ObserveSource(
    boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> source, std::shared_ptr<StepLog> log);

// The factory, whose effects note where they ran.
boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory> ObserveEffects(
    boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory> factory,
    std::shared_ptr<StepLog> log);

// "converted by the pixel-format converter on the producer thread", ...
std::string Describe(const Step& step);

}  // namespace Ferrolink::Samples
