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

#include <memory>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "Base/Mutex.h"
#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "Zolvane/Core/Property.h"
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
// its lifetime. GetOrCreate() runs on the thread that drives the transformer;
// Peek() may run on any thread. The mutex only publishes the pointer: it is
// never held across a call into the factory or into the effect.
class StoredEffect {
  public:
    // owner names the transformer in messages.
    StoredEffect(const char* owner, std::string classId, std::string implName)
        : m_owner(owner), m_classId(std::move(classId)), m_implName(std::move(implName)) {}

    // The stored effect; when there is none, creates it with (classId,
    // implName, null), publishes it and then hands it settings, unless null.
    // When SetSettings raises the effect is withdrawn again, so the next call
    // creates a new one rather than use an effect whose settings never applied.
    const boost::intrusive_ptr<IOneInputEffectVideo>& GetOrCreate(
        const boost::intrusive_ptr<const IEffectFactory>& factory, const Settings* settings);

    // The published effect, null before the first successful GetOrCreate().
    boost::intrusive_ptr<IOneInputEffectVideo> Peek() const ZOLVANE_EXCLUDES(m_mutex);

  private:
    // The previous pointer ends up in the argument, released after the unlock.
    void Publish(boost::intrusive_ptr<IOneInputEffectVideo> effect) noexcept
        ZOLVANE_EXCLUDES(m_mutex);

    const char* const m_owner;
    const std::string m_classId;
    const std::string m_implName;
    // The driving thread's own copy of the published pointer, read without the lock.
    boost::intrusive_ptr<IOneInputEffectVideo> m_created;
    mutable Base::Mutex m_mutex;
    boost::intrusive_ptr<IOneInputEffectVideo> m_published ZOLVANE_GUARDED_BY(m_mutex);
};

// The base of the two transformers whose effect finishes on the calling
// thread (ff_2_ff, ff_2_ogl): each future is complete on return and holds
// what the effect left in the frame pointer (the frame itself, changed in
// place, or another one). Their statistics node is the standard part, the
// grouping marker set to true, then the effect's own node under the effect's
// node name once a frame has been transformed and the effect exists.
class SynchronousEffectTransformer : public IVideoContentTransformer {
  public:
    Core::Property GetStatistics() const final;

  protected:
    // statisticsName: the full name of the derived GetStatistics;
    // effectNodeName: the child that holds the effect's statistics.
    SynchronousEffectTransformer(const char* owner, std::string classId, std::string implName,
                                 std::string statisticsName, std::string effectNodeName);
    ~SynchronousEffectTransformer() override;

    // Runs the stored effect, created on the first frame with settings.
    std::shared_ptr<IDataVideoFuture> ProcessOnCallingThread(
        const boost::intrusive_ptr<IDataVideo>& frame, const Settings* settings);

  private:
    const std::string m_statisticsName;
    const std::string m_effectNodeName;
    StoredEffect m_effect;
};

}  // namespace Zolvane::Proc
