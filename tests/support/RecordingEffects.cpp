/*
 * Stands in for real effects and records how it was driven. The factory notes a request first,
 * then may throw or return null, and otherwise builds an effect from the mode, gate and refusal
 * flag set at that moment. The effect logs the thread and input of a frame before acting on its
 * mode. One mutex per object guards the lists, and readers get copies, so a test can inspect them
 * while other threads work.
 */
#include "support/RecordingEffects.h"

#include <stdexcept>

#include "Zolvane/Core/Statistics.h"

namespace Zolvane::Proc::Testing {

RecordingEffect::RecordingEffect(EffectMode mode, Gate* gate) : m_mode(mode), m_gate(gate) {}

RecordingEffect::~RecordingEffect() = default;

void RecordingEffect::SetSettings(const Settings& settings) {
    m_setSettingsCount.fetch_add(1);
    // The exchange clears the flag as it reads it, so one armed refusal fails one call. That call
    // is still counted, but the last settings stay as they were.
    if (m_failSetSettings.exchange(false))
        throw std::runtime_error("settings refused");
    std::lock_guard lock(m_mutex);
    m_lastSettings = settings.Clone();
}

bool RecordingEffect::ProcessFrame(boost::intrusive_ptr<IDataVideo>& frame) {
    if (m_gate)
        m_gate->Pass();
    // Counted after the gate: a frame held there shows up in Gate::WaitForWaiters(), not yet in
    // the count or the inputs.
    m_processFrameCount.fetch_add(1);
    {
        std::lock_guard lock(m_mutex);
        m_threads.push_back(std::this_thread::get_id());
        m_inputs.push_back(frame);
    }
    bool changed = false;
    switch (m_mode.load()) {
        case EffectMode::InPlace:
            break;
        case EffectMode::ReplaceFrame: {
            FrameInfo info{1, 1};
            // The cast yields null for a null frame or one not based on DataVideoCommon; the
            // replacement is then 1x1.
            if (const auto* common = dynamic_cast<const DataVideoCommon*>(frame.get())) {
                info = common->GetFrameInfo();
            }
            auto replacement =
                frame ? DataVideoFF::Create(frame->GetColorSpace(), frame->GetPixFmt(), info)
                      : DataVideoFF::Create({}, PixFmt::Rgba, info);
            if (frame) {
                replacement->SetTimeStamp(frame->GetTimeStamp());
                replacement->SetDuration(frame->GetDuration());
            }
            frame = std::move(replacement);
            changed = true;
            break;
        }
        case EffectMode::Throw:
            // Leaves before the output is recorded, so after a throw Inputs() is longer than
            // Outputs().
            throw std::runtime_error("effect failed");
    }
    std::lock_guard lock(m_mutex);
    m_outputs.push_back(frame);
    return changed;
}

Core::Property RecordingEffect::GetStatistics() const {
    Core::StatisticInfo info;
    info.name = "RecordingEffect";
    info.count = static_cast<std::uint64_t>(m_processFrameCount.load());
    return Core::Statistics::MakeStatistics(info);
}

std::unique_ptr<Settings> RecordingEffect::LastSettings() const {
    std::lock_guard lock(m_mutex);
    return m_lastSettings ? m_lastSettings->Clone() : nullptr;
}

std::vector<std::thread::id> RecordingEffect::ProcessThreads() const {
    std::lock_guard lock(m_mutex);
    return m_threads;
}

std::vector<boost::intrusive_ptr<IDataVideo>> RecordingEffect::Inputs() const {
    std::lock_guard lock(m_mutex);
    return m_inputs;
}

std::vector<boost::intrusive_ptr<IDataVideo>> RecordingEffect::Outputs() const {
    std::lock_guard lock(m_mutex);
    return m_outputs;
}

boost::intrusive_ptr<IOneInputEffectVideo> RecordingEffectFactory::CreateEffect(
    const std::string& settingsClassId, const std::string& implName,
    const boost::intrusive_ptr<IRefCountable>& owner) const {
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({settingsClassId, implName, owner == nullptr});
    }
    // Takes one failure from the budget without going below zero, even with concurrent callers.
    // With 2 set, the first call swaps 2 for 1 and keeps failures at 2, so it throws; the third
    // loads 0 and goes on. A lost exchange reloads failures and tries again.
    int failures = m_failCreates.load();
    while (failures > 0 && !m_failCreates.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures > 0)
        throw std::runtime_error("effect creation failed");
    if (m_returnNull.load())
        return nullptr;

    boost::intrusive_ptr<RecordingEffect> effect(new RecordingEffect(m_mode.load(), m_gate.load()));
    effect->FailSetSettings(m_failSetSettings.load());
    std::lock_guard lock(m_mutex);
    // This reference keeps the effect, and the frames it recorded, alive until the factory goes.
    m_effects.push_back(effect);
    return effect;
}

std::vector<EffectRequest> RecordingEffectFactory::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<boost::intrusive_ptr<RecordingEffect>> RecordingEffectFactory::Effects() const {
    std::lock_guard lock(m_mutex);
    return m_effects;
}

boost::intrusive_ptr<RecordingEffect> RecordingEffectFactory::LastEffect() const {
    std::lock_guard lock(m_mutex);
    return m_effects.empty() ? nullptr : m_effects.back();
}

}  // namespace Zolvane::Proc::Testing
