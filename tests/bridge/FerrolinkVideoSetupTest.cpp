// Creation, Initialize and the choice of a transformer per frame kind.
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <boost/exception/exception.hpp>

#include "Proc/diagnostics/StatisticsNode.h"
#include "bridge/BridgeTesting.h"

namespace Zolvane::Proc::Testing {
namespace {

using Stamps = std::vector<std::int64_t>;

class FerrolinkVideoSetupTest : public BridgeTest {};

// Which built-in made a statistics node, told apart by the children that
// each one adds (the node's own name is replaced by its key in the tree).
std::string BuiltinOf(const Core::Property& node) {
    const bool marked = node.ChildExists(Diagnostics::kSkipDuringGrouping);
    // The order of the tests matters: an Uploader child settles the answer at once, and the marker
    // is only consulted for nodes that lack one.
    if (node.ChildExists("Uploader"))
        return "ff_2_ogl";
    if (node.ChildExists("PixelFormatConverter"))
        return marked ? "ff_2_ff" : "ogl_2_ff";
    // With neither child present the marker alone tells a ff_2_ff that has added no converter from
    // an ogl_2_ogl.
    return marked ? "ff_2_ff (unused)" : "ogl_2_ogl";
}

TEST_F(FerrolinkVideoSetupTest, CreateRefusesANullSourceAndAcceptsANullFactory) {
    EXPECT_THROW(CreateFerrolinkVideo(nullptr, m_factory), std::invalid_argument);

    const auto bridge = MakeBridge(nullptr);
    EXPECT_EQ(bridge->GetRefCount(), 2u);  // the fixture's and this one
    UseRecordingTransformer();
    m_source->AppendFrames(FrameRun(2));
    EXPECT_EQ(Drain(*bridge), (Stamps{0, 10}));
    // The null factory is what the transformer ends up holding, so frames must pass without one.
    EXPECT_EQ(m_transformer->EffectFactory(), nullptr);
}

TEST_F(FerrolinkVideoSetupTest, RefusedInitializeKeepsTheSettingsInForce) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Settings>()> make;
        const char* message;  // null: the checked cast refuses the class
    };
    // The second entry shows that allowing OGL as well does not make up for the missing pixel
    // format of system memory.
    const Case cases[] = {
        {"system memory without a pixel format",
         [] {
             auto settings = std::make_unique<SettingsFerrolinkVideo>();
             settings->AllowFF(SettingsPixelFormatConverter());
             return settings;
         },
         "Incorrect filter settings: SysMem frame type required pixel format"},
        {"system memory without a pixel format, GPU allowed too",
         [] {
             auto settings = std::make_unique<SettingsFerrolinkVideo>();
             settings->AllowFF(SettingsPixelFormatConverter());
             settings->AllowOGL();
             return settings;
         },
         "Incorrect filter settings: SysMem frame type required pixel format"},
        {"no kind and no transformer", [] { return std::make_unique<SettingsFerrolinkVideo>(); },
         "Incorrect filter settings: unavailable any output frame type"},
        {"settings of another class",
         [] { return std::make_unique<SettingsPixelFormatConverter>(PixFmt::Bgra, true); },
         nullptr},
    };

    // Valid settings go in force before the loop, so each refused Initialize has something it
    // could spoil.
    UseRecordingTransformer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Settings> settings = c.make();
        if (c.message == nullptr) {
            // The argument is a reference, so a failed dynamic cast throws std::bad_cast instead
            // of yielding null, and there is no message to compare.
            EXPECT_THROW(Bridge().Initialize(*settings), std::bad_cast);
            continue;
        }
        try {
            Bridge().Initialize(*settings);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 is a starts-with test. The line feed pins the end of the
            // message, while the text after it may vary.
            EXPECT_EQ(std::string(e.what()).rfind(std::string(c.message) + "\n", 0), 0u)
                << e.what();
            // The cast goes sideways from the standard class to an unrelated base, which works
            // only because the thrown object derives from both.
            EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
        }
    }
    // The frames come only after all the refusals. If one of them had replaced the settings, the
    // recording transformer would miss these stamps.
    m_source->AppendFrames(FrameRun(2));
    EXPECT_EQ(Drain(Bridge()), (Stamps{0, 10}));
    EXPECT_EQ(m_transformer->TimeStamps(), (Stamps{0, 10}));
}

