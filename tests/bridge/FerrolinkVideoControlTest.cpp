// Stop, seek, interrupt, position and teardown, alone and against each other.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include "Proc/Filters/Ferrolink/transformers/FrameGetter.h"
#include "Proc/diagnostics/Exceptions.h"
#include "bridge/BridgeTesting.h"
#include "support/LogCapture.h"
#include "support/ProbeTransformer.h"

namespace Zolvane::Proc::Testing {
namespace {

using Stamps = std::vector<std::int64_t>;

class FerrolinkVideoControlTest : public BridgeTest {
  protected:
    // A bridge whose producer has read four frames of eight and waits for room.
    void StartFilled() {
        UseRecordingTransformer();
        m_source->AppendFrames(FrameRun(8));
        TakeFirstThenFill();
    }
};

TEST_F(FerrolinkVideoControlTest, StopStreamDeliversTheQueuedFramesThenNull) {
    m_source->SetPosition(777);
    StartFilled();
    Bridge().StopStream();

    EXPECT_TRUE(Bridge().IsFinished());
    EXPECT_EQ(Bridge().GetPosition(), 777);
    EXPECT_TRUE(m_transformer->StoppedSinceLastCheck());
    EXPECT_EQ(m_source->StopStreamCount(), 0);
    EXPECT_EQ(Drain(Bridge()), (Stamps{10, 20, 30}));
    EXPECT_EQ(Bridge().GetFrame(), nullptr);
    EXPECT_EQ(m_source->ReadCount(), 4u);
}

// Interrupt stops the producer as Seek and StopStream do, and its call of
// the source's Interrupt tells the test that the finished flag is set.
TEST_F(FerrolinkVideoControlTest, StopWaitsForTheSourceReadUnderWayAndQueuesItsFrame) {
    UseRecordingTransformer();
    m_source->AppendFrames(FrameRun(8));
    m_source->GateReadsFrom(2);
    m_source->ReadGate().Hold();
    ASSERT_EQ(NextStamp(Bridge()), 0);
    m_source->ReadGate().WaitForWaiters(1);

    auto stop = Spawn([this] { Bridge().Interrupt(); });
    m_source->WaitForInterrupts(1);
    EXPECT_NE(stop.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    m_source->ReadGate().Release();
    stop.get();

    EXPECT_EQ(Drain(Bridge()), (Stamps{10}));
    EXPECT_EQ(m_source->ReadCount(), 2u);
}

TEST_F(FerrolinkVideoControlTest, SeekDeliversTheQueuedFramesFirstThenFramesOfNewBuiltins) {
    MakeBridge(m_factory);
    m_source->AppendFrames(FrameRun(8));
    TakeFirstThenFill();

    const boost::intrusive_ptr<IRefCountable> context = new RecordingEffectFactory();
    Bridge().Seek(500, context);
    EXPECT_FALSE(Bridge().IsFinished());
    EXPECT_EQ(m_source->SeekCount(), 1);
    EXPECT_EQ(m_source->LastSeekPosition(), 500);
    EXPECT_EQ(m_source->LastSeekContext(), context);

    EXPECT_EQ(Drain(Bridge()), (Stamps{10, 20, 30, 40, 50, 60, 70}));
    // The system-memory transformer was built anew: it counts only the four
    // frames read after the Seek, and it created a converter of its own.
    const Core::Property node = BridgeNode(Bridge());
    const Core::Property* first = node.FindChild("Transformer_0");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ValueOf<std::uint64_t>(*first, "count"), 4u);
    EXPECT_EQ(m_factory->CreateCount(), 2u);
}

TEST_F(FerrolinkVideoControlTest, SeekAfterAnUntakenFailureRethrowsItOnceThenRestarts) {
    LogCapture log;
    UseRecordingTransformer({1, 8});
    m_source->AppendFrames(FrameRun(6));
    m_source->FailAtRead(3);
    ASSERT_EQ(NextStamp(Bridge()), 0);
    log.WaitForErrors(1);

    Bridge().Seek(0, nullptr);
    EXPECT_TRUE(m_transformer->StoppedSinceLastCheck());
    EXPECT_EQ(NextStamp(Bridge()), 10);
    EXPECT_EQ(MessageOf([this] { Bridge().GetFrame(); }), "source failed at frame 3");
    EXPECT_EQ(Drain(Bridge()), (Stamps{20, 30, 40, 50}));
    EXPECT_EQ(log.Errors().size(), 1u);
}

TEST_F(FerrolinkVideoControlTest, IsFinishedFollowsTheEndTheStopsAndTheSeeks) {
    EXPECT_FALSE(Bridge().IsFinished());
    StartFilled();
    EXPECT_FALSE(Bridge().IsFinished());
    Bridge().StopStream();
    EXPECT_TRUE(Bridge().IsFinished());
    Bridge().Seek(0, nullptr);
    EXPECT_FALSE(Bridge().IsFinished());
    EXPECT_EQ(Drain(Bridge()), (Stamps{10, 20, 30, 40, 50, 60, 70}));
    EXPECT_TRUE(Bridge().IsFinished());
    Bridge().Seek(0, nullptr);
    EXPECT_FALSE(Bridge().IsFinished());
    Bridge().Interrupt();
    EXPECT_TRUE(Bridge().IsFinished());
}

TEST_F(FerrolinkVideoControlTest, PositionIsTheSourcesUntilAFrameEndsIt) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::int64_t timeStamp;
        std::int64_t duration;
        std::int64_t position;
    };
    const Case cases[] = {
        {"the end of the frame", 100, 40, 140},
        {"an end beyond the largest position saturates", kMax - 5, 10, kMax},
        {"an end below the smallest position reads as unknown", kMin + 5, -10, 777},
    };
    UseRecordingTransformer();
    m_source->SetPosition(777);
    for (const Case& c : cases)
        m_source->AppendFrames({{FrameAllocType::FF, c.timeStamp, c.duration}});
    m_source->AppendFrames(FrameRun(8, FrameAllocType::FF, 1000));

