// The producer and the queue: read-ahead, order, and how failures reach the
// consumer.
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/BridgeTesting.h"
#include "support/LogCapture.h"

namespace Zolvane::Proc::Testing {
namespace {

using Stamps = std::vector<std::int64_t>;

// GoogleTest builds a new fixture object for each test, so frames, phases and failure modes
// scripted in one test do not carry over into the next.
class FerrolinkVideoProducerTest : public BridgeTest {};

// The first fill runs while no frame is taken, so it stops at exactly three
// ahead. Later takes race the producer (no event marks the moment it starts
// to wait for room), so each later read is held to the bound instead: it
// begins only while fewer than the maximum are queued, counting the takes
// before its phase and the one under way.
TEST_F(FerrolinkVideoProducerTest, ReadsAheadAtMostTheMaximumAndNothingBeforeTheFirstGetFrame) {
    constexpr int kMax = 3;
    UseRecordingTransformer({1, kMax});
    m_source->AppendFrames(FrameRun(12));
    RecordingVisitor visitor;
    Bridge().Accept(visitor);
    // A visit, a statistics query and a finished check must all leave the source unread; only a
    // take sets the producer going.
    Bridge().GetStatistic();
    EXPECT_FALSE(Bridge().IsFinished());
    EXPECT_EQ(m_source->ReadCount(), 0u);

    TakeFirstThenFill(kMax);
    for (int taken = 1; taken < 12; ++taken) {
        // The phase is set before the take, so a read recorded under phase p began with p frames
        // already taken and at most one more take under way.
        m_source->SetPhase(taken);
        EXPECT_EQ(NextStamp(Bridge()), 10 * taken);
    }
    EXPECT_EQ(Bridge().GetFrame(), nullptr);

    const std::vector<int> phases = m_source->ReadPhases();
    ASSERT_EQ(phases.size(), 13u);  // twelve frames and the end
    // Phase 0 covers the read of the first frame and the three that fill the queue, 4 in all. A
    // fifth would mean the producer read on with the queue full.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), 0), kMax + 1);
    for (std::size_t i = 0; i < phases.size(); ++i) {
        const int read = static_cast<int>(i) + 1;
        // For example, under phase 1 frame 1 is out and the take of frame 2 may be under way.
        // Frames 3 and 4 are then queued, fewer than three, so read 5 may begin: 5 <= 1 + 1 + 3.
        // Read 6 in that phase would have begun with three frames queued.
        EXPECT_LE(read, phases[i] + 1 + kMax)
            << "read " << read << " began with " << phases[i] << " frames taken";
    }
}

TEST_F(FerrolinkVideoProducerTest, FramesOfEveryKindArriveInSourceOrder) {
    UseRecordingTransformer();
    std::vector<ScriptedFrame> frames = FrameRun(12);
    const FrameAllocType kinds[] = {FrameAllocType::FF, FrameAllocType::OGL,
                                    FrameAllocType::RESERVED};
    Stamps expected;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The kinds rotate so that neighbouring frames always differ; a bridge that handled one
        // kind ahead of another would break the expected order.
        frames[i].kind = kinds[i % 3];
        expected.push_back(frames[i].timeStamp);
    }
    m_source->AppendFrames(frames);

