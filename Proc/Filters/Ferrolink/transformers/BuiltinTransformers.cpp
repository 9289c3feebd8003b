/*
 * Creates an effect on the first frame, keeps it, and runs later frames through it on the calling
 * thread. The driving thread works from its own unlocked pointer, while statistics readers take a
 * reference to the published one under the mutex, so neither waits for the other's effect calls.
 */
#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/diagnostics/StatisticsNode.h"
#include "Proc/diagnostics/Throw.h"

namespace Zolvane::Proc {

const boost::intrusive_ptr<IOneInputEffectVideo>& StoredEffect::GetOrCreate(
    const boost::intrusive_ptr<const IEffectFactory>& factory, const Settings* settings) {
    // Once an effect is stored, factory and settings are ignored: a factory set later does not
    // replace it.
    if (m_created)
        return m_created;
    if (!factory) {
        FERROLINK_THROW(std::logic_error, std::string(m_owner) +
                                              ": no effect factory set for the effect " +
                                              m_classId + "/" + m_implName);
    }
    boost::intrusive_ptr<IOneInputEffectVideo> effect =
        factory->CreateEffect(m_classId, m_implName, nullptr);
    if (!effect) {
        FERROLINK_THROW(std::logic_error, std::string(m_owner) +
                                              ": the effect factory gave no effect for " +
                                              m_classId + "/" + m_implName);
    }
    // From here Peek() can return the effect although its settings are not applied yet.
    Publish(effect);
    if (settings != nullptr) {
        try {
            effect->SetSettings(*settings);
        } catch (...) {
            Publish(nullptr);
            throw;
        }
    }
    // Set last, so a non-null m_created implies that SetSettings(), if called, succeeded.
    m_created = std::move(effect);
    return m_created;
}

boost::intrusive_ptr<IOneInputEffectVideo> StoredEffect::Peek() const {
    const Base::MutexLock lock(m_mutex);
    return m_published;
}

void StoredEffect::Publish(boost::intrusive_ptr<IOneInputEffectVideo> effect) noexcept {
    const Base::MutexLock lock(m_mutex);
    // Swapping keeps a last release, and thus the effect's destructor, out of the locked region.
    m_published.swap(effect);
}

// Only the owner pointer is kept, so the text must outlive the object; a string literal does.
SynchronousEffectTransformer::SynchronousEffectTransformer(const char* owner, std::string classId,
                                                           std::string implName,
                                                           std::string statisticsName,
                                                           std::string effectNodeName)
    : m_statisticsName(std::move(statisticsName)),
      m_effectNodeName(std::move(effectNodeName)),
      m_effect(owner, std::move(classId), std::move(implName)) {}

SynchronousEffectTransformer::~SynchronousEffectTransformer() = default;

Core::Property SynchronousEffectTransformer::GetStatistics() const {
    // Read once, so the reported count and the test below agree while frames flow.
    const std::uint64_t count = GetTransformCount();
    Core::Property node = Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer,
                                                m_statisticsName, GetTransformTime(), count);
    node.SetChild(Diagnostics::kSkipDuringGrouping, true);
    if (count != 0) {
        // Transform() counts before the effect exists, so a count of 1 can still meet a null
        // effect.
        if (const auto effect = m_effect.Peek())
            node.Add(m_effectNodeName, effect->GetStatistics());
    }
    return node;
}

std::shared_ptr<IDataVideoFuture> SynchronousEffectTransformer::ProcessOnCallingThread(
    const boost::intrusive_ptr<IDataVideo>& frame, const Settings* settings) {
    // ProcessFrame() may replace the pointer it is given; the copy leaves the caller's untouched.
    boost::intrusive_ptr<IDataVideo> result = frame;
    m_effect.GetOrCreate(GetEffectFactory(), settings)->ProcessFrame(result);
    return std::make_shared<FrameGetter>(result);
}

}  // namespace Zolvane::Proc
