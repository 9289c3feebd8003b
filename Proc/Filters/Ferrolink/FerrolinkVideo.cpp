#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"

#include <algorithm>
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

#include <fmt/format.h>
#include <glog/logging.h>
#include <boost/container/small_vector.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Proc/diagnostics/ElapsedTime.h"
#include "Proc/diagnostics/Exceptions.h"
#include "Proc/diagnostics/StatisticsNode.h"
#include "Proc/diagnostics/Throw.h"
#include "Zolvane/Core/FifoQueue.h"
#include "Zolvane/Core/Statistics.h"
#include "Zolvane/Exception.h"

namespace Zolvane::Proc {
namespace {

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
    // below destroys each one that nobody else holds, with its workers.
    ~FerrolinkVideo() override {
        try {
            {
                std::lock_guard lock(m_bridgeMutex);
                m_finished = true;
            }
            m_wake.notify_all();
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
        std::lock_guard lock(m_bridgeMutex);
        return m_position != kUnknownPosition ? m_position : m_source->GetPosition();
    }

    boost::intrusive_ptr<IData> GetData() override { return GetFrame(); }

    void Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable> context) override {
        std::lock_guard control(m_controlMutex);
        StopProducer();
        std::lock_guard lock(m_bridgeMutex);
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
        std::lock_guard control(m_controlMutex);
        StopProducer();
        std::lock_guard lock(m_bridgeMutex);
        m_position = kUnknownPosition;
    }

    bool IsFinished() const override {
        std::lock_guard lock(m_bridgeMutex);
        return m_finished;
    }

    void Interrupt() override;
    void Accept(IStreamVisitor& visitor) override;
    FramePtr GetFrame() override;

    FormatCodecVideo GetFormatCodec() const override {
        std::lock_guard lock(m_bridgeMutex);
        return m_source->GetFormatCodec();
    }

  private:
    struct FrameChoice {
        FramePtr frame;
        TransformerPtr transformer;
    };
    using TableEntry = std::pair<FrameAllocType, TransformerPtr>;

    void Initialize(const SettingsFerrolinkVideo& settings);
    void BuildTransformers();
    void SetTableEntry(FrameAllocType kind, TransformerPtr transformer);
    TransformerPtr ChooseTransformer(FrameAllocType kind) const;

    FuturePtr TakeNextFuture();
    void StartProducerIfNone();
    void JoinProducer();
    void StopProducer();
    std::exception_ptr PokeSource() noexcept;

    void ProducerThread() noexcept;
    FrameChoice ReadNextFrame();
    bool QueueFuture(FuturePtr&& future);
    void StoreFailure(boost::exception_ptr&& failure) noexcept;

