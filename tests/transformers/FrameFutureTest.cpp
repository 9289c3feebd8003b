#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "support/Frames.h"
#include "support/Gate.h"
#include "support/ProbeTransformer.h"
#include "support/RecordingEffects.h"

namespace Zolvane::Proc {
namespace {

using Testing::EffectMode;
using Testing::Gate;
using Testing::GateGuard;
using Testing::NewFrame;
using Testing::ProbeTransformer;
using Testing::RecordingEffect;
using Testing::RecordingEffectFactory;

void ExpectFutureError(IDataVideoFuture& future, std::future_errc code) {
    try {
        future.Get();
        ADD_FAILURE() << "Get() returned a frame";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(code)) << e.what();
    } catch (...) {
        ADD_FAILURE() << "Get() raised something else than a future error";
    }
}

TEST(FrameGetterTest, ReturnsTheSameFrameEveryTimeAndHoldsItUntilDestroyed) {
    const boost::intrusive_ptr<IDataVideo> frame = NewFrame();
    const std::uint32_t references = frame->GetRefCount();
    {
        FrameGetter getter(frame);
        EXPECT_EQ(frame->GetRefCount(), references + 1);
        EXPECT_EQ(getter.Get(), frame);
        EXPECT_EQ(getter.Get(), frame);
        EXPECT_EQ(frame->GetRefCount(), references + 1);
    }
    EXPECT_EQ(frame->GetRefCount(), references);
}

TEST(FrameGetterTest, NullFrameGivesNullEveryTime) {
    FrameGetter getter(nullptr);
    EXPECT_EQ(getter.Get(), nullptr);
    EXPECT_EQ(getter.Get(), nullptr);
}

// The futures of Preprocess() tasks, run on a one-thread pool. Effects made by
// NewEffect() pass m_gate before every frame, so a test can hold the worker
// inside a task. TearDown opens the gate first, so a failed test cannot hang
// on it, then checks that every frame, effect and transformer was released.
class PreprocessFutureTest : public ::testing::Test {
  protected:
    void TearDown() override {
        m_gate.Release();
        m_transformer.reset();  // stops the pool: drops the queued tasks, waits for the running one
        m_factory.reset();
        EXPECT_EQ(ProbeTransformer::Alive(), 0);
        EXPECT_EQ(RecordingEffect::Alive(), 0);
        EXPECT_EQ(DataVideoCommon::LiveFrames(), m_framesBefore);
    }

    boost::intrusive_ptr<RecordingEffect> NewEffect(EffectMode mode) {
        m_factory->SetMode(mode);
        m_factory->SetGate(&m_gate);
        m_factory->CreateEffect("AnySettings", ImplNames::DEFAULT, nullptr);
        return m_factory->LastEffect();
    }

    std::shared_ptr<IDataVideoFuture> Queue(boost::intrusive_ptr<IDataVideo> frame,
                                            const boost::intrusive_ptr<RecordingEffect>& effect) {
        return m_transformer->Preprocess(std::move(frame), {}, effect);
    }

    const std::int64_t m_framesBefore = DataVideoCommon::LiveFrames();
    Gate m_gate;
    boost::intrusive_ptr<RecordingEffectFactory> m_factory{new RecordingEffectFactory};
    boost::intrusive_ptr<ProbeTransformer> m_transformer{new ProbeTransformer};
};

TEST_F(PreprocessFutureTest, YieldsItsFrameOrItsExceptionOnceThenRaisesNoState) {
    struct Case {
        const char* name;
        EffectMode mode;
    };
    for (const Case& c :
         {Case{"frame", EffectMode::InPlace}, Case{"exception", EffectMode::Throw}}) {
        SCOPED_TRACE(c.name);
        const boost::intrusive_ptr<IDataVideo> frame = NewFrame();
        const auto future = Queue(frame, NewEffect(c.mode));
        if (c.mode == EffectMode::Throw) {
            try {
                future->Get();
                ADD_FAILURE() << "Get() returned a frame";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "effect failed");
            }
        } else {
            EXPECT_EQ(future->Get(), frame);
        }
        ExpectFutureError(*future, std::future_errc::no_state);
        ExpectFutureError(*future, std::future_errc::no_state);
    }
}

TEST_F(PreprocessFutureTest, TaskDroppedByStopGivesBrokenPromise) {
    const auto effect = NewEffect(EffectMode::InPlace);
    const boost::intrusive_ptr<IDataVideo> frame = NewFrame();
    m_gate.Hold();
    const auto running = Queue(frame, effect);
    m_gate.WaitForWaiters();  // the worker is inside the first task
    const auto dropped = Queue(NewFrame(), effect);

    // Stop() drops the queued task at once, then waits for the running one.
    std::jthread stopper([this] { m_transformer->Stop(); });
    const GateGuard openOnExit(m_gate);  // released before stopper is joined
    ExpectFutureError(*dropped, std::future_errc::broken_promise);
    m_gate.Release();
    stopper.join();
    EXPECT_EQ(running->Get(), frame);
    EXPECT_EQ(effect->ProcessFrameCount(), 1);
}

TEST_F(PreprocessFutureTest, DestroyingAPendingFutureDoesNotWaitAndTheTaskStillCompletes) {
    const auto effect = NewEffect(EffectMode::InPlace);
    m_gate.Hold();
    auto future = Queue(NewFrame(), effect);
    m_gate.WaitForWaiters();
    future.reset();  // the worker is held inside the task: waiting here would never return
    m_gate.Release();
    m_transformer->Stop();  // lets the running task finish
    EXPECT_EQ(effect->ProcessFrameCount(), 1);
    EXPECT_EQ(effect->Outputs().size(), 1u);
}

}  // namespace
}  // namespace Zolvane::Proc
