#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>

#include "Base/FifoQueue.h"
#include "Base/Mutex.h"
#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/diagnostics/ElapsedTime.h"
#include "Proc/diagnostics/Exceptions.h"
#include "Proc/diagnostics/StatisticsNode.h"
#include "Proc/diagnostics/Throw.h"
#include "Zolvane/Core/Statistics.h"
#include "Zolvane/Exception.h"

namespace Zolvane::Proc {
namespace {

// The bridge's stop and wake-up protocol, stated once; the code points here.
//
// Mutexes, in lock order (a thread holding one takes only those listed after it):
//  1. m_controlMutex: serialises Seek, StopStream and the stop of Interrupt, so
//     one stop and its join run at a time and no Seek clears the finished
//     flag between another stop's flag and its join.
//  2. m_bridgeMutex: the pending futures, the finished flag, the stored
//     failure, the settings, the transformer table, the position, the seek
//     count, the waiting Interrupts and the counters. Held across the
//     source's GetPosition, GetFormatCodec, GetStatistic, Accept, Seek and
//     Interrupt (InterruptSource), the transformers' Accept and GetStatistics,
//     and the log record of a stored failure (so a glog sink must not call
//     the bridge); never across a source read, a Transform or a future's Get().
//  3. m_threadMutex: the producer thread object, held to start it (with the
//     new transformers) and to join it (JoinProducerLocked, never with
//     m_bridgeMutex held: the producer takes that mutex before it ends). A
//     stop takes a copy of the table with the flag, under m_bridgeMutex, and
//     stops the copy's transformers after the join; the table cannot change
//     in between, since only a start replaces it and no start happens while
//     the flag is set.
//
// m_wake (with m_bridgeMutex) has exactly two kinds of waiter:
//  - the consumer in TakeNextFuture, until a future is queued, a failure is
//    stored or the finished flag is set. Woken by QueueFuture, by
//    StoreFailure, by ReadNextFrame at the source's end and by every stop.
//  - the producer in QueueFuture while the queue is full, until there is room
//    or the flag is set. Woken by TakeNextFuture once the queue is down to the
//    minimum (so it refills in bursts) and by every stop.
// A stop is StopProducer, the first step of Interrupt and the destructor: each
// sets the flag under m_bridgeMutex and then wakes all waiters. Every waiter
// goes back through all of its checks after any wake-up, spurious ones
// included. One notify_one suffices where it is used: at most one thread of
// each kind waits (one consumer at a time, one producer), and a notify_one
// comes only from one of the two kinds, so its one possible waiter is the
// other: the consumer's wakes the producer, the producer's (at the source's
// end) wakes the consumer.
//
// Invariants:
//  - Only Seek clears the finished flag, and only under m_controlMutex after
//    its own stop has joined the producer. So while the flag is clear no stop
//    can be joining under m_threadMutex, and the consumer, holding
//    m_bridgeMutex, may take m_threadMutex to start a producer.
//  - A stopped producer still queues the future of the frame it was working
//    on, or stores its failure; queued futures and a stored failure stay for
//    later GetFrame calls, the failure once, after the futures queued before it.
//  - Interrupt pokes the source before it queues for m_controlMutex: a stop
//    holding that mutex may be joining a producer blocked in this very
//    source's read. It sets the flag, notes the seek count and pokes in one
//    hold of m_bridgeMutex, so no Seek comes between the poke and the count.
//    A Seek after the poke re-arms the source, and a consumer may then start
//    a producer that blocks in it; so while an Interrupt waits for
//    m_controlMutex (m_waitingInterrupts > 0) every stop pokes the source
//    again, and once the Interrupt holds m_controlMutex it pokes once more if
//    a Seek came in between (m_seekCount).
//  - The destructor's stop takes no m_controlMutex: it runs once the last
//    reference is gone, so no Seek, StopStream or Interrupt can be running
//    (each is called through a reference) or start; the producer holds no
//    reference and calls none of them. It joins the producer and releases the
//    transformers, without stopping them.
//  - Seek, StopStream, Interrupt and GetFrame refuse to run on the producer
//    thread (from the source's GetFrame or a Transform): a stop would join
//    the thread that called it, and GetFrame would wait for a frame that only
//    this thread can queue. They raise FilterException instead of hanging.
//    The producer clears its id before it ends: thread ids are reused, and a
//    later thread that got the same id must be served.
//
// What the compiler checks and what it does not. clang's -Wthread-safety
// checks each field's mutex and each function's held and excluded mutexes;
// only -Wthread-safety-beta checks the lock order (ACQUIRED_BEFORE), and
// scripts/thread-safety.sh (CI) builds with both as errors. Not checked by
// the compiler: that a condition-variable wait gives the mutex up while it
// sleeps (every waiter re-checks), which thread plays which role (one
// consumer, one producer), that no lock is held across the source's read, a
// Transform or a future's Get() (they are virtual calls into other code),
// the flag rules above, the pokes of a waiting Interrupt, the refusal on the
// producer thread, and that the source, the transformers and a glog sink do
// not call back into the bridge. The protocol is checked by model/bridge.pml
// (bash model/check.sh, exhaustively, which also requires the model to fail
// on a few faults of this code: no second look after the join, the poke in a
// hold of its own before the flag, the end-of-stream notify before the flag,
// Interrupt's flag set outside the mutex, its seek count taken after the
// poke, and m_controlMutex taken before the poke)
// and by the stress runs and the gate tests of the bridge: change the model
// together with this protocol.

using Base::Mutex;
using Base::MutexLock;
using Diagnostics::NanosSince;
using Diagnostics::ScopedElapsed;
using Diagnostics::SteadyClock;
using FramePtr = boost::intrusive_ptr<IDataVideo>;
using FuturePtr = std::shared_ptr<IDataVideoFuture>;
using TransformerPtr = boost::intrusive_ptr<IVideoContentTransformer>;

constexpr const char* kStatisticName =
    "Zolvane::Proc::`anonymous-namespace'::FerrolinkVideo::GetStatistic";

// The end of a frame, saturated at the int64 limits rather than wrapped into a
// position on the other side of the stream; the lower limit reads as unknown.
std::int64_t EndOf(const IDataVideo& frame) noexcept {
    std::int64_t end = 0;
    if (__builtin_add_overflow(frame.GetTimeStamp(), frame.GetDuration(), &end)) {
        end = frame.GetDuration() > 0 ? std::numeric_limits<std::int64_t>::max()
                                      : std::numeric_limits<std::int64_t>::min();
    }
    return end;
}

// The transformers of the bridge: one for every kind, or a single one for all.
// The entries stand in kind order (FF, OGL, RESERVED), the order of the
// visitor pass and of the statistics numbering.
struct TransformerTable {
    static constexpr std::array<std::uint8_t, 3> kKinds{FrameAllocType::FF, FrameAllocType::OGL,
                                                        FrameAllocType::RESERVED};
    static constexpr std::size_t kFF = 0;
    static constexpr std::size_t kOGL = 1;