    RefCountImpl m_refCount;
    const boost::intrusive_ptr<IStreamVideo> m_source;
    const boost::intrusive_ptr<const IEffectFactory> m_effectFactory;
    std::int64_t m_position = kUnknownPosition;  // guarded by m_bridgeMutex
    bool m_finished = false;                     // guarded by m_bridgeMutex
    SettingsFerrolinkVideo m_settings;           // guarded by m_bridgeMutex
    Core::FifoQueue<FuturePtr> m_pending;        // guarded by m_bridgeMutex
    // Both written with m_bridgeMutex and m_threadMutex held, so either one
    // suffices to read them. The table keeps the insertion order 1, 2, 4 that
    // the visitor pass and the statistics numbering walk.
    TransformerPtr m_singleTransformer;
    boost::container::small_vector<TableEntry, 3> m_transformers;
    std::atomic<std::int64_t> m_totalTime{0};   // consumer; relaxed, reset by Accept
    std::atomic<std::int64_t> m_waitTime{0};    // consumer; relaxed
    std::atomic<std::int64_t> m_threadTime{0};  // producer; relaxed
    std::int64_t m_threadPushTime = 0;          // guarded by m_bridgeMutex
    std::uint64_t m_framesDelivered = 0;        // guarded by m_bridgeMutex
    std::thread m_producer;                     // guarded by m_threadMutex
    // Lock order: m_controlMutex, m_bridgeMutex, m_threadMutex.
    mutable std::mutex m_bridgeMutex;
    std::mutex m_threadMutex;
    // Serialises Seek, StopStream and the stop of Interrupt, so that no Seek
    // clears the finished flag between another stop's flag and its join.
    std::mutex m_controlMutex;
    std::uint64_t m_seekCount = 0;  // guarded by m_bridgeMutex; lets Interrupt see a Seek
    std::uint32_t m_waitingInterrupts =
        0;  // guarded by m_bridgeMutex; Interrupts before the control mutex
    std::condition_variable m_wake;  // with m_bridgeMutex
    boost::exception_ptr m_failure;  // guarded by m_bridgeMutex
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
    std::lock_guard lock(m_bridgeMutex);
    m_settings = settings;
}

// Runs with m_bridgeMutex and m_threadMutex held while no producer exists.
// The new transformers are made before anything is replaced, so a failure
// leaves the previous ones in place.
void FerrolinkVideo::BuildTransformers() {
    if (const TransformerPtr& single = m_settings.GetTransformer()) {
        single->SetEffectFactory(m_effectFactory);
        m_singleTransformer = single;
        m_transformers.clear();
        return;
    }
    const bool ff = m_settings.isAllowed(FrameAllocType::FF);
    const bool ogl = m_settings.isAllowed(FrameAllocType::OGL);
    SettingsPixelFormatConverter restriction;
    if (ff)
        restriction = m_settings.GetFFFrameRestriction();

    // A frame keeps its memory kind when that kind is allowed; otherwise it
    // moves to the other one.
    TransformerPtr forFF;
    if (ff) {
        forFF = MakeTransformer_ff_2_ff(restriction);
    } else if (ogl) {
        forFF = MakeTransformer_ff_2_ogl();
    }
    TransformerPtr forOGL;
    if (ogl) {
        forOGL = MakeTransformer_ogl_2_ogl();
    } else if (ff) {
        forOGL = MakeTransformer_ogl_2_ff(restriction);
    }

    m_singleTransformer = nullptr;
    SetTableEntry(FrameAllocType::FF, std::move(forFF));
    SetTableEntry(FrameAllocType::OGL, std::move(forOGL));
    SetTableEntry(FrameAllocType::RESERVED, nullptr);
    for (const auto& [kind, transformer] : m_transformers) {
        if (transformer)
            transformer->SetEffectFactory(m_effectFactory);
    }
}

void FerrolinkVideo::SetTableEntry(FrameAllocType kind, TransformerPtr transformer) {
    const auto entry = std::find_if(m_transformers.begin(), m_transformers.end(),
                                    [kind](const TableEntry& e) { return e.first == kind; });
    if (entry != m_transformers.end()) {
        entry->second = std::move(transformer);
    } else {
        m_transformers.emplace_back(kind, std::move(transformer));
    }
}

// The one place that decides the transformer of a frame kind; null for none.
TransformerPtr FerrolinkVideo::ChooseTransformer(FrameAllocType kind) const {
    if (m_singleTransformer)
        return m_singleTransformer;
    for (const auto& [entryKind, transformer] : m_transformers) {
        if (entryKind == kind)
            return transformer;
    }
    return nullptr;
}

FramePtr FerrolinkVideo::GetFrame() {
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
    std::lock_guard lock(m_bridgeMutex);
    m_position = end;
    ++m_framesDelivered;
    return frame;
}

FuturePtr FerrolinkVideo::TakeNextFuture() {
    std::unique_lock lock(m_bridgeMutex);
    for (;;) {
        if (!m_pending.empty()) {
            FuturePtr future = std::move(m_pending.front());
            m_pending.pop_front();
            // Waking the producer only at the minimum makes it refill in bursts.
            const bool wakeProducer =
                m_pending.size() <= m_settings.GetFrameCountRange().minFrameCount;
            lock.unlock();
            if (wakeProducer)
                m_wake.notify_one();
            return future;
        }
        if (m_failure) {
            const boost::exception_ptr failure = std::exchange(m_failure, boost::exception_ptr());
            lock.unlock();
            boost::rethrow_exception(failure);
        }
        if (m_finished) {
            lock.unlock();
            JoinProducer();
            lock.lock();
            // A producer that was stopped still queues the frame it was
            // working on, or fails on it; that comes before the end.
            if (m_pending.empty() && !m_failure && m_finished)
                return nullptr;
            continue;
        }
        StartProducerIfNone();
        // A plain wait, and every wake-up goes back through the checks above:
        // a Seek may stop the producer and clear the finished flag before this
        // thread holds the mutex again, and only the checks start a new one.
        m_wake.wait(lock);
    }
}

// Runs with m_bridgeMutex held and the finished flag clear. No stop can be
// joining under m_threadMutex then: a stop sets the flag first, and only a
// Seek clears it, after its own stop, under m_controlMutex.
void FerrolinkVideo::StartProducerIfNone() {
    std::lock_guard threadLock(m_threadMutex);
    if (m_producer.joinable())
        return;
    BuildTransformers();
    m_producer = std::thread(&FerrolinkVideo::ProducerThread, this);
}

void FerrolinkVideo::JoinProducer() {
    std::lock_guard threadLock(m_threadMutex);
    if (m_producer.joinable())
        m_producer.join();
}

// Leaves the pending queue and a stored failure for later GetFrame calls.
void FerrolinkVideo::StopProducer() {
    {
        std::lock_guard lock(m_bridgeMutex);
        m_finished = true;
        // An Interrupt waiting for the control mutex has poked the source
        // already, but a Seek since may have re-armed it, and the join below
        // would then wait on a read that only that Interrupt meant to end.
        // That Interrupt reports a failure of its own poke; this one's is dropped.
        if (m_waitingInterrupts > 0)
            PokeSource();
    }
    m_wake.notify_all();
    std::lock_guard threadLock(m_threadMutex);
    if (m_producer.joinable())
        m_producer.join();
    if (m_singleTransformer)
        m_singleTransformer->Stop();
    for (const auto& [kind, transformer] : m_transformers) {
        if (transformer)
            transformer->Stop();
    }
}

void FerrolinkVideo::ProducerThread() noexcept {
    const StackDebugInfo::Descr descr("Proc/Filters/Ferrolink/FerrolinkVideo", "ProducerThread");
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
    std::unique_lock lock(m_bridgeMutex);
    if (!choice.frame) {
        m_finished = true;
        lock.unlock();
        m_wake.notify_one();
        return choice;
    }
    choice.transformer = ChooseTransformer(choice.frame->GetFrameAllocType());
    return choice;
}

// Queues the future and waits for room; false once the producer must end.
bool FerrolinkVideo::QueueFuture(FuturePtr&& future) {
    std::unique_lock lock(m_bridgeMutex);
    const SteadyClock::time_point start = SteadyClock::now();
    m_pending.push_back(std::move(future));
    lock.unlock();
    m_wake.notify_all();
    lock.lock();
    m_wake.wait(lock, [this] {
        return m_finished || m_pending.size() < m_settings.GetFrameCountRange().maxFrameCount;
    });
    m_threadPushTime += NanosSince(start);
    return !m_finished;
}

// Whatever fails in here, the finished flag ends up set and every waiter is
// woken, so no consumer sleeps on.
void FerrolinkVideo::StoreFailure(boost::exception_ptr&& failure) noexcept {
    try {
        std::lock_guard lock(m_bridgeMutex);
        m_failure = std::move(failure);
        m_finished = true;
        LogFailure(m_failure);
    } catch (...) {
        // Only taking the mutex can fail above; try once more for the flag.
        try {
            std::lock_guard lock(m_bridgeMutex);
            m_finished = true;
        } catch (...) {
        }
    }
    m_wake.notify_all();
}

// The source is poked before the control mutex is queued for: a Seek holding
// it may be joining a producer that is stuck in this very source's read. A
// Seek that runs after the poke restarts the source, and a consumer may then
// start a producer that waits in it; so while this call waits for the control
// mutex, every stop pokes the source again (m_waitingInterrupts), and once
// the control mutex is held, with the flag set and no Seek able to clear it,
// the source is poked once more if a Seek came in between. A failure of the
// source's Interrupt passes on after the producer is stopped.
void FerrolinkVideo::Interrupt() {
    std::exception_ptr sourceFailure;
    const auto pokeSource = [&] {
        std::exception_ptr failure = PokeSource();
        if (failure && !sourceFailure)
            sourceFailure = std::move(failure);
    };
    // The seek count is taken with the flag: a Seek that clears the flag
    // again before the poke is then noticed below as well.
    std::uint64_t seeksAtFlag = 0;
    {
        std::lock_guard lock(m_bridgeMutex);
        m_finished = true;
        seeksAtFlag = m_seekCount;
        ++m_waitingInterrupts;
    }
    m_wake.notify_all();
    {
        std::lock_guard lock(m_bridgeMutex);
        pokeSource();
    }
    std::unique_lock control(m_controlMutex, std::defer_lock);
    try {
        control.lock();
    } catch (...) {
        std::lock_guard lock(m_bridgeMutex);
        --m_waitingInterrupts;
        throw;
    }
    {
        std::lock_guard lock(m_bridgeMutex);
        --m_waitingInterrupts;
        if (m_seekCount != seeksAtFlag) {
            m_finished = true;
            pokeSource();
        }
    }
    StopProducer();
    control.unlock();
    if (sourceFailure)
        std::rethrow_exception(sourceFailure);
}

// Calls the source's Interrupt (with m_bridgeMutex held) and returns what it
// raised, if anything.
std::exception_ptr FerrolinkVideo::PokeSource() noexcept {
    try {
        m_source->Interrupt();
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

void FerrolinkVideo::Accept(IStreamVisitor& visitor) {
    std::lock_guard lock(m_bridgeMutex);
    std::weak_ptr<PipelineConfiguration> weakConfiguration;
    Visitors::ProcessStandartVisitors(visitor, "FerrolinkVideo", nullptr, &weakConfiguration);
    const std::shared_ptr<PipelineConfiguration> configuration = weakConfiguration.lock();
    if (configuration && configuration->resetStatistics) {
        m_totalTime.store(0, std::memory_order_relaxed);
        m_framesDelivered = 0;
    }
    if (m_singleTransformer)
        m_singleTransformer->Accept(visitor);
    for (const auto& [kind, transformer] : m_transformers) {
        if (transformer)
            transformer->Accept(visitor);
    }
    m_source->Accept(visitor);
}

Core::Property FerrolinkVideo::GetStatistic() const {
    std::lock_guard lock(m_bridgeMutex);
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
    if (m_singleTransformer) {
        node.Add(fmt::format("SingleTransformer_{}", 0), m_singleTransformer->GetStatistics());
    } else {
        std::int32_t index = 0;
        for (const auto& [kind, transformer] : m_transformers) {
            if (!transformer)
                continue;
            node.Add(fmt::format("Transformer_{}", index), transformer->GetStatistics());
            ++index;
        }
    }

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
