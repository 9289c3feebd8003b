// The base of content transformers: turns one frame into a future of the
// converted frame. The bridge calls SetEffectFactory() before its producer
// starts, Transform() once per frame on its producer thread only, and Stop()
// after that thread has ended; these three are not safe against each other on
// one object. Accept() and GetStatistics() may run on other threads: the
// counters are relaxed atomics, so a read or a reset while frames flow is safe.
//
// Each transformer owns a worker pool (one thread by default; the pool's
// tasks run on the process's shared CPU workers, at most that many at once). Preprocess()
// queues a task there that waits for a GPU task, runs an effect on the frame
// and completes the returned future; the task owns everything it uses and
// refers to nothing that queued it, so a transformer may be destroyed while
// its tasks are pending. Stop() stops the pool: queued tasks are dropped
// (their futures raise the broken-promise error), running ones finish, and
// the pool accepts tasks again afterwards.
//
// A transformer of the host's own, handed to a bridge through its settings,
// serves every frame kind in place of the built-ins and keeps to these rules:
//  - It serves one bridge at a time: a bridge's stop (Seek, StopStream,
//    Interrupt) stops it and breaks the frames another bridge queued from it,
//    and the bridges' SetEffectFactory() and Transform() calls would race.
//  - The bridge keeps it across stops: it is stopped, then given the effect
//    factory again and used again when the producer restarts.
//  - A failure of one frame belongs in its future, which Get() raises on the
//    consumer's thread; the stream goes on. An exception out of DoTransform()
//    ends the producer: the consumer receives it once, after the frames
//    queued before it, and the stream ends.
//  - GetStatistics() and Accept() are called with the bridge's lock held, on
//    any host thread: like DoTransform(), they must not call the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/Export.h"
#include "Zolvane/Core/Property.h"
#include "Zolvane/Core/TaskFuture.h"
#include "Zolvane/Core/ThreadPool.h"
#include "Zolvane/Proc/Data.h"
#include "Zolvane/Proc/Effects.h"
#include "Zolvane/Proc/Visitors.h"
#include "Zolvane/RefCount.h"

namespace Zolvane::Proc {

class FERROLINK_EXPORT IVideoContentTransformer : public virtual IRefCountable {
  public:
    ~IVideoContentTransformer() override;

    virtual Core::Property GetStatistics() const = 0;
    // Resets both counters when the visitor's configuration asks for it.
    virtual void Accept(IStreamVisitor& visitor);

    // Counts and times DoTransform(); its exceptions pass unchanged, counted
    // and timed too. An empty future from DoTransform() is returned as it is.
    std::shared_ptr<IDataVideoFuture> Transform(const boost::intrusive_ptr<IDataVideo>& frame);
    void Stop();
    void SetEffectFactory(const boost::intrusive_ptr<const IEffectFactory>& factory);

  protected:
    IVideoContentTransformer();
    explicit IVideoContentTransformer(std::uint64_t threadCount);

    virtual std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) = 0;

    // Queues: wait for gpuTask, run effect (if not null) on the frame, complete
    // the future with the result or with whatever was raised.
    std::shared_ptr<IDataVideoFuture> Preprocess(boost::intrusive_ptr<IDataVideo> frame,
                                                 Core::Utils::TaskFuture gpuTask,
                                                 boost::intrusive_ptr<IOneInputEffectVideo> effect);

    const boost::intrusive_ptr<const IEffectFactory>& GetEffectFactory() const noexcept {
        return m_effectFactory;
    }
    std::int64_t GetTransformTime() const noexcept {
        return m_transformTime.load(std::memory_order_relaxed);
    }
    std::uint64_t GetTransformCount() const noexcept {
        return m_transformCount.load(std::memory_order_relaxed);
    }
    // How many times Stop() has returned (never reset).
    std::uint64_t GetStopCount() const noexcept {
        return m_stopCount.load(std::memory_order_relaxed);
    }

  private:
    Core::ThreadPool m_threadPool;  // runs the Preprocess() tasks; destroyed (stopped) last
    // Written by SetEffectFactory() before the producer starts, read by DoTransform().
    boost::intrusive_ptr<const IEffectFactory> m_effectFactory;
    std::atomic<std::int64_t> m_transformTime{0};    // relaxed; reset by Accept
    std::atomic<std::uint64_t> m_transformCount{0};  // relaxed; reset by Accept
    std::atomic<std::uint64_t> m_stopCount{0};       // relaxed
};

}  // namespace Zolvane::Proc
