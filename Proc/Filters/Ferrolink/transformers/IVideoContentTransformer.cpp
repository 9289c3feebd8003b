#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "Proc/diagnostics/ElapsedTime.h"

namespace Zolvane::Proc {
namespace {

using FramePromise = std::promise<boost::intrusive_ptr<IDataVideo>>;
using FrameResult = std::future<boost::intrusive_ptr<IDataVideo>>;

// The future of a Preprocess() task. Get() consumes it: the frame or the
// task's exception comes out once, and every later call raises no_state. The
// destructor only drops the hold on the shared state; it never waits.
class Future final : public IDataVideoFuture {
  public:
    explicit Future(FrameResult&& result) noexcept : m_result(std::move(result)) {}

    boost::intrusive_ptr<IDataVideo> Get() override {
        FrameResult result = std::move(m_result);
        if (!result.valid())
            throw std::future_error(std::future_errc::no_state);
        return result.get();
    }

  private:
    FrameResult m_result;  // consumer only; emptied by the first Get()
};

// The promise of one Preprocess() task and the Future handed out for it, in
// one allocation; the task and the Future each hold the block. The promise
// is broken (broken_promise) when the last copy of the task goes without
// having completed, just as a promise owned by the task alone would be.
struct Handover {
    FramePromise promise;
    Future future{promise.get_future()};
    std::atomic<int> taskCopies{1};
    std::atomic<bool> completed{false};  // the promise holds the task's result
};

// The work Preprocess() queues. It owns everything it touches and nothing
// refers back to the transformer, so it stays valid whatever happens to the
// transformer.
class PreprocessTask {
  public:
    PreprocessTask(boost::intrusive_ptr<IDataVideo>&& frame, Core::Utils::TaskFuture&& gpuTask,
                   boost::intrusive_ptr<IOneInputEffectVideo>&& effect,
                   std::shared_ptr<Handover> handover) noexcept
        : m_frame(std::move(frame)),
          m_gpuTask(std::move(gpuTask)),
          m_effect(std::move(effect)),
          m_handover(std::move(handover)) {}

    // A pool may copy its tasks; every copy counts as an owner of the promise.
    PreprocessTask(const PreprocessTask& other)
        : m_frame(other.m_frame),
          m_gpuTask(other.m_gpuTask),
          m_effect(other.m_effect),
          m_handover(other.m_handover) {
        if (m_handover)
            m_handover->taskCopies.fetch_add(1, std::memory_order_relaxed);
    }
    PreprocessTask(PreprocessTask&&) noexcept = default;  // leaves the source without a block
    PreprocessTask& operator=(const PreprocessTask&) = delete;
    PreprocessTask& operator=(PreprocessTask&&) = delete;

    ~PreprocessTask() {
        if (!m_handover || m_handover->taskCopies.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        if (!m_handover->completed.load(std::memory_order_acquire)) {
            m_handover->promise.set_exception(
                std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        }
    }

    void operator()() {
        Handover& handover = *m_handover;
        try {
            // Returns at once without a state; raises the GPU task's failure.
            m_gpuTask.Wait();
            if (m_effect)
                m_effect->ProcessFrame(m_frame);
            handover.promise.set_value(std::move(m_frame));
        } catch (...) {
            // The promise is set once only, so this cannot find it satisfied.
            handover.promise.set_exception(std::current_exception());
        }
        handover.completed.store(true, std::memory_order_release);
    }

  private:
    boost::intrusive_ptr<IDataVideo> m_frame;
    Core::Utils::TaskFuture m_gpuTask;
    boost::intrusive_ptr<IOneInputEffectVideo> m_effect;
    std::shared_ptr<Handover> m_handover;
};

}  // namespace

IVideoContentTransformer::IVideoContentTransformer() : IVideoContentTransformer(1) {}

IVideoContentTransformer::IVideoContentTransformer(std::uint64_t threadCount)
    : m_threadPool(threadCount) {}

IVideoContentTransformer::~IVideoContentTransformer() = default;

std::shared_ptr<IDataVideoFuture> IVideoContentTransformer::Transform(
    const boost::intrusive_ptr<IDataVideo>& frame) {
    m_transformCount.fetch_add(1, std::memory_order_relaxed);
    // Also when DoTransform() raises: the exception passes on, counted and timed.
    const Diagnostics::ScopedElapsed timing(m_transformTime);
    return DoTransform(frame);
}

std::shared_ptr<IDataVideoFuture> IVideoContentTransformer::Preprocess(
    boost::intrusive_ptr<IDataVideo> frame, Core::Utils::TaskFuture gpuTask,
    boost::intrusive_ptr<IOneInputEffectVideo> effect) {
    auto handover = std::make_shared<Handover>();
    std::shared_ptr<IDataVideoFuture> future(handover, &handover->future);
    m_threadPool.AddTask(PreprocessTask(std::move(frame), std::move(gpuTask), std::move(effect),
                                        std::move(handover)));
    return future;
}

void IVideoContentTransformer::Stop() {
    m_threadPool.Stop();
}

void IVideoContentTransformer::SetEffectFactory(
    const boost::intrusive_ptr<const IEffectFactory>& factory) {
    // intrusive_ptr assignment references the new factory before it releases
    // the old one, so storing the factory already stored is harmless.
    m_effectFactory = factory;
}

void IVideoContentTransformer::Accept(IStreamVisitor& visitor) {
    std::weak_ptr<PipelineConfiguration> weakConfiguration;
    Visitors::ProcessStandartVisitors(visitor, "IVideoContentTransformer", nullptr,
                                      &weakConfiguration);
    const std::shared_ptr<PipelineConfiguration> configuration = weakConfiguration.lock();
    if (configuration && configuration->resetStatistics) {
        m_transformTime.store(0, std::memory_order_relaxed);
        m_transformCount.store(0, std::memory_order_relaxed);
    }
}

}  // namespace Zolvane::Proc
