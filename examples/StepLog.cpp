/*
 * Wraps a video source and an effect factory so that each ProcessFrame() call that returns leaves
 * a Step in a shared StepLog. The source wrapper stores the id of the thread that asks for data;
 * effects made by the factory wrapper compare their own thread with that id and file the step
 * under the frame's time stamp. Take() then hands over a frame's steps, and Describe() turns one
 * into text. Source and factory must share one log, or the producer thread is not recognised.
 */
#include "StepLog.h"

#include <utility>

#include "Zolvane/Proc/Settings.h"

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::IDataVideo;

// Describe() compares against these two names word for word, so a change here needs the same
// change there. Another class id passes through as it is.
std::string EffectName(const std::string& settingsClassId) {
    if (settingsClassId == Zolvane::Proc::SettingsPixelFormatConverter::CLASS_ID)
        return "pixel-format converter";
    if (settingsClassId == Zolvane::Proc::SettingsFrameUploader::CLASS_ID)
        return "uploader";
    return settingsClassId;
}

class ObservedSource final : public Zolvane::Proc::IStreamVideo {
  public:
    ObservedSource(boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> source,
                   std::shared_ptr<StepLog> log)
        : m_source(std::move(source)), m_log(std::move(log)) {}

    ZOLVANE_REFCOUNT_IMPL()

    void Initialize(const Zolvane::Core::Property& parameters) override {
        m_source->Initialize(parameters);
    }
    Zolvane::Core::Property GetSettings() const override { return m_source->GetSettings(); }
    std::int64_t GetLength() const override { return m_source->GetLength(); }
    std::int64_t GetPosition() const override { return m_source->GetPosition(); }
    boost::intrusive_ptr<Zolvane::Proc::IData> GetData() override {
        // Noted before the read, so the id is already in place when an effect runs on the frame
        // that this read returns.
        m_log->SetProducer(std::this_thread::get_id());
        return m_source->GetData();
    }
    void Seek(std::int64_t position,
              boost::intrusive_ptr<Zolvane::IRefCountable> context) override {
        m_source->Seek(position, std::move(context));
    }
    std::string GetStreamName() const override { return m_source->GetStreamName(); }
    bool SetOption(const std::string& key, const std::string& value) override {
        return m_source->SetOption(key, value);
    }
    Zolvane::Proc::FormatCodecBase GetFormatCodecBase() const override {
        return m_source->GetFormatCodecBase();
    }
    Zolvane::Core::Property GetStatistic() const override { return m_source->GetStatistic(); }
    void StopStream() override { m_source->StopStream(); }
    bool IsFinished() const override { return m_source->IsFinished(); }
    void Interrupt() override { m_source->Interrupt(); }
    void Accept(Zolvane::Proc::IStreamVisitor& visitor) override { m_source->Accept(visitor); }
    boost::intrusive_ptr<IDataVideo> GetFrame() override {
        m_log->SetProducer(std::this_thread::get_id());
        return m_source->GetFrame();
    }
    Zolvane::Proc::FormatCodecVideo GetFormatCodec() const override {
        return m_source->GetFormatCodec();
    }

  private:
    // Private, so the object can't live on the stack or be deleted from outside; its life ends
    // through the reference count.
    ~ObservedSource() override = default;

    Zolvane::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> m_source;
    const std::shared_ptr<StepLog> m_log;
};

class ObservedEffect final : public Zolvane::Proc::IOneInputEffectVideo {
  public:
    ObservedEffect(boost::intrusive_ptr<Zolvane::Proc::IOneInputEffectVideo> effect,
                   std::string name, std::shared_ptr<StepLog> log)
        : m_effect(std::move(effect)), m_name(std::move(name)), m_log(std::move(log)) {}

    ZOLVANE_REFCOUNT_IMPL()

