// A transformer for tests of the transformer base. DoTransform() runs the work the test sets
// (by default it returns a FrameGetter of the frame it was given); the base's
// protected operations are public here. Counts live instances, so a test can
// check that every reference was given back. Header-only: the programs that
// use it link the product's objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"
#include "Proc/diagnostics/StatisticsNode.h"
#include "support/LiveCount.h"

namespace Zolvane::Proc::Testing {

class ProbeTransformer final : public IVideoContentTransformer, public LiveCount<ProbeTransformer> {
  public:
    using Work = std::function<std::shared_ptr<IDataVideoFuture>(
        ProbeTransformer&, const boost::intrusive_ptr<IDataVideo>&)>;

    ProbeTransformer() = default;
    explicit ProbeTransformer(std::uint64_t threadCount) : IVideoContentTransformer(threadCount) {}

    ZOLVANE_REFCOUNT_IMPL()

    Core::Property GetStatistics() const override {
        return Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer,
                                     "ProbeTransformer::GetStatistics", GetTransformTime(),
                                     GetTransformCount());
    }

    // Set before the first Transform(); it runs on the thread that calls Transform().
    void SetWork(Work work) { m_work = std::move(work); }

    using IVideoContentTransformer::GetEffectFactory;
    using IVideoContentTransformer::GetTransformCount;
    using IVideoContentTransformer::GetTransformTime;
    using IVideoContentTransformer::Preprocess;

  private:
    ~ProbeTransformer() override = default;

    std::shared_ptr<IDataVideoFuture> DoTransform(
        const boost::intrusive_ptr<IDataVideo>& frame) override {
        return m_work ? m_work(*this, frame) : std::make_shared<FrameGetter>(frame);
    }

    RefCountImpl m_refCount;
    Work m_work;  // Transform() side only
};

}  // namespace Zolvane::Proc::Testing
