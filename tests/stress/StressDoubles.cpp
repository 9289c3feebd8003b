/*
 * Scripted source, transformer and effect factory whose behaviour is computed from hashes instead
 * of drawn from a generator, so a seed replays the same choices under any thread schedule. A read
 * claims an epoch and index under the source's lock, hashes them, and from the result idles, ends,
 * blocks, raises or builds a frame. The transformer hashes the stamp of the frame it is given to
 * choose between raising, returning a future that raises, and passing the frame on. Both write to
 * the shared Ledger before the outcome leaves them, so a checker on another thread finds the entry
 * already there.
 */
#include "stress/StressDoubles.h"

#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/diagnostics/StatisticsNode.h"
#include "support/ScriptedSource.h"

namespace Zolvane::Proc::Testing {
namespace {

// The order is part of the script: a read picks its entry by hash modulo the array size, so
// reordering or extending the list changes what existing seeds replay.
constexpr PixFmt kSourceFormats[] = {PixFmt::Rgba, PixFmt::Bgra, PixFmt::Rgb24, PixFmt::Yuv444p};

// The SplitMix64 step, relying on unsigned wraparound. The initial addition keeps an input of zero
// from mapping to zero.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// 0 never hits and 1000 or more always does; 20 hits when the last three decimal digits of h are
// below 020.
bool Chance(std::uint64_t h, unsigned permille) {
    return h % 1000 < permille;
}

// Epoch and index of a stamp: 3000070 gives "[3:7]". The closing bracket matters because the log
// check searches for messages as substrings, and "[3:7" would also match "[3:70]".
std::string StampText(std::int64_t stamp) {
    return "[" + std::to_string(stamp / kEpochSpan) + ":" +
           std::to_string(stamp % kEpochSpan / kFrameDuration) + "]";
}

class FailingFuture final : public IDataVideoFuture {
  public:
    explicit FailingFuture(std::string message) : m_message(std::move(message)) {}
    boost::intrusive_ptr<IDataVideo> Get() override { throw std::runtime_error(m_message); }

  private:
    const std::string m_message;
};

// Forwards to the effect it wraps; counts itself alive.
class CountedEffect final : public IOneInputEffectVideo, public Testing::LiveCount<CountedEffect> {
  public:
    explicit CountedEffect(boost::intrusive_ptr<IOneInputEffectVideo> inner)
        : m_inner(std::move(inner)) {}

    ZOLVANE_REFCOUNT_IMPL()

    void SetSettings(const Settings& settings) override { m_inner->SetSettings(settings); }
    bool ProcessFrame(boost::intrusive_ptr<IDataVideo>& frame) override {
        return m_inner->ProcessFrame(frame);
    }
    Core::Property GetStatistics() const override { return m_inner->GetStatistics(); }

  private:
    ~CountedEffect() override = default;

    RefCountImpl m_refCount;
    const boost::intrusive_ptr<IOneInputEffectVideo> m_inner;
};

}  // namespace

// The nesting makes the order of a and b count, so epoch 1 index 2 and epoch 2 index 1 get
// separate scripts.
std::uint64_t Hash(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
    return Mix(seed ^ Mix(a ^ Mix(b)));
}

void BusyWork(std::uint64_t h) {
    // 0 to 47 rounds; from round 32 on, the low bits of h are used again to choose between
    // yielding and spinning.
    const unsigned rounds = static_cast<unsigned>(h % 48);
    // volatile keeps the compiler from removing the spin loop, whose result nobody reads.
    volatile unsigned sink = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        if ((h >> (i % 32)) & 1U) {
            std::this_thread::yield();
        } else {
            for (unsigned j = 0; j < 64; ++j)
                sink = sink + j;
        }
    }
}

void Ledger::AddProduced(std::int64_t stamp) {
    std::lock_guard lock(m_mutex);
    m_produced.insert(stamp);
}

bool Ledger::WasProduced(std::int64_t stamp) const {
    std::lock_guard lock(m_mutex);
    return m_produced.count(stamp) != 0;
}

void Ledger::AddProducerFailure(const std::string& message) {
    std::lock_guard lock(m_mutex);
    m_producerFailures.insert(message);
}

void Ledger::AddFutureFailure(const std::string& message) {
    std::lock_guard lock(m_mutex);
    m_futureFailures.insert(message);
}

bool Ledger::IsProducerFailure(const std::string& message) const {
    std::lock_guard lock(m_mutex);
    return m_producerFailures.count(message) != 0;
}

bool Ledger::IsFutureFailure(const std::string& message) const {
    std::lock_guard lock(m_mutex);
    return m_futureFailures.count(message) != 0;
}

// Returns a copy made under the lock, so the caller can iterate while other threads go on adding.
std::vector<std::string> Ledger::ProducerFailures() const {
    std::lock_guard lock(m_mutex);
    return {m_producerFailures.begin(), m_producerFailures.end()};
}

// The ledger is held by reference and must outlive the source.
StressSource::StressSource(const SourceScript& script, Ledger& ledger)
    : m_script(script), m_ledger(ledger) {}

StressSource::~StressSource() = default;

void StressSource::Seek(std::int64_t /*position*/,
                        boost::intrusive_ptr<IRefCountable> /*context*/) {
    std::lock_guard lock(m_mutex);
    // Stamps of the new epoch exceed all earlier ones as long as an epoch has fewer than 100000
    // reads (kEpochSpan / kFrameDuration).
    ++m_epoch;
    m_next = 0;
    m_interrupted = false;
}

