/*
 * Exercises the base class of the transformers through ProbeTransformer, whose work each test
 * supplies as a callback. Transform() runs that callback on the calling thread, counting and
 * timing it. The callback may return a ready future or call Preprocess(), which queues a task that
 * waits for a GPU future and then applies an effect on a worker. Results and errors of that task
 * come back through the future's Get(). The remaining tests cover the pool size, resetting the
 * counters through a visitor, and ownership of the effect factory. Live-object counts are shared
 * by the whole process, so TearDown() has to release things in order before it compares them.
 */
#include "Proc/Filters/Ferrolink/transformers/IVideoContentTransformer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"
#include "support/ExecutorProbe.h"
#include "support/Frames.h"
#include "support/Gate.h"
#include "support/LiveCount.h"
#include "support/ProbeTransformer.h"
#include "support/RecordingEffects.h"
#include "support/Watchdog.h"

namespace Zolvane::Proc {
namespace {

using Testing::EffectMode;
using Testing::ExecutorThreads;
using Testing::Gate;
using Testing::GateGuard;
using Testing::NewFrame;
using Testing::ProbeTransformer;
using Testing::RecordingEffect;
using Testing::RecordingEffectFactory;
using Testing::WaitForIdleExecutorThreads;
using Testing::Watchdog;

// Spins until the steady clock has moved on, so the caller has taken a time
// greater than zero; returns that time in nanoseconds.
std::int64_t SpinUntilClockMoves() {
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    // steady_clock never runs backwards, so the first reading that differs is a later one and the
    // difference is positive.
    while (now == start)
        now = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
}

// A GPU task for the service's context that succeeds or raises.
class ScriptedGpuTask final : public Ogl::IOglTask, public Testing::LiveCount<ScriptedGpuTask> {
  public:
    explicit ScriptedGpuTask(bool fail)
        : IOglTask(Ogl::OglCapability::Transfer, "ScriptedGpuTask"), m_fail(fail) {}

    void Run(Ogl::OglContext&, const Ogl::ShaderStorage&) override {
        // The exception does not reach the code that queued the task. It travels through the
        // task's future into Preprocess()'s task and comes out of Get() on the frame future.
        if (m_fail)
            throw std::runtime_error("GPU task failed");
    }

  private:
    // Being private, the destructor keeps the task off the stack and out of a plain delete on this
    // type; its lifetime is left to the reference count.
    ~ScriptedGpuTask() override = default;

    const bool m_fail;
};

// A transformer on a one-thread pool and a recording effect factory. TearDown
// checks that every transformer, effect, GPU task and frame was released.
class TransformerBaseTest : public ::testing::Test {
  protected:
    // Queued Preprocess() tasks hold frames and effects, so the transformer goes first. The
    // factory follows because it can still reach its last effect, and the service must be idle
    // before GPU tasks are counted.
    void TearDown() override {
        m_transformer.reset();  // stops the pool: drops the queued tasks, waits for the running one
        m_factory.reset();
        Ogl::Testing::ServiceHooks::WaitIdle();
        EXPECT_EQ(ProbeTransformer::Alive(), 0);
        EXPECT_EQ(RecordingEffect::Alive(), 0);
        EXPECT_EQ(ScriptedGpuTask::Alive(), 0);
        EXPECT_EQ(DataVideoCommon::LiveFrames(), m_framesBefore);
    }

    boost::intrusive_ptr<RecordingEffect> NewEffect(EffectMode mode) {
        // The mode must be set before the effect is created. The effect is made straight through
        // the factory, with placeholder settings, as the transformer gets it handed in and does
        // not create it.
        m_factory->SetMode(mode);
        m_factory->CreateEffect("AnySettings", ImplNames::DEFAULT, nullptr);
        return m_factory->LastEffect();
    }