    EXPECT_EQ(Drain(Bridge()), expected);
    EXPECT_EQ(Bridge().GetFrame(), nullptr);
    EXPECT_TRUE(Bridge().IsFinished());
    // The extra read is the one that finds the end. The GetFrame after the drain must not cause
    // another, or the count would be higher.
    EXPECT_EQ(m_source->ReadCount(), frames.size() + 1);
}

TEST_F(FerrolinkVideoProducerTest, ProducerFailureIsDeliveredOnceAfterTheQueuedFrames) {
    struct Case {
        const char* name;
        bool builtins;  // the failure needs the built-in table
        std::function<void(ScriptedSource&, RecordingTransformer&)> arrange;
        const char* message;  // what() starts with it
        // Whether the exception must still be a std::logic_error when it reaches the consumer, so
        // its type has to survive the passage between threads.
        bool logicError;
    };
    const Case cases[] = {
        {"the source fails at frame 5", false,
         [](ScriptedSource& source, RecordingTransformer&) { source.FailAtRead(5); },
         "source failed at frame 5", false},
        {"Transform fails at frame 5", false,
         [](ScriptedSource&, RecordingTransformer& transformer) {
             transformer.SetModeAt(5, TransformMode::Throw);
         },
         "transform failed", false},
        {"frame 5 has a kind without a transformer", true,
         [](ScriptedSource& source, RecordingTransformer&) {
             std::vector<ScriptedFrame> frames = FrameRun(8);
             // Index 4 is the fifth frame, so here too four good frames, stamped 0 to 30, come
             // before the failure and the checks below fit every case.
             frames[4].kind = FrameAllocType::RESERVED;
             source.AppendFrames(frames);
         },
         "Transformer not found\n", true},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the bridge, so it is capturing before the producer starts and, as locals
        // are destroyed in reverse order, is destroyed after the bridge pointer.
        LogCapture log;
        boost::intrusive_ptr<ScriptedSource> source = new ScriptedSource();
        boost::intrusive_ptr<RecordingTransformer> transformer = new RecordingTransformer();
        const auto bridge = CreateFerrolinkVideo(source, CreateStandardEffectFactory());
        // The range lets the producer run into the failure before anything is taken.
        if (c.builtins) {
            SettingsFerrolinkVideo settings;
            settings.AllowFF(SettingsPixelFormatConverter(PixFmt::Rgba, true));
            settings.SetFrameCountRange({1, 8});
            bridge->Initialize(settings);
        } else {
            SettingsFerrolinkVideo settings;
            settings.SetTransformer(transformer);
            settings.SetFrameCountRange({1, 8});
            bridge->Initialize(settings);
            source->AppendFrames(FrameRun(8));
        }
        // This comes after Initialize but before the first GetFrame. The producer has not started
        // yet, so the script is changed without a race.
        c.arrange(*source, *transformer);

        EXPECT_EQ(NextStamp(*bridge), 0);
        // The logged error shows that the producer has met the failure. Without this wait the next
        // check could run while frames are still being read.
        log.WaitForErrors(1);
        EXPECT_TRUE(bridge->IsFinished());  // with three frames still queued
        EXPECT_EQ(NextStamp(*bridge), 10);
        EXPECT_EQ(NextStamp(*bridge), 20);
        EXPECT_EQ(NextStamp(*bridge), 30);
        try {
            bridge->GetFrame();
            ADD_FAILURE() << "no failure delivered";
        } catch (const std::exception& e) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The text may go on after the message, as it does with the call stack in the
            // last case.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(dynamic_cast<const std::logic_error*>(&e) != nullptr, c.logicError);
            if (c.logicError) {
                EXPECT_NE(std::string(e.what()).find("FerrolinkVideo: ProducerThread"),
                          std::string::npos)
                    << "the producer's call stack: " << e.what();
            }
        }
        // Once thrown, the failure is used up: later takes see a plain end of stream, not the same
        // exception again.
        EXPECT_EQ(bridge->GetFrame(), nullptr);
        EXPECT_EQ(bridge->GetFrame(), nullptr);

        const auto errors = log.Errors();
        // Handing the failure to the consumer must not log it a second time. The assertion stops
        // the test here because errors[0] needs an entry.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].file.find("Proc/Filters/Ferrolink/FerrolinkVideo"), std::string::npos);
        EXPECT_NE(errors[0].text.find(c.message), std::string::npos) << errors[0].text;
        EXPECT_NE(errors[0].text.find("exception type"), std::string::npos) << errors[0].text;
    }
}

TEST_F(FerrolinkVideoProducerTest, FailingFutureLosesOneFrameAndTheStreamGoesOn) {
    LogCapture log;
    UseRecordingTransformer();
    m_transformer->SetModeAt(2, TransformMode::FailingFuture);
    m_source->AppendFrames(FrameRun(4));

    EXPECT_EQ(NextStamp(Bridge()), 0);
    EXPECT_EQ(MessageOf([&] { Bridge().GetFrame(); }), "future failed");
    // The lost frame, stamped 10, still moves the position but is not counted as delivered. The
    // final count is therefore 3 for four source frames.
    EXPECT_EQ(Bridge().GetPosition(), 10);
    EXPECT_EQ(ValueOf<std::uint64_t>(BridgeNode(Bridge()), "count"), 1u);
    EXPECT_EQ(Drain(Bridge()), (Stamps{20, 30}));
    EXPECT_EQ(ValueOf<std::uint64_t>(BridgeNode(Bridge()), "count"), 3u);
    // A failure that surfaces in the consumer's take is not logged as an error, unlike one that
    // stops the producer.
    EXPECT_TRUE(log.Errors().empty());
}

TEST_F(FerrolinkVideoProducerTest, FutureWithoutAFrameGivesOneNullWithoutEndingTheStream) {
    for (const TransformMode mode : {TransformMode::EmptyFuture, TransformMode::NullFrame}) {
        SCOPED_TRACE(mode == TransformMode::EmptyFuture ? "no future" : "a future of no frame");
        boost::intrusive_ptr<ScriptedSource> source = new ScriptedSource(FrameRun(4));
        boost::intrusive_ptr<RecordingTransformer> transformer = new RecordingTransformer();
        transformer->SetModeAt(2, mode);
        SettingsFerrolinkVideo settings;
        settings.SetTransformer(transformer);
        const auto bridge = CreateFerrolinkVideo(source, m_factory);
        bridge->Initialize(settings);

        EXPECT_EQ(NextStamp(*bridge), 0);
        // This null stands for the second frame only. A consumer that took it for the end would
        // miss the frames stamped 20 and 30, which still arrive below.
        EXPECT_EQ(bridge->GetFrame(), nullptr);
        EXPECT_EQ(bridge->GetPosition(), 10);
        // As with a failing future, the position has moved past the frame while the count of
        // delivered frames stays at 1.
        EXPECT_EQ(ValueOf<std::uint64_t>(BridgeNode(*bridge), "count"), 1u);
        EXPECT_EQ(Drain(*bridge), (Stamps{20, 30}));
        EXPECT_EQ(ValueOf<std::uint64_t>(BridgeNode(*bridge), "count"), 3u);
    }
}

}  // namespace
}  // namespace Zolvane::Proc::Testing