    TransformerPtr single;
    std::array<TransformerPtr, kKinds.size()> byKind;

    // The one place that decides the transformer of a frame kind; null for none.
    TransformerPtr For(FrameAllocType kind) const {
        if (single)
            return single;
        for (std::size_t i = 0; i < kKinds.size(); ++i) {
            if (FrameAllocType(kKinds[i]) == kind)
                return byKind[i];
        }
        return nullptr;
    }
};

// The single transformer, else each transformer of the table in kind order.
template <class Visit>
void ForEachTransformer(const TransformerTable& table, Visit&& visit) {
    if (table.single) {
        visit(table.single);
        return;
    }
    for (const TransformerPtr& transformer : table.byKind) {
        if (transformer)
            visit(transformer);
    }
}

// Keeps the first failure of several.
void KeepFirst(std::exception_ptr& first, std::exception_ptr next) noexcept {
    if (next && !first)
        first = std::move(next);
}

// One record per failure; a failure to log must not become a second failure.
void LogFailure(const boost::exception_ptr& failure) noexcept {
    try {
        LOG(ERROR) << boost::diagnostic_information(failure, true);
    } catch (...) {
    }
}

class FerrolinkVideo final : public IFerrolinkVideo {
  public:
    FerrolinkVideo(const boost::intrusive_ptr<IStreamVideo>& source,
                   const boost::intrusive_ptr<const IEffectFactory>& effectFactory)
        : m_source(source), m_effectFactory(effectFactory) {
        SettingsFerrolinkVideo defaults;
        defaults.AllowFF(SettingsPixelFormatConverter(PixFmt::Yuv420p, true));
        Initialize(defaults);
    }

