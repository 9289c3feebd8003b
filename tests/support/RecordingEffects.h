// A recording effect factory and its effects, for tests of the transformers
// and the bridge. The factory records every CreateEffect request and can fail
// on demand or return no effect; each effect counts SetSettings and
// ProcessFrame calls, keeps a copy of the last settings, records the threads
// that ran it, and handles frames as its mode says. All counters may be read
// from the test thread while other threads drive the effect. The records hold
// references to the frames the effect saw, until the effect is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Zolvane/Proc/Effects.h"
#include "support/Gate.h"
#include "support/LiveCount.h"

namespace Zolvane::Proc::Testing {

enum class EffectMode {
    InPlace,       // leaves the frame object in the pointer
    ReplaceFrame,  // puts a new system-memory frame (same times, geometry) into the pointer
    Throw,         // raises std::runtime_error("effect failed")
};

struct EffectRequest {
    std::string settingsClassId;
    std::string implName;
    bool ownerWasNull = false;
};

class RecordingEffect final : public IOneInputEffectVideo, public LiveCount<RecordingEffect> {
  public:
    explicit RecordingEffect(EffectMode mode, Gate* gate);

    ZOLVANE_REFCOUNT_IMPL()

    void SetSettings(const Settings& settings) override;
    bool ProcessFrame(boost::intrusive_ptr<IDataVideo>& frame) override;
    Core::Property GetStatistics() const override;

    void SetMode(EffectMode mode) { m_mode.store(mode); }
    // The next SetSettings raises std::runtime_error("settings refused").
    void FailSetSettings(bool fail) { m_failSetSettings.store(fail); }

    int SetSettingsCount() const { return m_setSettingsCount.load(); }
    int ProcessFrameCount() const { return m_processFrameCount.load(); }
    // A copy of the last settings handed over, or null.
    std::unique_ptr<Settings> LastSettings() const;
    std::vector<std::thread::id> ProcessThreads() const;
    // The frames ProcessFrame received, in order.
    std::vector<boost::intrusive_ptr<IDataVideo>> Inputs() const;
    // The frames ProcessFrame left in the pointer, in order.
    std::vector<boost::intrusive_ptr<IDataVideo>> Outputs() const;

  private:
    ~RecordingEffect() override;

    RefCountImpl m_refCount;
    std::atomic<EffectMode> m_mode;
    std::atomic<bool> m_failSetSettings{false};
    Gate* m_gate;  // may be null; passed before every frame
    std::atomic<int> m_setSettingsCount{0};
    std::atomic<int> m_processFrameCount{0};
    mutable std::mutex m_mutex;
    std::unique_ptr<Settings> m_lastSettings;                 // guarded by m_mutex
    std::vector<std::thread::id> m_threads;                   // guarded by m_mutex
    std::vector<boost::intrusive_ptr<IDataVideo>> m_inputs;   // guarded by m_mutex
    std::vector<boost::intrusive_ptr<IDataVideo>> m_outputs;  // guarded by m_mutex
};

class RecordingEffectFactory final : public IEffectFactory {
  public:
    RecordingEffectFactory() = default;

    ZOLVANE_REFCOUNT_IMPL()

    boost::intrusive_ptr<IOneInputEffectVideo> CreateEffect(
        const std::string& settingsClassId, const std::string& implName,
        const boost::intrusive_ptr<IRefCountable>& owner) const override;

    // The mode of effects created from now on.
    void SetMode(EffectMode mode) { m_mode.store(mode); }
    // The next count CreateEffect calls raise std::runtime_error("effect creation failed").
    void FailNextCreates(int count) { m_failCreates.store(count); }
    // CreateEffect returns null while set.
    void ReturnNoEffect(bool none) { m_returnNull.store(none); }
    // Effects created from now on pass this gate before every frame.
    void SetGate(Gate* gate) { m_gate.store(gate); }
    // Effects created from now on refuse their first SetSettings.
    void FailSetSettings(bool fail) { m_failSetSettings.store(fail); }

    std::vector<EffectRequest> Requests() const;
    std::size_t CreateCount() const { return Requests().size(); }
    // Effects created, in order (requests that failed or returned null have none).
    std::vector<boost::intrusive_ptr<RecordingEffect>> Effects() const;
    boost::intrusive_ptr<RecordingEffect> LastEffect() const;

  private:
    ~RecordingEffectFactory() override = default;

    RefCountImpl m_refCount;
    std::atomic<EffectMode> m_mode{EffectMode::InPlace};
    mutable std::atomic<int> m_failCreates{0};
    std::atomic<bool> m_returnNull{false};
    std::atomic<bool> m_failSetSettings{false};
    std::atomic<Gate*> m_gate{nullptr};
    mutable std::mutex m_mutex;
    mutable std::vector<EffectRequest> m_requests;                         // guarded by m_mutex
    mutable std::vector<boost::intrusive_ptr<RecordingEffect>> m_effects;  // guarded by m_mutex
};

}  // namespace Zolvane::Proc::Testing