    EXPECT_EQ(Bridge().GetPosition(), 777);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(NextStamp(Bridge()), c.timeStamp);
        EXPECT_EQ(Bridge().GetPosition(), c.position);
    }
    Bridge().Seek(0, nullptr);
    EXPECT_EQ(Bridge().GetPosition(), 777);
    ASSERT_EQ(NextStamp(Bridge()), 1000);
    EXPECT_EQ(Bridge().GetPosition(), 1010);
    Bridge().Interrupt();
    EXPECT_EQ(Bridge().GetPosition(), 1010);
    Bridge().StopStream();
    EXPECT_EQ(Bridge().GetPosition(), 777);
}

// Three frames (time stamps 0, 10, 20); the first read runs a call first, on
// the producer thread. Never blocks; counts the Seek and Interrupt calls.
class CallingSource final : public IStreamVideo {
  public:
    explicit CallingSource(std::function<void()> onFirstRead)
        : m_onFirstRead(std::move(onFirstRead)) {}

    ZOLVANE_REFCOUNT_IMPL()

    boost::intrusive_ptr<IDataVideo> GetFrame() override {
        if (m_next >= 3)
            return nullptr;
        if (m_next == 0 && m_onFirstRead)
            m_onFirstRead();
        ScriptedFrame entry;
        entry.timeStamp = 10 * m_next++;
        return MakeFrame(entry);
    }
    boost::intrusive_ptr<IData> GetData() override { return GetFrame(); }
    void Seek(std::int64_t, boost::intrusive_ptr<IRefCountable>) override { ++seeks; }
    void Interrupt() override { ++interrupts; }
    void StopStream() override {}
    std::int64_t GetLength() const override { return 30; }
    std::int64_t GetPosition() const override { return kUnknownPosition; }
    bool IsFinished() const override { return false; }
    FormatCodecVideo GetFormatCodec() const override { return {}; }
    Core::Property GetStatistic() const override { return Core::Property("CallingSource"); }
    void Accept(IStreamVisitor&) override {}
    void Initialize(const Core::Property&) override {}
    Core::Property GetSettings() const override { return Core::Property("settings"); }
    std::string GetStreamName() const override { return "calling"; }
    bool SetOption(const std::string&, const std::string&) override { return false; }