// The source sends kinds 1, 2, 2 and then 4, which no built-in takes.
struct ChoiceCase {
    const char* name;
    std::function<void(SettingsFerrolinkVideo&)> allow;  // null: never initialized
    // Runs parallel to counts: the test indexes both with the same i, so counts needs an entry for
    // each name here.
    std::vector<std::string> builtins;                   // Transformer_0, Transformer_1
    std::vector<std::uint64_t> counts;                   // frames each one transformed
    std::vector<FrameAllocType> kinds;                   // of the three frames delivered
    std::vector<PixFmt> formats;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class BuiltinChoiceTest : public BridgeTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(BuiltinChoiceTest, EachKindGoesThroughTheBuiltinItsSettingsChoose) {
    const ChoiceCase& c = GetParam();
    MakeBridge(CreateStandardEffectFactory());
    // An empty std::function converts to false, so the NeverInitialized case skips Initialize and
    // runs on the defaults of the bridge.
    if (c.allow) {
        SettingsFerrolinkVideo settings;
        c.allow(settings);
        Bridge().Initialize(settings);
    }
    m_source->AppendFrames({{FrameAllocType::FF, 0},
                            {FrameAllocType::OGL, 10},
                            {FrameAllocType::OGL, 20},
                            {FrameAllocType::RESERVED, 30}});

    std::vector<FrameAllocType> kinds;
    std::vector<PixFmt> formats;
    // Stops after three frames, because the fourth has the kind that makes GetFrame throw and is
    // handled on its own below.
    for (int i = 0; i < 3; ++i) {
        const auto frame = Bridge().GetFrame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->GetTimeStamp(), 10 * i);
        kinds.push_back(frame->GetFrameAllocType());
        formats.push_back(frame->GetPixFmt());
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(formats, c.formats);
    try {
        Bridge().GetFrame();
        ADD_FAILURE() << "a frame of kind 4 was delivered";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Transformer not found\n", 0), 0u) << e.what();
    }
    // The failure is reported once. The call after it returns null, like the end of a stream, and
    // does not throw again.
    EXPECT_EQ(Bridge().GetFrame(), nullptr);

    // Taken after the last GetFrame, so the counters compared below no longer change.
    const Core::Property node = BridgeNode(Bridge());
    // The lists are compared in order, so a child that is added, renamed or moved in the node
    // breaks this check.
    EXPECT_EQ(
        ChildNames(node),
        (std::vector<std::string>{"time, s", "time, ms", "count", "code", "subcode",
                                  "implementation", "wait time", "Thread time", "Thread push time",
                                  "Thread ms per frame", "Transformer_0", "Transformer_1"}));
    for (std::size_t i = 0; i < c.builtins.size(); ++i) {
        const Core::Property* child = node.FindChild("Transformer_" + std::to_string(i));
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(BuiltinOf(*child), c.builtins[i]) << child->ToText();
        // The FF frame at 0 is counted by one built-in and the OGL frames at 10 and 20 by the
        // other, which gives the counts 1 and 2.
        EXPECT_EQ(ValueOf<std::uint64_t>(*child, "count"), c.counts[i]);
    }
}

// The kinds delivered follow from what is allowed. With one kind allowed, frames of the other are
// carried over to it: SystemMemoryOnly turns kinds 1, 2, 2 into 1, 1, 1 and GpuOnly into 2, 2, 2.
// With both allowed each frame keeps its kind, and only the pixel format depends on the settings.
const ChoiceCase kChoiceCases[] = {
    {"NeverInitialized",  // the default restriction: format 0, yuv420p
     nullptr,
     {"ff_2_ff", "ogl_2_ff"},
     {1, 2},
     {1, 1, 1},
     {PixFmt::Yuv420p, PixFmt::Yuv420p, PixFmt::Yuv420p}},
    {"SystemMemoryOnly",
     [](SettingsFerrolinkVideo& s) { s.AllowFF(SettingsPixelFormatConverter(PixFmt::Bgra, true)); },
     {"ff_2_ff", "ogl_2_ff"},
     {1, 2},
     {1, 1, 1},
     {PixFmt::Bgra, PixFmt::Bgra, PixFmt::Bgra}},
    {"GpuOnly",
     [](SettingsFerrolinkVideo& s) { s.AllowOGL(); },
     {"ff_2_ogl", "ogl_2_ogl"},
     {1, 2},
     {2, 2, 2},
     {PixFmt::Rgba, PixFmt::Rgba, PixFmt::Rgba}},
    {"BothKinds",
     [](SettingsFerrolinkVideo& s) {
         s.AllowFF(SettingsPixelFormatConverter(PixFmt::Bgra, true));
         s.AllowOGL();
     },
     {"ff_2_ff", "ogl_2_ogl"},
     {1, 2},
     {1, 2, 2},
     {PixFmt::Bgra, PixFmt::Rgba, PixFmt::Rgba}},
};

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Settings, BuiltinChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FerrolinkVideoSetupTest, SettingsTransformerServesEveryKindWithTheBridgesFactory) {
    // Held here as well as by the transformer, so that the count at the end shows whether the
    // transformer let go of it.
    const boost::intrusive_ptr<const IEffectFactory> previous = new RecordingEffectFactory();
    m_transformer->SetEffectFactory(previous);
    UseRecordingTransformer();
    m_source->AppendFrames({{FrameAllocType::FF, 0},
                            {FrameAllocType::OGL, 10},
                            {FrameAllocType::RESERVED, 20},
                            {FrameAllocType(7), 30}});

    // Kind 4, which the built-ins refuse, and the unnamed value 7 both pass, since a transformer
    // from the settings is not chosen by kind.
    EXPECT_EQ(Drain(Bridge()), (Stamps{0, 10, 20, 30}));
    EXPECT_EQ(m_transformer->TimeStamps(), (Stamps{0, 10, 20, 30}));
    EXPECT_EQ(m_transformer->EffectFactory(), m_factory);
    // Only the local pointer is left: the bridge's factory has replaced this one in the
    // transformer and released its reference.
    EXPECT_EQ(previous->GetRefCount(), 1u);

    const Core::Property node = BridgeNode(Bridge());
    const Core::Property* single = node.FindChild("SingleTransformer_0");
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(ValueOf<std::uint64_t>(*single, "count"), 4u);
    EXPECT_EQ(node.Children().back().Name(), "SingleTransformer_0");
    EXPECT_FALSE(node.ChildExists("Transformer_0"));
}

