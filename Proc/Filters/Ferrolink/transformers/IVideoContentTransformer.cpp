#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"

#include <exception>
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
class PreprocessFuture final : public IDataVideoFuture {
  public:
    explicit PreprocessFuture(FrameResult&& result) noexcept : m_result(std::move(result)) {}

    boost::intrusive_ptr<IDataVideo> Get() override {
        FrameResult result = std::move(m_result);
        if (!result.valid())
            throw std::future_error(std::future_errc::no_state);
        return result.get();
    }

  private:
    FrameResult m_result;  // consumer only; emptied by the first Get()
};

// The work Preprocess() queues. It owns everything it touches, the promise
// of its PreprocessFuture included, and nothing refers back to the
// transformer, so it stays valid whatever happens to the transformer. The
// pool never copies it: dropped unrun, it is destroyed once, and so is the
// promise, which breaks the future (std::future_error, broken_promise).
class PreprocessTask {
  public:
    PreprocessTask(boost::intrusive_ptr<IDataVideo>&& frame, Core::Utils::TaskFuture&& gpuTask,
                   boost::intrusive_ptr<IOneInputEffectVideo>&& effect,
                   FramePromise&& promise) noexcept
        : m_frame(std::move(frame)),
          m_gpuTask(std::move(gpuTask)),
          m_effect(std::move(effect)),
          m_promise(std::move(promise)) {}

    void operator()() {
        try {
            // Returns at once without a state; raises the GPU task's failure.
            m_gpuTask.Wait();
            if (m_effect)
                m_effect->ProcessFrame(m_frame);
            m_promise.set_value(std::move(m_frame));
        } catch (...) {
            // The promise is set once only, so this cannot find it satisfied.
            m_promise.set_exception(std::current_exception());
        }
    }

  private:
    boost::intrusive_ptr<IDataVideo> m_frame;
    Core::Utils::TaskFuture m_gpuTask;
    boost::intrusive_ptr<IOneInputEffectVideo> m_effect;
    FramePromise m_promise;
};

// Queuing a frame allocates nothing beyond the future's state.
static_assert(Core::Task::kKeptInline<PreprocessTask>,
              "a PreprocessTask must fit a Task's inline storage");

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
    FramePromise promise;
    auto future = std::make_shared<PreprocessFuture>(promise.get_future());
    m_threadPool.AddTask(PreprocessTask(std::move(frame), std::move(gpuTask), std::move(effect),
                                        std::move(promise)));
    return future;
}

void IVideoContentTransformer::Stop() {
    m_threadPool.Stop();
    m_stopCount.fetch_add(1, std::memory_order_relaxed);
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
