// What the bridge reports and passes on: visitors, statistics, the deprecated
// operations and the operations it forwards to its source.
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include "Proc/diagnostics/Exceptions.h"
#include "bridge/BridgeTesting.h"

namespace Zolvane::Proc::Testing {
namespace {

using Names = std::vector<std::string>;

// Compared as a whole string, backtick and quote included, so renaming the class, its namespace or
// the method changes what these tests must expect.
constexpr const char* kBridgeNodeName =
    "Zolvane::Proc::`anonymous-namespace'::FerrolinkVideo::GetStatistic";

class FerrolinkVideoReportTest : public BridgeTest {};

TEST_F(FerrolinkVideoReportTest, AcceptVisitsTheBridgeItsTransformerThenTheSource) {
    struct Case {
        const char* name;
        std::shared_ptr<PipelineConfiguration> configuration;
        // Whether the visit must clear the count, the time and the transformer's own counter. A
        // missing configuration and one that keeps the statistics must behave alike.
        bool resets;
    };
    const Case cases[] = {
        {"no configuration", nullptr, false},
        {"a configuration that keeps the statistics", std::make_shared<PipelineConfiguration>(),
         false},
        {"a configuration that resets the statistics", ResetConfiguration(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own source, transformer and bridge, so the visit counts of exactly 1
        // and the three transforms belong to that case alone.
        boost::intrusive_ptr<ScriptedSource> source = new ScriptedSource(FrameRun(3));
        boost::intrusive_ptr<RecordingTransformer> transformer = new RecordingTransformer();
        SettingsFerrolinkVideo settings;
        settings.SetTransformer(transformer);
        const auto bridge = CreateFerrolinkVideo(source, m_factory);
        bridge->Initialize(settings);
        ASSERT_EQ(Drain(*bridge).size(), 3u);
        // Taken after the drain. While frames were still flowing the times could grow between the
        // two snapshots, and the exact comparisons below would fail.
        const Core::Property before = BridgeNode(*bridge);

        RecordingVisitor visitor(c.configuration);
        bridge->Accept(visitor);
        EXPECT_EQ(visitor.names,
                  (Names{"FerrolinkVideo", "IVideoContentTransformer", "ScriptedSource"}));
        EXPECT_FALSE(visitor.sawDecoder);
        EXPECT_EQ(transformer->AcceptCount(), 1);
        EXPECT_EQ(source->AcceptCount(), 1);

        const Core::Property after = BridgeNode(*bridge);
        EXPECT_EQ(ValueOf<std::uint64_t>(after, "count"), c.resets ? 0u : 3u);
        EXPECT_EQ(ValueOf<double>(after, "time, s"),
                  c.resets ? 0.0 : ValueOf<double>(before, "time, s"));
        // These three times survive even a resetting visit; only the count and the total time go
        // back to zero.
        for (const char* kept : {"wait time", "Thread time", "Thread push time"}) {
            EXPECT_EQ(ValueOf<double>(after, kept), ValueOf<double>(before, kept)) << kept;
        }
        EXPECT_EQ(transformer->TransformCount(), c.resets ? 0u : 3u);
    }
}

TEST_F(FerrolinkVideoReportTest, AcceptWalksTheBuiltinsOnceTheProducerHasStarted) {
    MakeBridge(CreateStandardEffectFactory());
    m_source->AppendFrames(FrameRun(2));
    RecordingVisitor before;
    Bridge().Accept(before);
    // No frame has been taken, so there are no built-in transformers to visit yet and the bridge
    // goes straight on to its source.
    EXPECT_EQ(before.names, (Names{"FerrolinkVideo", "ScriptedSource"}));

    ASSERT_EQ(Drain(Bridge()).size(), 2u);
    // This visit both lists the transformers and resets them, so one call serves the name check
    // and the zero counts below, although two frames have been delivered.
    RecordingVisitor after(ResetConfiguration());
    Bridge().Accept(after);
    EXPECT_EQ(after.names, (Names{"FerrolinkVideo", "IVideoContentTransformer",
                                  "IVideoContentTransformer", "ScriptedSource"}));
    const Core::Property node = BridgeNode(Bridge());
    // Built-in transformers appear under numbered keys of this form, while a transformer given
    // through the settings appears as SingleTransformer_0. A rename of either breaks the lookup by
    // key.
    for (const char* key : {"Transformer_0", "Transformer_1"}) {
        const Core::Property* transformer = node.FindChild(key);
        ASSERT_NE(transformer, nullptr) << key;
        EXPECT_EQ(ValueOf<std::uint64_t>(*transformer, "count"), 0u) << key;
    }
}

TEST_F(FerrolinkVideoReportTest, StatisticsAddTheBridgeNodeLastToTheSourcesTree) {
    UseRecordingTransformer();
    m_source->AppendFrames(FrameRun(3));
    const Names bridgeKeys{"time, s",          "time, ms",           "count",     "code",
                           "subcode",          "implementation",     "wait time", "Thread time",
                           "Thread push time", "Thread ms per frame"};

    const Core::Property fresh = Bridge().GetStatistic();
    EXPECT_EQ(fresh.Name(), "ScriptedSource");
    EXPECT_EQ(ChildNames(fresh), (Names{"source node", kBridgeNodeName}));
    EXPECT_EQ(ChildNames(fresh.Children().back()), bridgeKeys);  // no transformer yet
    // Nothing has been delivered, yet the per-frame figure must be a plain zero rather than the
    // result of dividing by no frames.
    EXPECT_EQ(ValueOf<double>(fresh.Children().back(), "Thread ms per frame"), 0.0);

    ASSERT_EQ(Drain(Bridge()).size(), 3u);
    const Core::Property tree = Bridge().GetStatistic();
    EXPECT_EQ(ChildNames(tree), (Names{"source node", kBridgeNodeName}));
    // Three frames and the read that found the end make 4, one more than the count the bridge
    // reports for itself.
    EXPECT_EQ(ValueOf<std::uint64_t>(tree, "source node"), 4u);
    // A reference into the tree, so tree has to stay alive for as long as node is used.
    const Core::Property& node = tree.Children().back();
    Names withTransformer = bridgeKeys;
    // The transformer's entry is added after the fixed keys, which keep their order. The
    // comparison covers the whole list, so a new statistic has to be added to bridgeKeys at its
    // right place.
    withTransformer.push_back("SingleTransformer_0");
    EXPECT_EQ(ChildNames(node), withTransformer);
    EXPECT_EQ(ValueOf<std::uint64_t>(node, "count"), 3u);
    EXPECT_EQ(ValueOf<std::int64_t>(node, "code"), 2);
    EXPECT_EQ(ValueOf<std::int64_t>(node, "subcode"), 1);
    EXPECT_EQ(ValueOf<std::string>(node, "implementation"), ImplNames::ZOLVANE);
    EXPECT_GT(ValueOf<double>(node, "time, s"), 0.0);
    // The time spent waiting is part of the total, so it may equal the total but not exceed it.
    EXPECT_GE(ValueOf<double>(node, "time, s"), ValueOf<double>(node, "wait time"));
    EXPECT_GT(ValueOf<double>(node, "Thread time"), 0.0);
    // Whole milliseconds of the thread time per delivered frame.
    EXPECT_NEAR(ValueOf<double>(node, "Thread ms per frame") * 3,
                ValueOf<double>(node, "Thread time") * 1000, 1.0);
    const Core::Property* single = node.FindChild("SingleTransformer_0");
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(ValueOf<std::uint64_t>(*single, "count"), 3u);
}

// A first read held at the gate until the clock has moved on by a few
// milliseconds gives the producer whole milliseconds of thread time, so the
// per-frame figure is a real division: by the frames delivered, and by 1
// once a reset visit has set them back to none.
TEST_F(FerrolinkVideoReportTest, ThreadMsPerFrameDividesWholeThreadMillisecondsByFramesDelivered) {
    UseRecordingTransformer();
    m_source->AppendFrames(FrameRun(3));
    // The gate is set up and closed before the consumer is spawned; otherwise the first read could
    // slip through and the producer would gather too little thread time.
    m_source->GateReadsFrom(1);
    m_source->ReadGate().Hold();
    // The drain needs a thread of its own because it blocks until the gate opens, and it is this
    // thread that opens it.
    auto consumer = Spawn([this] { return Drain(Bridge()).size(); });
    // The clock may start only once the read is held at the gate. Otherwise part of the 5 ms could
    // pass before the producer had begun to read, and the lower bound below would not hold.
    m_source->ReadGate().WaitForWaiters(1);
    const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (std::chrono::steady_clock::now() < heldUntil) {
    }
    m_source->ReadGate().Release();
    ASSERT_EQ(consumer.get(), 3u);

    // Mirrors the rounding of the reported figure. A thread time of 0.0057 s counts as 5 whole
    // milliseconds, which gives 5 / 3, about 1.67, for three frames and 5 / 1 = 5 after the reset.
    const auto wholeThreadMs = [](const Core::Property& node) {
        return std::floor(ValueOf<double>(node, "Thread time") * 1000);
    };
    // Held by value, so the snapshot does not depend on the lifetime of the tree it came from.
    const Core::Property delivered = Bridge().GetStatistic().Children().back();
    ASSERT_GE(wholeThreadMs(delivered), 5.0);
    EXPECT_DOUBLE_EQ(ValueOf<double>(delivered, "Thread ms per frame"),
                     wholeThreadMs(delivered) / 3);

    RecordingVisitor reset(ResetConfiguration());
    Bridge().Accept(reset);
    const Core::Property afterReset = Bridge().GetStatistic().Children().back();
    EXPECT_EQ(ValueOf<std::uint64_t>(afterReset, "count"), 0u);
    // The thread time outlives the reset while the count does not, so the divisor falls back to 1
    // and the figure equals the whole milliseconds.
    EXPECT_DOUBLE_EQ(ValueOf<double>(afterReset, "Thread ms per frame"), wholeThreadMs(afterReset));
}

// With the queue full the consumer holds off until the clock has moved on by
// 20 ms: the producer spends that waiting for room, which is thread push
// time (the consumer's wait time, on ready futures, is next to nothing).
TEST_F(FerrolinkVideoReportTest, WaitingForRoomIsThreadPushTime) {
    UseRecordingTransformer();
    m_source->AppendFrames(FrameRun(6));
    TakeFirstThenFill();
    // The hold starts once the producer has the frame that fills the queue in
    // hand, so nearly all of it is the producer's wait for room (not its read
    // of that frame, which a loaded machine can stretch past the bound).
    while (m_transformer->CallCount() < 4)
        std::this_thread::yield();
    const auto heldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < heldUntil) {
    }
    // Draining makes room and so ends the producer's wait before the statistics are read. Five
    // frames remain of the six, as the first was taken earlier.
    ASSERT_EQ(Drain(Bridge()).size(), 5u);

    const Core::Property node = Bridge().GetStatistic().Children().back();
    // The bound is half of the 20 ms hold, which leaves slack for the time between the fourth
    // transform call and the start of the wait.
    EXPECT_GE(ValueOf<double>(node, "Thread push time"), 0.010);
}

TEST_F(FerrolinkVideoReportTest, DeprecatedOperationsAlwaysRaiseFilterException) {
    struct Case {
        // Serves as the trace label and also as the exact function name the exception must carry.
        const char* function;
        std::function<void(IFerrolinkVideo&)> call;
    };
    const Case cases[] = {
        {"Initialize", [](IFerrolinkVideo& b) { b.Initialize(Core::Property("parameters")); }},
        {"GetSettings", [](IFerrolinkVideo& b) { b.GetSettings(); }},
    };
    UseRecordingTransformer();
    m_source->AppendFrames(FrameRun(8));
    // The new bridge has to come first: both rounds share one bridge, and the take in the second
    // round starts it for good.
    for (const bool running : {false, true}) {
        if (running) {
            ASSERT_EQ(NextStamp(Bridge()), 0);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.function) +
                         (running ? " while frames flow" : " on a new bridge"));
            try {
                c.call(Bridge());
                ADD_FAILURE() << "no exception";
            } catch (const FilterException& e) {
                const std::string* description = boost::get_error_info<TagDescription>(e);
                // get_error_info returns a null pointer when the exception lacks that item, so
                // each pointer is asserted before it is read.
                ASSERT_NE(description, nullptr);
                EXPECT_EQ(*description, "Deprecated method");
                EXPECT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
                const char* const* function = boost::get_error_info<boost::throw_function>(e);
                ASSERT_NE(function, nullptr);
                EXPECT_STREQ(*function, c.function);
                const char* const* file = boost::get_error_info<boost::throw_file>(e);
                ASSERT_NE(file, nullptr);
                EXPECT_STREQ(*file, "Proc/Filters/Ferrolink/FerrolinkVideo.cpp");
                // The handler catches by the base type, so this check is what rules out the more
                // specific SettingsException.
                EXPECT_EQ(dynamic_cast<const SettingsException*>(&e), nullptr);
            }
        }
    }
}

TEST_F(FerrolinkVideoReportTest, ForwardedOperationsAnswerWhatTheSourceAnswers) {
    FormatCodecVideo codec;
    codec.codecName = "scripted codec";
    codec.info = {4, 2};
    codec.frameRate = 25.0;
    m_source->SetFormatCodec(codec);

    EXPECT_EQ(Bridge().GetLength(), m_source->GetLength());
    EXPECT_EQ(Bridge().GetStreamName(), "scripted");
    EXPECT_TRUE(Bridge().SetOption("known", "1"));
    EXPECT_FALSE(Bridge().SetOption("other", "2"));
    // The refused option is in the list too: the source saw both calls, so the bridge neither
    // filters options nor answers for the source.
    EXPECT_EQ(m_source->Options(), (Names{"known=1", "other=2"}));
    EXPECT_EQ(Bridge().GetFormatCodec(), codec);
    EXPECT_EQ(Bridge().GetFormatCodecBase().codecName, "scripted codec");
    EXPECT_EQ(Bridge().GetData(), nullptr);  // the empty source has ended
    // One read in the whole test, made by GetData to find the end. The forwarded calls before it
    // therefore read no frames.
    EXPECT_EQ(m_source->ReadCount(), 1u);
}

}  // namespace
}  // namespace Zolvane::Proc::Testing