    std::atomic<int> seeks{0};
    std::atomic<int> interrupts{0};

  private:
    ~CallingSource() override = default;

    RefCountImpl m_refCount;
    const std::function<void()> m_onFirstRead;
    std::int64_t m_next = 0;  // producer only
};

// The calls that wait for the producer: a stop joins it, GetFrame waits for
// a frame it queues.
struct WaitingCall {
    const char* name;
    void (*make)(IFerrolinkVideo&);
};
const WaitingCall kWaitingCalls[] = {
    {"Seek", [](IFerrolinkVideo& bridge) { bridge.Seek(0, nullptr); }},
    {"StopStream", [](IFerrolinkVideo& bridge) { bridge.StopStream(); }},
    {"Interrupt", [](IFerrolinkVideo& bridge) { bridge.Interrupt(); }},
    {"GetFrame", [](IFerrolinkVideo& bridge) { bridge.GetFrame(); }},
};

// A stop or GetFrame called on the producer thread, from the source's
// GetFrame or from a Transform, would wait for the thread that called it: the
// bridge refuses it with a FilterException that names the call and the
// producer thread, the call has no effect (no frame is lost), and the stream
// goes on.
TEST_F(FerrolinkVideoControlTest, CallsThatWaitForTheProducerAreRefusedOnItsThread) {
    for (const bool fromSource : {true, false}) {
        for (const WaitingCall& call : kWaitingCalls) {
            SCOPED_TRACE(std::string(call.name) +
                         (fromSource ? " from GetFrame" : " from Transform"));
            IFerrolinkVideo* target = nullptr;  // set before the producer starts
            std::string refusal;  // written on the producer thread before its first frame is queued
            const auto makeCall = [&] {
                try {
                    call.make(*target);
                    refusal = "not refused";
                } catch (const FilterException& e) {
                    const std::string* description = boost::get_error_info<TagDescription>(e);
                    refusal = description ? *description : "no description";
                }
            };
            boost::intrusive_ptr<CallingSource> source =
                new CallingSource(fromSource ? std::function<void()>(makeCall) : nullptr);
            boost::intrusive_ptr<ProbeTransformer> transformer = new ProbeTransformer();
            transformer->SetWork(
                [&](ProbeTransformer&, const boost::intrusive_ptr<IDataVideo>& frame) {
                    if (!fromSource && frame->GetTimeStamp() == 0)
                        makeCall();
                    return std::make_shared<FrameGetter>(frame);
                });
            const auto bridge = CreateFerrolinkVideo(source, m_factory);
            target = bridge.get();
            SettingsFerrolinkVideo settings;
            settings.SetTransformer(transformer);
            bridge->Initialize(settings);

            EXPECT_EQ(Drain(*bridge), (Stamps{0, 10, 20}));
            EXPECT_NE(refusal.find(std::string("FerrolinkVideo::") + call.name), std::string::npos)
                << refusal;
            EXPECT_NE(refusal.find("producer thread"), std::string::npos) << refusal;
            EXPECT_EQ(source->seeks.load(), 0);
            EXPECT_EQ(source->interrupts.load(), 0);
        }
    }
}