    // Joins the producer without stopping the transformers: releasing them
    // below destroys each one that nobody else holds, with its pool.
    ~FerrolinkVideo() override {
        try {
            {
                const MutexLock lock(m_bridgeMutex);
                m_finished = true;
            }
            m_wake.notify_all();
            // No m_controlMutex: see the protocol.
            JoinProducer();
        } catch (...) {
            LogFailure(boost::current_exception());
        }
    }

    FerrolinkVideo(const FerrolinkVideo&) = delete;
    FerrolinkVideo& operator=(const FerrolinkVideo&) = delete;

    ZOLVANE_REFCOUNT_IMPL()

    void Initialize(const Settings& settings) override {
        Initialize(dynamic_cast<const SettingsFerrolinkVideo&>(settings));
    }

    void Initialize(const Core::Property& /*parameters*/) override {
        FERROLINK_THROW(FilterException, "Deprecated method");
    }

    Core::Property GetSettings() const override {
        FERROLINK_THROW(FilterException, "Deprecated method");
    }

    std::int64_t GetLength() const override { return m_source->GetLength(); }

    std::int64_t GetPosition() const override {
        const MutexLock lock(m_bridgeMutex);
        return m_position != kUnknownPosition ? m_position : m_source->GetPosition();
    }

    boost::intrusive_ptr<IData> GetData() override { return GetFrame(); }

    void Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable> context) override {
        RefuseOnProducerThread("Seek");
        const MutexLock control(m_controlMutex);
        StopProducer();
        const MutexLock lock(m_bridgeMutex);
        m_finished = false;
        m_position = kUnknownPosition;
        ++m_seekCount;
        m_source->Seek(position, std::move(context));
    }

    std::string GetStreamName() const override { return m_source->GetStreamName(); }

    bool SetOption(const std::string& key, const std::string& value) override {
        return m_source->SetOption(key, value);
    }

    Core::Property GetStatistic() const override;

    void StopStream() override {
        RefuseOnProducerThread("StopStream");
        const MutexLock control(m_controlMutex);
        StopProducer();
        const MutexLock lock(m_bridgeMutex);
        m_position = kUnknownPosition;
    }

    bool IsFinished() const override {
        const MutexLock lock(m_bridgeMutex);
        return m_finished;
    }

    void Interrupt() override;
    void Accept(IStreamVisitor& visitor) override;
    FramePtr GetFrame() override;

    FormatCodecVideo GetFormatCodec() const override {
        const MutexLock lock(m_bridgeMutex);
        return m_source->GetFormatCodec();
    }

  private:
    struct FrameChoice {
        FramePtr frame;
        TransformerPtr transformer;
    };

    void Initialize(const SettingsFerrolinkVideo& settings) ZOLVANE_EXCLUDES(m_bridgeMutex);
    void BuildTransformers() ZOLVANE_REQUIRES(m_bridgeMutex, m_threadMutex);
    // Raises FilterException naming call when called on the producer thread.
    void RefuseOnProducerThread(const char* call) const;

