// A transformer double for tests of the bridge. Transform() records each
// frame and answers as the mode of that call says; by default it returns a
// ready future of the frame itself. Accept() is counted before the base's
// own (which may reset the counters). Stop() and SetEffectFactory() are not
// virtual, so the double observes their results instead: whether its worker
// pool has been stopped since the last look, and the factory now set. The
// records may be read from the test thread while the producer transforms.
// Counts live instances.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "support/LiveCount.h"

namespace Zolvane::Proc::Testing {

enum class TransformMode {
    PassThrough,    // a ready future of the frame given
    Throw,          // Transform() raises std::runtime_error("transform failed")
    FailingFuture,  // the future's Get() raises std::runtime_error("future failed")
    EmptyFuture,    // no future at all (a null pointer)
    NullFrame,      // a ready future that holds no frame
};

class RecordingTransformer final : public IVideoContentTransformer,
                                   public LiveCount<RecordingTransformer> {
  public:
    RecordingTransformer();

    ZOLVANE_REFCOUNT_IMPL()

    // A node named "RecordingTransformer::GetStatistics" with the base's counters.
    Core::Property GetStatistics() const override;
    void Accept(IStreamVisitor& visitor) override;

    void SetMode(TransformMode mode);                      // for every call
    void SetModeAt(std::size_t call, TransformMode mode);  // for call number call, from 1

    std::vector<boost::intrusive_ptr<IDataVideo>> Frames() const;  // as given to Transform()
    std::vector<std::int64_t> TimeStamps() const;                  // of those frames
    std::size_t CallCount() const;
    int AcceptCount() const { return m_accepts.load(); }
    std::uint64_t TransformCount() const { return GetTransformCount(); }
    boost::intrusive_ptr<const IEffectFactory> EffectFactory() const { return GetEffectFactory(); }
    // Whether Stop() ran since the last call (or since construction).
    // Call it only while nothing else uses the transformer.
    bool StoppedSinceLastCheck();

  private:
    ~RecordingTransformer() override;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override;

    RefCountImpl m_refCount;
    mutable std::mutex m_mutex;
    TransformMode m_mode = TransformMode::PassThrough;       // guarded by m_mutex
    std::map<std::size_t, TransformMode> m_modeAt;           // guarded by m_mutex
    std::vector<boost::intrusive_ptr<IDataVideo>> m_frames;  // guarded by m_mutex
    std::atomic<int> m_accepts{0};
    std::uint64_t m_stopsSeen = 0;  // the test's thread
};

}  // namespace Zolvane::Proc::Testing