// The producer clears its thread id before it ends. Thread ids are reused
// (the C library gives a new thread the descriptor of one joined before), so
// a thread started after the producer ended may carry its id: each call that
// is refused on the producer thread is served there.
TEST_F(FerrolinkVideoControlTest, CallsFromANewThreadWithTheEndedProducersIdAreServed) {
    std::thread::id producerId;  // written on the producer, read after it was joined
    boost::intrusive_ptr<CallingSource> source =
        new CallingSource([&] { producerId = std::this_thread::get_id(); });
    const auto bridge = CreateFerrolinkVideo(source, m_factory);
    bridge->Initialize(WithRecordingTransformer());
    ASSERT_EQ(Drain(*bridge), (Stamps{0, 10, 20}));  // the null came after the join
    for (const WaitingCall& call : kWaitingCalls) {
        SCOPED_TRACE(call.name);
        bool reused = false;
        std::string outcome;
        // Mostly the first new thread has the id; a few more tries make sure.
        for (int attempt = 0; attempt < 100 && !reused; ++attempt) {
            std::thread([&] {
                if (std::this_thread::get_id() != producerId)
                    return;
                reused = true;
                outcome = MessageOf([&] { call.make(*bridge); });
            }).join();
        }
        ASSERT_TRUE(reused) << "no new thread got the ended producer's id";
        EXPECT_EQ(outcome, "");
    }
    EXPECT_EQ(source->seeks.load(), 1);
    EXPECT_EQ(source->interrupts.load(), 1);
}

TEST_F(FerrolinkVideoControlTest, InterruptStopsTheProducerAndInterruptsTheSourceOnce) {
    StartFilled();
    Bridge().Interrupt();

    EXPECT_EQ(m_source->InterruptCount(), 1);
    EXPECT_TRUE(Bridge().IsFinished());
    EXPECT_EQ(Bridge().GetPosition(), 10);
    EXPECT_TRUE(m_transformer->StoppedSinceLastCheck());
    EXPECT_EQ(Drain(Bridge()), (Stamps{10, 20, 30}));
    EXPECT_EQ(m_source->ReadCount(), 4u);
}

TEST_F(FerrolinkVideoControlTest, InterruptReleasesASourceReadThatBlocksUntilInterrupted) {
    for (const bool raises : {false, true}) {
        SCOPED_TRACE(raises ? "the interrupted read raises" : "the interrupted read ends");
        LogCapture log;
        boost::intrusive_ptr<ScriptedSource> source = new ScriptedSource(FrameRun(2));
        source->BlockReadsFrom(1, raises);
        const auto bridge = CreateFerrolinkVideo(source, m_factory);
        bridge->Initialize(WithRecordingTransformer());
        auto consumer = Spawn([bridge] { return MessageOf([&] { bridge->GetFrame(); }); });
        source->WaitForReads(1);

        bridge->Interrupt();
        EXPECT_EQ(consumer.get(), raises ? "read interrupted" : "");
        EXPECT_EQ(log.Errors().size(), raises ? 1u : 0u);
        EXPECT_EQ(source->InterruptCount(), 1);
        EXPECT_TRUE(bridge->IsFinished());
        EXPECT_EQ(bridge->GetFrame(), nullptr);
    }
}

// A Seek on another thread may hold the stop serialisation while it waits to
// join the producer stuck in the read; Interrupt must still reach the source.
TEST_F(FerrolinkVideoControlTest, InterruptReturnsWhileASeekWaitsOnTheSameBlockedRead) {
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        boost::intrusive_ptr<ScriptedSource> source = new ScriptedSource(FrameRun(2));
        source->BlockReadsFrom(1);
        const auto bridge = CreateFerrolinkVideo(source, m_factory);
        bridge->Initialize(WithRecordingTransformer());
        auto consumer = Spawn([bridge] { return bridge->GetFrame(); });
        source->WaitForReads(1);

        auto seek = Spawn([bridge] { bridge->Seek(0, nullptr); });
        bridge->Interrupt();
        seek.get();
        // A Seek that came last let the consumer start a producer that waits
        // on the source again; only another Interrupt ends that one.
        bridge->Interrupt();
        EXPECT_EQ(consumer.get(), nullptr);
        EXPECT_EQ(source->SeekCount(), 1);
        EXPECT_TRUE(bridge->IsFinished());
    }
}

