// The four built-in transformers, for the bridge, and what their
// implementations share. Each factory returns a new object holding the first
// reference:
//  - MakeTransformer_ff_2_ff: system memory to system memory through the
//    pixel-format converter effect (synchronous).
//  - MakeTransformer_ff_2_ogl: system memory to GPU through the uploader effect
//    (synchronous).
//  - MakeTransformer_ogl_2_ff: GPU to system memory: a DownloadTask on the GPU
//    frame service, then the converter on the transformer's worker
//    (asynchronous). A frame that is not a GPU frame raises
//    std::invalid_argument.
//  - MakeTransformer_ogl_2_ogl: frames pass through unchanged.
// The two with a restriction raise std::invalid_argument when it lists no
// pixel format. The effect-using ones raise std::logic_error for a frame that
// finds no effect factory set, or a factory that gives no effect; nothing is
// stored then, so the next frame tries again. Like every transformer they are
// driven by one thread; GetStatistics() may run on any thread meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "Proc/diagnostics/StatisticsNode.h"
#include "Proc/diagnostics/Throw.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Proc/Effects.h"
#include "Zolvane/Proc/Settings.h"

namespace Zolvane::Proc {

boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ff(
    const SettingsPixelFormatConverter& restriction);
boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ff_2_ogl();
boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ogl_2_ff(
    const SettingsPixelFormatConverter& restriction);
boost::intrusive_ptr<IVideoContentTransformer> MakeTransformer_ogl_2_ogl();

// The GPU task of Transformer_ogl_2_ff ("Transformer_ogl_2_ff_DownloadTask",
// capability Transfer): Run() downloads the GPU frame's picture into target
// in target's pixel format, then drops both frames. A Run() that raises keeps
// both until the task is destroyed; a second Run() does nothing. Raises
// std::invalid_argument when either frame is null.
boost::intrusive_ptr<Ogl::IOglTask> MakeDownloadTask(
    boost::intrusive_ptr<Ogl::DataVideoOGL> gpuFrame, boost::intrusive_ptr<IDataVideo> target);

// The effect a built-in transformer creates on its first frame and keeps for
// its lifetime. Get() runs on the thread that drives the transformer, the only
// writer, which therefore reads the pointer without the lock; Peek() may run
// on any thread. The mutex only publishes the pointer: it is never held
// across a call into the factory or into the effect's work.
class StoredEffect {
  public:
    // owner names the transformer in messages; settings (may be null: none are
    // handed over) must outlive this object.
    StoredEffect(const char* owner, const std::string& classId, const std::string& implName,
                 const Settings* settings) noexcept
        : m_owner(owner), m_classId(classId), m_implName(implName), m_settings(settings) {}

    // The stored effect; when there is none, creates it with (classId,
    // implName, null), stores it and then hands it the settings. When
    // SetSettings raises the effect is dropped again, so the next call creates
    // a new one rather than use an effect whose settings never applied.
    const boost::intrusive_ptr<IOneInputEffectVideo>& Get(
        const boost::intrusive_ptr<const IEffectFactory>& factory) {
        if (!m_effect)
            Create(factory);
        return m_effect;
    }

    // The work of a transformer whose effect finishes on the calling thread:
    // the future is complete on return and holds what the effect left in the
    // pointer (the frame itself, changed in place, or another one).
    std::shared_ptr<IDataVideoFuture> ProcessNow(
        const boost::intrusive_ptr<const IEffectFactory>& factory,
        const boost::intrusive_ptr<IDataVideo>& frame) {
        boost::intrusive_ptr<IDataVideo> result = frame;
        Get(factory)->ProcessFrame(result);
        return std::make_shared<FrameGetter>(result);
    }

    // The statistics node of such a transformer: the standard part, the
    // grouping marker set to true, then the effect's own node under
    // childName once a frame has been transformed and the effect exists.
    Core::Property SynchronousNode(const std::string& name, std::int64_t time, std::uint64_t count,
                                   const char* childName) const {
        Core::Property node =
            Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer, name, time, count);
        node.SetChild(Diagnostics::kSkipDuringGrouping, true);
        if (count != 0) {
            if (const auto effect = Peek())
                node.Add(childName, effect->GetStatistics());
        }
        return node;
    }

    boost::intrusive_ptr<IOneInputEffectVideo> Peek() const {
        std::lock_guard lock(m_mutex);
        return m_effect;
    }

  private:
    void Create(const boost::intrusive_ptr<const IEffectFactory>& factory) {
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
        Publish(effect);
        if (m_settings == nullptr)
            return;
        try {
            effect->SetSettings(*m_settings);
        } catch (...) {
            Publish(nullptr);
            throw;
        }
    }

    // The previous pointer ends up in the argument, released after the unlock.
    void Publish(boost::intrusive_ptr<IOneInputEffectVideo> effect) noexcept {
        std::lock_guard lock(m_mutex);
        m_effect.swap(effect);
    }

    const char* const m_owner;
    const std::string& m_classId;
    const std::string& m_implName;
    const Settings* const m_settings;
    mutable std::mutex m_mutex;
    // Guarded by m_mutex for writes and for reads by other threads; the
    // driving thread, the only writer, reads it unlocked.
    boost::intrusive_ptr<IOneInputEffectVideo> m_effect;
};

}  // namespace Zolvane::Proc