TEST_F(FerrolinkVideoSetupTest, NewFrameCountRangeAppliesAtOnce) {
    // The pair is the minimum and maximum of the queue. One frame taken and three queued make the
    // four reads of phase 1.
    UseRecordingTransformer({1, 3});
    m_source->AppendFrames(FrameRun(12));
    m_source->SetPhase(1);
    TakeFirstThenFill();

    // With the minimum at 3, taking one more frame leaves 2 and wakes the
    // producer, which then fills the queue up to the new maximum of 6.
    m_source->SetPhase(2);
    Bridge().Initialize(WithRecordingTransformer({3, 6}));
    ASSERT_NE(Bridge().GetFrame(), nullptr);
    // Two frames taken and six queued make eight reads. The producer works on its own, so the test
    // has to wait for them before it looks at the phases.
    m_source->WaitForReads(8);
    const std::vector<int> phases = m_source->ReadPhases();
    EXPECT_EQ(phases, (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2}));
}

TEST_F(FerrolinkVideoSetupTest, NewKindsApplyOnlyAfterSeek) {
    MakeBridge(m_factory);
    m_source->AppendFrames(FrameRun(8));
    TakeFirstThenFill();

    Bridge().Initialize(WithRecordingTransformer());
    // These two frames still come from the producer that was built before the new settings.
    EXPECT_EQ(NextStamp(Bridge()), 10);
    EXPECT_EQ(NextStamp(Bridge()), 20);
    Bridge().Seek(0, nullptr);
    EXPECT_EQ(m_transformer->CallCount(), 0u);
    // How far the old producer got depends on timing, so the expected stamps are worked out from
    // this count and not written down.
    const auto readBeforeSeek = static_cast<std::int64_t>(m_source->ReadCount());

    // Frames queued before the Seek are still delivered, so the stamps go on from 30 without a
    // gap.
    EXPECT_EQ(Drain(Bridge()), (Stamps{30, 40, 50, 60, 70}));
    Stamps afterSeek;
    // Frame n has stamp 10 * n, so the first frame read after the Seek has stamp 10 *
    // readBeforeSeek. With 5 frames read before, the transformer must have seen 50, 60 and 70.
    for (std::int64_t stamp = 10 * readBeforeSeek; stamp < 80; stamp += 10) {
        afterSeek.push_back(stamp);
    }
    EXPECT_EQ(m_transformer->TimeStamps(), afterSeek);
    EXPECT_EQ(m_factory->CreateCount(), 1u);  // the one converter of the first producer
}

}  // namespace
}  // namespace Zolvane::Proc::Testing