    void SetSettings(const Zolvane::Proc::Settings& settings) override {
        m_effect->SetSettings(settings);
    }
    bool ProcessFrame(boost::intrusive_ptr<IDataVideo>& frame) override {
        // Read before the call: the effect gets the pointer by reference and may put another frame
        // in its place, while the step belongs to the time stamp that came in.
        const std::int64_t timeStamp = frame->GetTimeStamp();
        const bool changed = m_effect->ProcessFrame(frame);
        // Reached only when the effect returns; if it throws, the exception passes through and no
        // step is noted. The thread is compared here, on the thread that ran the effect.
        m_log->Record(timeStamp, {m_name, m_log->IsProducer(std::this_thread::get_id()), changed});
        return changed;
    }
    Zolvane::Core::Property GetStatistics() const override { return m_effect->GetStatistics(); }

  private:
    ~ObservedEffect() override = default;

    Zolvane::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Zolvane::Proc::IOneInputEffectVideo> m_effect;
    const std::string m_name;
    const std::shared_ptr<StepLog> m_log;
};

class ObservingFactory final : public Zolvane::Proc::IEffectFactory {
  public:
    ObservingFactory(boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory> factory,
                     std::shared_ptr<StepLog> log)
        : m_factory(std::move(factory)), m_log(std::move(log)) {}

    ZOLVANE_REFCOUNT_IMPL()

    boost::intrusive_ptr<Zolvane::Proc::IOneInputEffectVideo> CreateEffect(
        const std::string& settingsClassId, const std::string& implName,
        const boost::intrusive_ptr<Zolvane::IRefCountable>& owner) const override {
        auto effect = m_factory->CreateEffect(settingsClassId, implName, owner);
        // A null effect is handed on as null: wrapped, it would look like a usable effect and fail
        // at its first call.
        if (!effect)
            return effect;
        return new ObservedEffect(std::move(effect), EffectName(settingsClassId), m_log);
    }

  private:
    ~ObservingFactory() override = default;

    Zolvane::RefCountImpl m_refCount;
    const boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory> m_factory;
    const std::shared_ptr<StepLog> m_log;
};

}  // namespace

// The first step for a time stamp creates its entry, later ones are appended in the order of the
// calls. Frames with equal time stamps share one entry, and an entry stays in the map until Take()
// asks for it.
void StepLog::Record(std::int64_t timeStamp, Step step) {
    const Zolvane::Base::MutexLock lock(m_mutex);
    m_steps[timeStamp].push_back(std::move(step));
}

std::vector<Step> StepLog::Take(std::int64_t timeStamp) {
    const Zolvane::Base::MutexLock lock(m_mutex);
    const auto at = m_steps.find(timeStamp);
    if (at == m_steps.end())
        return {};
    // Moved out before the erase, which destroys the entry. A second Take() for the same time
    // stamp finds nothing and returns an empty list.
    std::vector<Step> steps = std::move(at->second);
    m_steps.erase(at);
    return steps;
}

boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> ObserveSource(
    boost::intrusive_ptr<Zolvane::Proc::IStreamVideo> source, std::shared_ptr<StepLog> log) {
    return new ObservedSource(std::move(source), std::move(log));
}

boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory> ObserveEffects(
    boost::intrusive_ptr<const Zolvane::Proc::IEffectFactory> factory,
    std::shared_ptr<StepLog> log) {
    return new ObservingFactory(std::move(factory), std::move(log));
}

// For example, {"uploader", true, true} gives "uploaded by the uploader on the bridge's producer
// thread", and {"uploader", false, false} gives "left as it was by the uploader on a transformer
// worker".
std::string Describe(const Step& step) {
    const char* thread = step.onProducer ? "the bridge's producer thread" : "a transformer worker";
    if (step.effect == "uploader")
        return std::string(step.changed ? "uploaded" : "left as it was") + " by the uploader on " +
               thread;
    if (step.effect == "pixel-format converter")
        return std::string(step.changed ? "converted" : "left as it was") +
               " by the pixel-format converter on " + thread;
    return step.effect + (step.changed ? " changed it" : " left it") + " on " + thread;
}

}  // namespace Ferrolink::Samples