// A consumer waiting on an empty queue is woken by a Seek's stop, which may
// clear the finished flag before the consumer runs again: the consumer must
// then start a new producer instead of sleeping on.
TEST_F(FerrolinkVideoControlTest, ConsumerWaitingWhileASeekRunsAlwaysGetsAnAnswer) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        boost::intrusive_ptr<ScriptedSource> source =
            new ScriptedSource({ScriptedFrame::End(), ScriptedFrame{}});
        source->ReadGate().Hold();
        GateGuard open(source->ReadGate());
        const auto bridge = CreateFerrolinkVideo(source, m_factory);
        bridge->Initialize(WithRecordingTransformer());
        auto consumer = Spawn([bridge] { return NextStamp(*bridge); });
        source->ReadGate().WaitForWaiters(1);

        auto seek = Spawn([bridge] { bridge->Seek(0, nullptr); });
        source->ReadGate().Release();
        seek.get();
        const std::int64_t stamp = consumer.get();
        EXPECT_TRUE(stamp == -1 || stamp == 0) << stamp;
    }
}

// Each round lets a consumer, a Seek and a stop loose at once. Without the
// stops serialised, the Seek could clear the finished flag between the
// other stop's flag and its join, the consumer start a producer in between,
// and the join then wait for a producer that waits for room forever.
TEST_F(FerrolinkVideoControlTest, TwoControlThreadsAgainstARunningProducer) {
    constexpr int kRounds = 500;
    UseRecordingTransformer({1, 2});
    m_source->AppendFrames(FrameRun(5000));
    for (int round = 0; round < kRounds; ++round) {
        std::latch start(3);
        std::jthread consumer([&] {
            start.arrive_and_wait();
            Bridge().GetFrame();
        });
        std::jthread seeker([&] {
            start.arrive_and_wait();
            Bridge().Seek(0, nullptr);
        });
        std::jthread stopper([&] {
            start.arrive_and_wait();
            if (round % 2 == 0) {
                Bridge().StopStream();
            } else {
                Bridge().Interrupt();
            }
        });
    }

    Bridge().StopStream();
    Drain(Bridge());
    EXPECT_TRUE(Bridge().IsFinished());
    EXPECT_EQ(Bridge().GetFrame(), nullptr);
    EXPECT_EQ(m_source->SeekCount(), kRounds);
}

TEST_F(FerrolinkVideoControlTest, LastReleaseWhileTheProducerWaitsForRoomEndsItWithoutStop) {
    StartFilled();
    m_bridge = nullptr;

    EXPECT_EQ(m_source->ReadCount(), 4u);
    EXPECT_EQ(m_source->GetRefCount(), 1u);
    EXPECT_EQ(m_transformer->GetRefCount(), 1u);  // the settings transformer survives
    EXPECT_EQ(m_transformer->EffectFactory(), m_factory);
    EXPECT_EQ(m_factory->GetRefCount(), 2u);  // the fixture's and the survivor's
    EXPECT_FALSE(m_transformer->StoppedSinceLastCheck());
}

TEST_F(FerrolinkVideoControlTest, ReferenceCountsReturnWhereTheyStartedAfterTheBuiltinsRan) {
    std::vector<ScriptedFrame> frames = FrameRun(6);
    for (std::size_t i = 1; i < frames.size(); i += 2)
        frames[i].kind = FrameAllocType::OGL;
    m_source->AppendFrames(frames);
    m_source->AppendFrames({ScriptedFrame::End()});
    m_source->AppendFrames(frames);
    MakeBridge(m_factory);

    EXPECT_EQ(Drain(Bridge()), (Stamps{0, 10, 20, 30, 40, 50}));
    EXPECT_GT(m_factory->GetRefCount(), 2u);  // the transformers hold it too
    Bridge().Seek(0, nullptr);
    EXPECT_EQ(Drain(Bridge()).size(), 6u);
    m_bridge = nullptr;

    EXPECT_EQ(m_source->GetRefCount(), 1u);
    EXPECT_EQ(m_factory->GetRefCount(), 1u);
}

}  // namespace
}  // namespace Zolvane::Proc::Testing
