// Doubles of the randomized bridge stress, all driven by the seed of a run.
//
// StressSource hands out frames whose time stamps encode where they come
// from: stamp = epoch * kEpochSpan + index * kFrameDuration, where the epoch
// counts the source's Seek() calls and the index the reads since the last
// one. What a read does (its memory kind, whether it fails, blocks until
// Interrupt() or spins a little first) is a pure function of the seed, the
// epoch and the index, so the same seed scripts the same source whatever the
// schedule. A Seek() restarts the script in a new epoch; Interrupt() releases
// a blocked read and keeps later reads from blocking until the next Seek().
//
// StressTransformer is a settings transformer whose Transform() or future
// fails at frames chosen the same way. CountingEffectFactory wraps another
// factory and counts the effects it hands out that are still alive.
//
// Every frame produced and every failure raised is entered in a Ledger, which
// the run checks the consumer's observations and the error log against. All
// members may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "Zolvane/Proc/Effects.h"
#include "Zolvane/Proc/Streams.h"
#include "support/LiveCount.h"

namespace Zolvane::Proc::Testing {

inline constexpr std::int64_t kEpochSpan = 1'000'000;
inline constexpr std::int64_t kFrameDuration = 10;

// A well-mixed 64-bit value of its inputs.
std::uint64_t Hash(std::uint64_t seed, std::uint64_t a, std::uint64_t b);

// A few spins or yields, as many as h says: shapes the schedule, waits for nothing.
void BusyWork(std::uint64_t h);

class Ledger {
  public:
    void AddProduced(std::int64_t stamp);
    bool WasProduced(std::int64_t stamp) const;
    // Failures raised on the producer thread: stored, logged and delivered by the bridge.
    void AddProducerFailure(const std::string& message);
    // Failures raised by a future's Get(), on the consumer thread.
    void AddFutureFailure(const std::string& message);
    bool IsProducerFailure(const std::string& message) const;
    bool IsFutureFailure(const std::string& message) const;
    std::vector<std::string> ProducerFailures() const;

  private:
    mutable std::mutex m_mutex;
    std::set<std::int64_t> m_produced;         // guarded by m_mutex
    std::set<std::string> m_producerFailures;  // guarded by m_mutex
    std::set<std::string> m_futureFailures;    // guarded by m_mutex
};

enum class SourceKinds { FF, OGL, Mixed };

struct SourceScript {
    std::uint64_t seed = 0;
    std::int64_t length = 20;  // reads per epoch before the end
    SourceKinds kinds = SourceKinds::FF;
    unsigned failPermille = 0;   // reads that raise
    unsigned blockPermille = 0;  // reads that block until Interrupt()
    bool raiseWhenInterrupted = false;
};

class StressSource final : public IStreamVideo, public Testing::LiveCount<StressSource> {
  public:
    StressSource(const SourceScript& script, Ledger& ledger);
    StressSource(const StressSource&) = delete;
    StressSource& operator=(const StressSource&) = delete;

    ZOLVANE_REFCOUNT_IMPL()

    void Initialize(const Core::Property& /*parameters*/) override {}
    Core::Property GetSettings() const override { return Core::Property("StressSource"); }
    std::int64_t GetLength() const override { return kUnknownPosition; }
    std::int64_t GetPosition() const override { return kUnknownPosition; }
    boost::intrusive_ptr<IData> GetData() override { return GetFrame(); }
    void Seek(std::int64_t position, boost::intrusive_ptr<IRefCountable> context) override;
    std::string GetStreamName() const override { return "stress"; }
    bool SetOption(const std::string& /*key*/, const std::string& /*value*/) override {
        return false;
    }
    Core::Property GetStatistic() const override;
    void StopStream() override {}
    bool IsFinished() const override;
    void Interrupt() override;
    void Accept(IStreamVisitor& visitor) override;
    boost::intrusive_ptr<IDataVideo> GetFrame() override;
    FormatCodecVideo GetFormatCodec() const override { return {}; }

  private:
    ~StressSource() override;

    RefCountImpl m_refCount;
    const SourceScript m_script;
    Ledger& m_ledger;
    mutable std::mutex m_mutex;
    std::condition_variable m_interruptedChanged;
    std::int64_t m_epoch = 0;    // guarded by m_mutex
    std::int64_t m_next = 0;     // guarded by m_mutex; index of the next read
    bool m_interrupted = false;  // guarded by m_mutex; cleared by Seek
};

struct TransformerScript {
    std::uint64_t seed = 0;
    unsigned throwPermille = 0;   // Transform() raises
    unsigned futurePermille = 0;  // the future's Get() raises
};

class StressTransformer final : public IVideoContentTransformer,
                                public Testing::LiveCount<StressTransformer> {
  public:
    StressTransformer(const TransformerScript& script, Ledger& ledger);

    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override;

  private:
    ~StressTransformer() override;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override;

    RefCountImpl m_refCount;
    const TransformerScript m_script;
    Ledger& m_ledger;
};

class CountingEffectFactory final : public IEffectFactory {
  public:
    explicit CountingEffectFactory(boost::intrusive_ptr<const IEffectFactory> inner);

    ZOLVANE_REFCOUNT_IMPL()

    boost::intrusive_ptr<IOneInputEffectVideo> CreateEffect(
        const std::string& settingsClassId, const std::string& implName,
        const boost::intrusive_ptr<IRefCountable>& owner) const override;

    // Effects handed out by any counting factory and not yet destroyed.
    static std::int64_t LiveEffects();

  private:
    ~CountingEffectFactory() override = default;

    RefCountImpl m_refCount;
    const boost::intrusive_ptr<const IEffectFactory> m_inner;
};

}  // namespace Zolvane::Proc::Testing