    const std::int64_t m_framesBefore = DataVideoCommon::LiveFrames();
    boost::intrusive_ptr<RecordingEffectFactory> m_factory{new RecordingEffectFactory};
    boost::intrusive_ptr<ProbeTransformer> m_transformer{new ProbeTransformer};
};

TEST_F(TransformerBaseTest, ConstructorsSizeThePoolAndStartWithoutFactoryOrCounts) {
    struct Case {
        const char* name;
        boost::intrusive_ptr<ProbeTransformer> transformer;
        std::uint64_t threads;
    };
    const Case cases[] = {{"default", new ProbeTransformer, 1},
                          {"three", new ProbeTransformer(3), 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.transformer->GetEffectFactory(), nullptr);
        EXPECT_EQ(c.transformer->GetTransformCount(), 0u);
        EXPECT_EQ(c.transformer->GetTransformTime(), 0);

        // As many Preprocess() tasks as the pool has threads (capped by the
        // executor's) meet at a held gate at once while one more is queued;
        // with fewer at once the meeting never happens, and once the spare
        // workers are idle no further task has started.
        const std::size_t atOnce =
            std::min<std::size_t>(c.threads, static_cast<std::size_t>(ExecutorThreads()));
        Gate gate;
        gate.Hold();
        // Declared after the gate, so it is destroyed before it: if the test leaves this block
        // early, the workers are let go while the gate still exists.
        const GateGuard openOnExit(gate);
        m_factory->SetGate(&gate);
        const auto effect = NewEffect(EffectMode::InPlace);
        // The effect just made keeps the gate. The factory must forget it, because the gate lives
        // for one turn of the loop while the factory serves later effects too.
        m_factory->SetGate(nullptr);
        std::vector<std::shared_ptr<IDataVideoFuture>> futures;
        // With a pool of 3 this queues 4 tasks: 3 stand at the gate and 1 stays queued. If the
        // executor has just 2 threads, 2 stand at the gate and 2 stay queued.
        for (std::uint64_t i = 0; i < c.threads + 1; ++i)
            futures.push_back(c.transformer->Preprocess(NewFrame(), {}, effect));
        {
            // If too few tasks run at once, the wait below has no end of its own; the watchdog
            // then prints which case was stuck.
            const Watchdog watchdog(std::chrono::seconds(60), [&c, atOnce] {
                std::fprintf(stderr, "%s: fewer than %d tasks ran at once\n", c.name,
                             static_cast<int>(atOnce));
            });
            gate.WaitForWaiters(atOnce);
            // With 8 executor threads and 3 tasks at the gate, this waits until the other 5 are
            // idle. Only then does an unchanged number of waiters prove that the pool held the
            // extra task back.
            WaitForIdleExecutorThreads(ExecutorThreads() - static_cast<int>(atOnce));
        }
        EXPECT_EQ(gate.Waiters(), atOnce);
        gate.Release();
        // Getting each future also ensures that every task has passed the gate before the gate
        // goes out of scope.
        for (const auto& future : futures)
            EXPECT_NE(future->Get(), nullptr);
    }
    // The count reaches the pool unchanged, so the pool refuses 0 itself.
    EXPECT_THROW(new ProbeTransformer(0), std::invalid_argument);
}

TEST_F(TransformerBaseTest, TransformCountsAndTimesEveryCallAndPassesItsOutcomeOn) {
    enum class Outcome { Future, NoFuture, Raises };
    struct Case {
        const char* name;
        Outcome outcome;
    };
    const Case cases[] = {
        {"future", Outcome::Future}, {"no future", Outcome::NoFuture}, {"raises", Outcome::Raises}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new transformer for each case lets the count be compared with exactly 1.
        const boost::intrusive_ptr<ProbeTransformer> transformer(new ProbeTransformer);
        std::shared_ptr<IDataVideoFuture> made;
        std::int64_t spent = 0;
        // The callback writes to this case's locals, which works because Transform() calls it
        // before returning. It spends its time before it raises, so the raising case has a
        // measurable duration as well.
        transformer->SetWork([&](ProbeTransformer&, const boost::intrusive_ptr<IDataVideo>& frame) {
            spent = SpinUntilClockMoves();
            if (c.outcome == Outcome::Raises)
                throw std::runtime_error("transform failed");
            if (c.outcome == Outcome::Future)
                made = std::make_shared<FrameGetter>(frame);
            return made;
        });
        const boost::intrusive_ptr<IDataVideo> frame = NewFrame();
        if (c.outcome == Outcome::Raises) {
            try {
                transformer->Transform(frame);
                ADD_FAILURE() << "Transform() returned";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "transform failed");
            }
        } else {
            // Without a future, made stays null, so Transform() is expected to hand back that null
            // pointer unchanged.
            EXPECT_EQ(transformer->Transform(frame), made);
        }
        EXPECT_EQ(transformer->GetTransformCount(), 1u);
        EXPECT_GE(transformer->GetTransformTime(), spent);
        // If spent were zero, the comparison above would also pass for a transformer that never
        // measured anything.
        EXPECT_GT(spent, 0);
    }
}

TEST_F(TransformerBaseTest, PreprocessWaitsForTheGpuTaskThenAppliesTheEffectOnTheWorker) {
    enum class Gpu { None, Succeeds, Fails };
    enum class Result { SameFrame, EffectOutput, Raises };
    struct Case {
        const char* name;
        Gpu gpu;
        bool withEffect;
        EffectMode mode;
        Result result;
        const char* error;
        int effectCalls;
    };
    // Gpu::None leaves the GPU future without a state, so there is nothing to wait for and the
    // effect runs at once. When the GPU task fails, the effect exists but is called 0 times; an
    // effect that raises still counts as 1 call.
    const Case cases[] = {
        {"null effect", Gpu::Succeeds, false, EffectMode::InPlace, Result::SameFrame, "", 0},
        {"task future without state", Gpu::None, true, EffectMode::InPlace, Result::SameFrame, "",
         1},
        {"effect swaps the frame", Gpu::Succeeds, true, EffectMode::ReplaceFrame,
         Result::EffectOutput, "", 1},
        {"effect raises", Gpu::None, true, EffectMode::Throw, Result::Raises, "effect failed", 1},
        {"GPU task fails", Gpu::Fails, true, EffectMode::InPlace, Result::Raises, "GPU task failed",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<ScriptedGpuTask> gpuTask;
        Core::Utils::TaskFuture gpuFuture;
        if (c.gpu != Gpu::None) {
            // The test keeps its own reference to the task so that it can ask for completion after
            // the service has let go. The future is taken before the task is handed over.
            gpuTask.reset(new ScriptedGpuTask(c.gpu == Gpu::Fails));
            gpuFuture = gpuTask->GetFuture();
            Ogl::OglManager::GetInstance().DoBackgroundTask(gpuTask);
        }
        const auto effect = c.withEffect ? NewEffect(c.mode) : nullptr;
        // The work refers to this case's locals. The transformer is shared by all cases, and the
        // next one replaces the work before it calls Transform() again.
        m_transformer->SetWork(
            [&](ProbeTransformer& self, const boost::intrusive_ptr<IDataVideo>& f) {
                return self.Preprocess(f, gpuFuture, effect);
            });
        const boost::intrusive_ptr<IDataVideo> frame = NewFrame();
        const auto future = m_transformer->Transform(frame);  // returns normally in every case
        ASSERT_NE(future, nullptr);

        boost::intrusive_ptr<IDataVideo> result;
        try {
            result = future->Get();
            EXPECT_NE(c.result, Result::Raises) << "Get() returned a frame";
        } catch (const std::runtime_error& e) {
            // The two result checks cover both directions: a frame where an error was due fails
            // inside the try block, an error where a frame was due fails here.
            EXPECT_EQ(c.result, Result::Raises);
            EXPECT_STREQ(e.what(), c.error);
        }
        if (c.result == Result::SameFrame) {
            EXPECT_EQ(result, frame);
        }
        if (c.result == Result::EffectOutput) {
            ASSERT_EQ(effect->Outputs().size(), 1u);
            EXPECT_EQ(result, effect->Outputs().front());
            EXPECT_NE(result, frame);
        }
        if (gpuTask) {
            // Holds for the failing GPU task too: by the time Get() has returned or raised, the
            // GPU task was over.
            EXPECT_TRUE(gpuTask->IsComplete());
        }
        if (effect) {
            EXPECT_EQ(effect->ProcessFrameCount(), c.effectCalls);
            for (const std::thread::id thread : effect->ProcessThreads()) {
                EXPECT_NE(thread, std::this_thread::get_id());
            }
        }
    }
}

TEST_F(TransformerBaseTest, PreprocessAfterStopStillCompletes) {
    m_transformer->Stop();
    const boost::intrusive_ptr<IDataVideo> frame = NewFrame();
    // The task is queued after Stop(), unlike one already waiting when the pool stops. Its future
    // must still give the frame and must not block or report a broken promise.
    EXPECT_EQ(m_transformer->Preprocess(frame, {}, NewEffect(EffectMode::InPlace))->Get(), frame);
}

// Hands the visited object a configuration as the case says, and records
// what the object reported.
class ConfiguringVisitor final : public IStreamVisitor {
  public:
    enum class Configuration { None, FlagClear, FlagSet, ExpiredFlagSet };

    explicit ConfiguringVisitor(Configuration configuration) : m_configuration(configuration) {
        // For the other two configurations m_held stays null. That null is what
        // GetPipelineConfiguration() returns for None, while ExpiredFlagSet makes a new object on
        // each call.
        if (configuration == Configuration::FlagClear || configuration == Configuration::FlagSet) {
            m_held = std::make_shared<PipelineConfiguration>();
            m_held->resetStatistics = configuration == Configuration::FlagSet;
        }
    }

    void Visit(const std::string& objectName, IStreamVideoDecoder* decoder) override {
        m_visits.push_back({objectName, decoder});
    }

    std::shared_ptr<PipelineConfiguration> GetPipelineConfiguration() const override {
        if (m_configuration != Configuration::ExpiredFlagSet)
            return m_held;
        // Held by nobody: expired as soon as the caller keeps it only weakly.
        auto unheld = std::make_shared<PipelineConfiguration>();
        // The flag is set on purpose: with it clear, the counters would survive whether or not the
        // caller noticed that the configuration had expired.
        unheld->resetStatistics = true;
        return unheld;
    }

    struct VisitRecord {
        std::string objectName;
        IStreamVideoDecoder* decoder;
    };
    std::vector<VisitRecord> m_visits;

  private:
    const Configuration m_configuration;
    std::shared_ptr<PipelineConfiguration> m_held;
};

TEST_F(TransformerBaseTest, AcceptResetsTheCountersOnlyWhenAHeldConfigurationAsksForIt) {
    using Configuration = ConfiguringVisitor::Configuration;
    struct Case {
        const char* name;
        Configuration configuration;
        bool resets;
    };
    const Case cases[] = {{"no configuration", Configuration::None, false},
                          {"flag clear", Configuration::FlagClear, false},
                          {"flag set", Configuration::FlagSet, true},
                          {"expired with flag set", Configuration::ExpiredFlagSet, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const boost::intrusive_ptr<ProbeTransformer> transformer(new ProbeTransformer);
        transformer->SetWork([](ProbeTransformer&, const boost::intrusive_ptr<IDataVideo>& frame) {
            // Time must pass in the call, otherwise the total could be 0 already and a reset could
            // not be told from none.
            SpinUntilClockMoves();
            return std::make_shared<FrameGetter>(frame);
        });
        transformer->Transform(NewFrame());
        const std::int64_t time = transformer->GetTransformTime();

        ConfiguringVisitor visitor(c.configuration);
        transformer->Accept(visitor);
        // The visit is reported whatever the configuration says, and the base class has no decoder
        // to offer, hence the null pointer.
        ASSERT_EQ(visitor.m_visits.size(), 1u);
        EXPECT_EQ(visitor.m_visits[0].objectName, "IVideoContentTransformer");
        EXPECT_EQ(visitor.m_visits[0].decoder, nullptr);
        EXPECT_EQ(transformer->GetTransformCount(), c.resets ? 0u : 1u);
        EXPECT_EQ(transformer->GetTransformTime(), c.resets ? 0 : time);
    }
}

TEST_F(TransformerBaseTest, SetEffectFactoryKeepsTheSameFactoryAliveAndReleasesAReplacedOne) {
    // The fixture's own reference is in this number. Three calls with the same factory may add
    // just one to it, so repeated setting must not pile up references.
    const std::uint32_t references = m_factory->GetRefCount();
    m_transformer->SetEffectFactory(m_factory);
    m_transformer->SetEffectFactory(m_factory);
    // The stored pointer handed back in: referenced again before it is released.
    m_transformer->SetEffectFactory(m_transformer->GetEffectFactory());
    EXPECT_EQ(m_transformer->GetEffectFactory(), m_factory);
    EXPECT_EQ(m_factory->GetRefCount(), references + 1);

    const boost::intrusive_ptr<RecordingEffectFactory> other(new RecordingEffectFactory);
    m_transformer->SetEffectFactory(other);
    EXPECT_EQ(m_transformer->GetEffectFactory(), other);
    EXPECT_EQ(m_factory->GetRefCount(), references);
    // One reference is the test's and one the transformer's. The replaced factory is back at its
    // first count, and setting null later brings this one down to 1.
    EXPECT_EQ(other->GetRefCount(), 2u);

    m_transformer->SetEffectFactory(nullptr);
    EXPECT_EQ(m_transformer->GetEffectFactory(), nullptr);
    EXPECT_EQ(other->GetRefCount(), 1u);
}

}  // namespace
}  // namespace Zolvane::Proc