    FuturePtr TakeNextFuture() ZOLVANE_EXCLUDES(m_bridgeMutex);
    void StartProducerIfNone() ZOLVANE_REQUIRES(m_bridgeMutex) ZOLVANE_EXCLUDES(m_threadMutex);
    void JoinProducer() ZOLVANE_EXCLUDES(m_bridgeMutex, m_threadMutex);
    // The one join of the producer.
    void JoinProducerLocked() ZOLVANE_REQUIRES(m_threadMutex) ZOLVANE_EXCLUDES(m_bridgeMutex);
    void StopProducer() ZOLVANE_REQUIRES(m_controlMutex)
        ZOLVANE_EXCLUDES(m_bridgeMutex, m_threadMutex);
    // Calls the source's Interrupt; returns what it raised, if anything.
    std::exception_ptr InterruptSource() noexcept ZOLVANE_REQUIRES(m_bridgeMutex);

    void ProducerThread() noexcept ZOLVANE_EXCLUDES(m_bridgeMutex);
    FrameChoice ReadNextFrame() ZOLVANE_EXCLUDES(m_bridgeMutex);
    bool QueueFuture(FuturePtr&& future) ZOLVANE_EXCLUDES(m_bridgeMutex);
    void StoreFailure(boost::exception_ptr&& failure) noexcept ZOLVANE_EXCLUDES(m_bridgeMutex);

    // Each mutex, what it guards and who waits on m_wake: the protocol above.
    Mutex m_controlMutex ZOLVANE_ACQUIRED_BEFORE(m_bridgeMutex);
    mutable Mutex m_bridgeMutex ZOLVANE_ACQUIRED_BEFORE(m_threadMutex);
    Mutex m_threadMutex;
    std::condition_variable m_wake;