Core::Property StressSource::GetStatistic() const {
    std::lock_guard lock(m_mutex);
    Core::Property root("StressSource");
    root.Add(Core::Property("epoch", static_cast<std::uint64_t>(m_epoch)));
    return root;
}

bool StressSource::IsFinished() const {
    std::lock_guard lock(m_mutex);
    return m_next >= m_script.length;
}

void StressSource::Interrupt() {
    {
        // Set under the mutex so that a read between testing the flag and going to sleep cannot
        // miss the notification.
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
    }
    m_interruptedChanged.notify_all();
}

void StressSource::Accept(IStreamVisitor& visitor) {
    Visitors::ProcessStandartVisitors(visitor, "StressSource", nullptr, nullptr);
}

boost::intrusive_ptr<IDataVideo> StressSource::GetFrame() {
    std::int64_t epoch = 0;
    std::int64_t index = 0;
    {
        // Epoch and index are taken together, so a concurrent Seek() cannot mix two epochs in one
        // stamp. The lock ends here to let Seek() and Interrupt() run during the busy work.
        std::lock_guard lock(m_mutex);
        epoch = m_epoch;
        index = m_next++;
    }
    // Epoch 2, index 5 gives 2000050.
    const std::int64_t stamp = epoch * kEpochSpan + index * kFrameDuration;
    const std::uint64_t h =
        Hash(m_script.seed, static_cast<std::uint64_t>(epoch), static_cast<std::uint64_t>(index));
    BusyWork(h);
    if (index >= m_script.length)
        return nullptr;
    // Each decision shifts h by a different amount, so that blocking, failing and the memory kind
    // do not simply follow one another.
    if (Chance(h >> 10, m_script.blockPermille)) {
        std::unique_lock lock(m_mutex);
        // Returns at once if the interrupt came first. A read that got here never yields a frame:
        // it ends in null or raises.
        m_interruptedChanged.wait(lock, [this] { return m_interrupted; });
        if (!m_script.raiseWhenInterrupted)
            return nullptr;
        const std::string message = "read interrupted at " + StampText(stamp);
        m_ledger.AddProducerFailure(message);
        throw std::runtime_error(message);
    }
    if (Chance(h >> 20, m_script.failPermille)) {
        const std::string message = "source failed at " + StampText(stamp);
        m_ledger.AddProducerFailure(message);
        throw std::runtime_error(message);
    }

    ScriptedFrame entry;
    const bool gpu = m_script.kinds == SourceKinds::OGL ||
                     (m_script.kinds == SourceKinds::Mixed && ((h >> 30) & 1U) != 0);
    entry.kind = gpu ? FrameAllocType::OGL : FrameAllocType::FF;
    entry.pixFmt = kSourceFormats[(h >> 32) % std::size(kSourceFormats)];
    entry.timeStamp = stamp;
    entry.duration = kFrameDuration;
    m_ledger.AddProduced(stamp);
    return MakeFrame(entry);
}

StressTransformer::StressTransformer(const TransformerScript& script, Ledger& ledger)
    : m_script(script), m_ledger(ledger) {}

StressTransformer::~StressTransformer() = default;

Core::Property StressTransformer::GetStatistics() const {
    return Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer,
                                 "StressTransformer::GetStatistics", GetTransformTime(),
                                 GetTransformCount());
}

std::shared_ptr<IDataVideoFuture> StressTransformer::DoTransform(
    const boost::intrusive_ptr<IDataVideo>& frame) {
    const std::int64_t stamp = frame->GetTimeStamp();
    // The seed is altered because a run gives source and transformer the same one, and their
    // choices should not coincide.
    const std::uint64_t h = Hash(m_script.seed ^ 0x5eedULL, static_cast<std::uint64_t>(stamp), 0);
    if (Chance(h, m_script.throwPermille)) {
        const std::string message = "transform failed at " + StampText(stamp);
        m_ledger.AddProducerFailure(message);
        throw std::runtime_error(message);
    }
    if (Chance(h >> 20, m_script.futurePermille)) {
        const std::string message = "future failed at " + StampText(stamp);
        // Entered when the future is made, not when Get() raises, so the ledger may hold failures
        // nobody ever sees if the future is dropped.
        m_ledger.AddFutureFailure(message);
        return std::make_shared<FailingFuture>(message);
    }
    return std::make_shared<FrameGetter>(frame);
}

CountingEffectFactory::CountingEffectFactory(boost::intrusive_ptr<const IEffectFactory> inner)
    : m_inner(std::move(inner)) {}

boost::intrusive_ptr<IOneInputEffectVideo> CountingEffectFactory::CreateEffect(
    const std::string& settingsClassId, const std::string& implName,
    const boost::intrusive_ptr<IRefCountable>& owner) const {
    boost::intrusive_ptr<IOneInputEffectVideo> effect =
        m_inner->CreateEffect(settingsClassId, implName, owner);
    // A null from the inner factory stays null instead of becoming a wrapper around nothing, and
    // is not counted.
    if (!effect)
        return nullptr;
    return new CountedEffect(std::move(effect));
}

std::int64_t CountingEffectFactory::LiveEffects() {
    return CountedEffect::Alive();
}

}  // namespace Zolvane::Proc::Testing