    RefCountImpl m_refCount;
    const boost::intrusive_ptr<IStreamVideo> m_source;
    const boost::intrusive_ptr<const IEffectFactory> m_effectFactory;
    std::int64_t m_position ZOLVANE_GUARDED_BY(m_bridgeMutex) = kUnknownPosition;
    bool m_finished ZOLVANE_GUARDED_BY(m_bridgeMutex) = false;
    SettingsFerrolinkVideo m_settings ZOLVANE_GUARDED_BY(m_bridgeMutex);
    Base::FifoQueue<FuturePtr> m_pending ZOLVANE_GUARDED_BY(m_bridgeMutex);
    boost::exception_ptr m_failure ZOLVANE_GUARDED_BY(m_bridgeMutex);
    std::uint64_t m_seekCount ZOLVANE_GUARDED_BY(m_bridgeMutex) = 0;
    std::uint32_t m_waitingInterrupts ZOLVANE_GUARDED_BY(m_bridgeMutex) = 0;
    // Replaced with m_threadMutex held too, by a start (see the protocol).
    TransformerTable m_table ZOLVANE_GUARDED_BY(m_bridgeMutex);
    std::thread m_producer ZOLVANE_GUARDED_BY(m_threadMutex);
    // Set by the producer thread itself while it runs; empty otherwise.
    std::atomic<std::thread::id> m_producerId;
    std::atomic<std::int64_t> m_totalTime{0};   // consumer; relaxed, reset by Accept
    std::atomic<std::int64_t> m_waitTime{0};    // consumer; relaxed
    std::atomic<std::int64_t> m_threadTime{0};  // producer; relaxed
    std::int64_t m_threadPushTime ZOLVANE_GUARDED_BY(m_bridgeMutex) = 0;
    std::uint64_t m_framesDelivered ZOLVANE_GUARDED_BY(m_bridgeMutex) = 0;
};

void FerrolinkVideo::Initialize(const SettingsFerrolinkVideo& settings) {
    if (settings.isAllowed(FrameAllocType::FF)) {
        if (settings.GetFFFrameRestriction().GetPixFmts().empty()) {
            FERROLINK_THROW(std::invalid_argument,
                            "Incorrect filter settings: SysMem frame type required pixel format");
        }
    } else if (!settings.isAllowed(FrameAllocType::OGL) && !settings.GetTransformer()) {
        FERROLINK_THROW(std::invalid_argument,
                        "Incorrect filter settings: unavailable any output frame type");
    }
    const MutexLock lock(m_bridgeMutex);
    m_settings = settings;
}

// The new transformers are made before anything is replaced, so a failure
// leaves the previous ones in place.
void FerrolinkVideo::BuildTransformers() {
    TransformerTable table;
    table.single = m_settings.GetTransformer();
    if (!table.single) {
        const bool ff = m_settings.isAllowed(FrameAllocType::FF);
        const bool ogl = m_settings.isAllowed(FrameAllocType::OGL);
        SettingsPixelFormatConverter restriction;
        if (ff)
            restriction = m_settings.GetFFFrameRestriction();
        // A frame keeps its memory kind when that kind is allowed; otherwise
        // it moves to the other one. RESERVED frames find no transformer.
        if (ff) {
            table.byKind[TransformerTable::kFF] = MakeTransformer_ff_2_ff(restriction);
        } else if (ogl) {
            table.byKind[TransformerTable::kFF] = MakeTransformer_ff_2_ogl();
        }
        if (ogl) {
            table.byKind[TransformerTable::kOGL] = MakeTransformer_ogl_2_ogl();
        } else if (ff) {
            table.byKind[TransformerTable::kOGL] = MakeTransformer_ogl_2_ff(restriction);
        }
    }
    m_table = std::move(table);
    ForEachTransformer(m_table, [this](const TransformerPtr& transformer) {
        transformer->SetEffectFactory(m_effectFactory);
    });
}

// The producer sees its own id; any other thread sees another id or none,
// as the producer clears it before it ends.
void FerrolinkVideo::RefuseOnProducerThread(const char* call) const {
    if (m_producerId.load() == std::this_thread::get_id()) {
        FERROLINK_THROW(FilterException,
                        fmt::format("FerrolinkVideo::{} called on the bridge's producer thread "
                                    "(from the source's GetFrame or a Transform): it would "
                                    "wait for the thread it runs on",
                                    call));
    }
}

FramePtr FerrolinkVideo::GetFrame() {
    RefuseOnProducerThread("GetFrame");
    const ScopedElapsed totalTime(m_totalTime);

    const FuturePtr future = TakeNextFuture();
    if (!future)
        return nullptr;
    FramePtr frame;
    {
        const ScopedElapsed waitTime(m_waitTime);
        frame = future->Get();
    }
    // A future without a frame counts as no frame: nothing to take a position from.
    if (!frame)
        return nullptr;
    const std::int64_t end = EndOf(*frame);
    const MutexLock lock(m_bridgeMutex);
    m_position = end;
    ++m_framesDelivered;
    return frame;
}

FuturePtr FerrolinkVideo::TakeNextFuture() {
    MutexLock lock(m_bridgeMutex);
    for (;;) {
        if (!m_pending.empty()) {
            FuturePtr future = std::move(m_pending.front());
            m_pending.pop_front();
            // Waking the producer only at the minimum makes it refill in bursts.
            const bool wakeProducer =
                m_pending.size() <= m_settings.GetFrameCountRange().minFrameCount;
            lock.Unlock();
            if (wakeProducer)
                m_wake.notify_one();
            return future;
        }
        if (m_failure) {
            const boost::exception_ptr failure = std::exchange(m_failure, boost::exception_ptr());
            lock.Unlock();
            boost::rethrow_exception(failure);
        }
        if (m_finished) {
            lock.Unlock();
            JoinProducer();
            lock.Lock();
            // A producer that was stopped still queues the frame it was
            // working on, or fails on it; that comes before the end.
            if (m_pending.empty() && !m_failure && m_finished)
                return nullptr;
            continue;
        }
        StartProducerIfNone();
        // Back through the checks after every wake-up (see the protocol): a
        // Seek may have stopped the producer and cleared the flag meanwhile.
        lock.Wait(m_wake);
    }
}

// Called with the finished flag clear, so no stop is joining (see the protocol).
void FerrolinkVideo::StartProducerIfNone() {
    const MutexLock threadLock(m_threadMutex);
    if (m_producer.joinable())
        return;
    BuildTransformers();
    m_producer = std::thread(&FerrolinkVideo::ProducerThread, this);
}

void FerrolinkVideo::JoinProducer() {
    const MutexLock threadLock(m_threadMutex);
    JoinProducerLocked();
}

void FerrolinkVideo::JoinProducerLocked() {
    if (m_producer.joinable())
        m_producer.join();
}

// Leaves the pending queue and a stored failure for later GetFrame calls.
void FerrolinkVideo::StopProducer() {
    TransformerTable table;
    {
        const MutexLock lock(m_bridgeMutex);
        m_finished = true;
        table = m_table;
        // The second poke for a waiting Interrupt (see the protocol). That
        // Interrupt reports a failure of its own poke; this one's is dropped.
        if (m_waitingInterrupts > 0)
            InterruptSource();
    }
    m_wake.notify_all();
    const MutexLock threadLock(m_threadMutex);
    JoinProducerLocked();
    ForEachTransformer(table, [](const TransformerPtr& transformer) { transformer->Stop(); });
}

void FerrolinkVideo::ProducerThread() noexcept {
    const StackDebugInfo::Descr descr("Proc/Filters/Ferrolink/FerrolinkVideo", "ProducerThread");
    // Named, so a count of the process's threads can tell the producers.
    pthread_setname_np(pthread_self(), "ferrolink-prod");
    m_producerId.store(std::this_thread::get_id());
    // Cleared on every way out, once the thread has nothing left to do here.
    struct ClearId {
        std::atomic<std::thread::id>& id;
        ~ClearId() { id.store(std::thread::id()); }
    } const clearId{m_producerId};
    boost::exception_ptr failure;
    try {
        for (;;) {
            FuturePtr future;
            {
                const FrameChoice choice = ReadNextFrame();
                if (!choice.frame)
                    return;
                if (!choice.transformer) {
                    FERROLINK_THROW(std::logic_error, "Transformer not found");
                }
                future = choice.transformer->Transform(choice.frame);
            }
            if (!QueueFuture(std::move(future)))
                return;
        }
    } catch (...) {
        failure = boost::current_exception();
    }
    // Stored only once the handler has destroyed the original exception: the
    // stored copy may share parts with it (a standard exception's message),
    // and the producer must be done with those before a consumer sees them.
    StoreFailure(std::move(failure));
}

// Reads the next source frame and picks its transformer; records the end of
// the source. The thread time runs until the bridge mutex has been released.
FerrolinkVideo::FrameChoice FerrolinkVideo::ReadNextFrame() {
    const ScopedElapsed threadTime(m_threadTime);

    FrameChoice choice{m_source->GetFrame(), nullptr};
    MutexLock lock(m_bridgeMutex);
    if (!choice.frame) {
        m_finished = true;
        lock.Unlock();
        m_wake.notify_one();
        return choice;
    }
    choice.transformer = m_table.For(choice.frame->GetFrameAllocType());
    return choice;
}

// Queues the future and waits for room; false once the producer must end.
bool FerrolinkVideo::QueueFuture(FuturePtr&& future) {
    MutexLock lock(m_bridgeMutex);
    const SteadyClock::time_point start = SteadyClock::now();
    m_pending.push_back(std::move(future));
    lock.Unlock();
    m_wake.notify_all();
    lock.Lock();
    lock.Await(m_wake, [&]() ZOLVANE_REQUIRES(m_bridgeMutex) {
        return m_finished || m_pending.size() < m_settings.GetFrameCountRange().maxFrameCount;
    });
    m_threadPushTime += NanosSince(start);
    return !m_finished;
}

// Whatever fails in here, the finished flag ends up set and every waiter is
// woken, so no consumer sleeps on.
void FerrolinkVideo::StoreFailure(boost::exception_ptr&& failure) noexcept {
    try {
        const MutexLock lock(m_bridgeMutex);
        m_failure = std::move(failure);
        m_finished = true;
        LogFailure(m_failure);
    } catch (...) {
        // Only taking the mutex can fail above; try once more for the flag.
        try {
            const MutexLock lock(m_bridgeMutex);
            m_finished = true;
        } catch (...) {
        }
    }
    m_wake.notify_all();
}

// The pokes of the source and why there are three: see the protocol. A
// failure of the source's Interrupt passes on after the producer is stopped.
void FerrolinkVideo::Interrupt() {
    RefuseOnProducerThread("Interrupt");
    std::exception_ptr sourceFailure;
    // The flag, the seek count and the poke in one hold of the mutex: no
    // Seek can come between the poke and the count, so one that re-arms the
    // source after the poke is noticed below.
    std::uint64_t seeksAtFlag = 0;
    {
        const MutexLock lock(m_bridgeMutex);
        m_finished = true;
        seeksAtFlag = m_seekCount;
        ++m_waitingInterrupts;
        KeepFirst(sourceFailure, InterruptSource());
    }
    m_wake.notify_all();
    try {
        m_controlMutex.Lock();
    } catch (...) {
        const MutexLock lock(m_bridgeMutex);
        --m_waitingInterrupts;
        throw;
    }
    MutexLock control(m_controlMutex, std::adopt_lock);
    {
        const MutexLock lock(m_bridgeMutex);
        --m_waitingInterrupts;
        if (m_seekCount != seeksAtFlag) {
            m_finished = true;
            KeepFirst(sourceFailure, InterruptSource());
        }
    }
    StopProducer();
    control.Unlock();
    if (sourceFailure)
        std::rethrow_exception(sourceFailure);
}

std::exception_ptr FerrolinkVideo::InterruptSource() noexcept {
    try {
        m_source->Interrupt();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

void FerrolinkVideo::Accept(IStreamVisitor& visitor) {
    const MutexLock lock(m_bridgeMutex);
    std::weak_ptr<PipelineConfiguration> weakConfiguration;
    Visitors::ProcessStandartVisitors(visitor, "FerrolinkVideo", nullptr, &weakConfiguration);
    const std::shared_ptr<PipelineConfiguration> configuration = weakConfiguration.lock();
    if (configuration && configuration->resetStatistics) {
        m_totalTime.store(0, std::memory_order_relaxed);
        m_framesDelivered = 0;
    }
    ForEachTransformer(
        m_table, [&visitor](const TransformerPtr& transformer) { transformer->Accept(visitor); });
    m_source->Accept(visitor);
}

Core::Property FerrolinkVideo::GetStatistic() const {
    const MutexLock lock(m_bridgeMutex);
    const double divisor = m_framesDelivered == 0 ? 1.0 : static_cast<double>(m_framesDelivered);
    const std::int64_t threadTime = m_threadTime.load(std::memory_order_relaxed);

    Core::Property node =
        Diagnostics::MakeNode(Diagnostics::NodeKind::Bridge, kStatisticName,
                              m_totalTime.load(std::memory_order_relaxed), m_framesDelivered);
    node.SetChild("wait time",
                  Core::Utils::ToFPSeconds(m_waitTime.load(std::memory_order_relaxed)));
    node.SetChild("Thread time", Core::Utils::ToFPSeconds(threadTime));
    node.SetChild("Thread push time", Core::Utils::ToFPSeconds(m_threadPushTime));
    node.SetChild("Thread ms per frame",
                  static_cast<double>(Core::Utils::ToMS(threadTime)) / divisor);
    // Numbered from 0 over the transformers present, in the walk's order.
    const char* const prefix = m_table.single ? "SingleTransformer_" : "Transformer_";
    std::int32_t index = 0;
    ForEachTransformer(m_table, [&](const TransformerPtr& transformer) {
        node.Add(fmt::format("{}{}", prefix, index), transformer->GetStatistics());
        ++index;
    });

    Core::Property tree = m_source->GetStatistic();
    tree.Add(std::move(node));
    return tree;
}

}  // namespace

boost::intrusive_ptr<IFerrolinkVideo> CreateFerrolinkVideo(
    const boost::intrusive_ptr<IStreamVideo>& source,
    const boost::intrusive_ptr<const IEffectFactory>& effectFactory) {
    if (!source)
        FERROLINK_THROW(std::invalid_argument, "FerrolinkVideo needs a source stream");
    return new FerrolinkVideo(source, effectFactory);
}

}  // namespace Zolvane::Proc
