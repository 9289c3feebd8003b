/*
 * Checks the four built-in transformers between system-memory and GPU frames, using a factory that
 * records the effects it hands out. The three that need an effect run through the same
 * parameterised tests, with a table row stating where each differs; the pass-through one and the
 * constructor checks have tests of their own. In the shared tests a transformer gets its factory
 * first, creates its effect on the first frame and returns a future whose Get() gives the result.
 * Each fixture test ends with a leak check, so transformers, futures and frames must be local to
 * the test body.
 */
#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Proc/diagnostics/StatisticsNode.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"
#include "support/Frames.h"
#include "support/RecordingEffects.h"

namespace Zolvane::Proc {
namespace {

using Diagnostics::kSkipDuringGrouping;
using Testing::EffectMode;
using ::testing::HasSubstr;
using Testing::NewFrame;
using Testing::RecordingEffect;
using Testing::RecordingEffectFactory;
using ::testing::StartsWith;

// Holds pixel formats because the two makers that take it refuse settings without any. The first
// test also compares it with what the effect received.
const SettingsPixelFormatConverter kRestriction({PixFmt::Rgba, PixFmt::Bgra}, true);

boost::intrusive_ptr<IDataVideo> MakeGpuFrame() {
    return Testing::Uploaded(*NewFrame());
}

// Accepts only a std::uint64_t value. A missing or differently typed count is reported as a
// non-fatal failure and read as 0, since the fatal gtest assertions cannot be used in a function
// that returns a value.
std::uint64_t CountOf(const Core::Property& node) {
    const Core::Property* count = node.FindChild("count");
    if (count == nullptr || !std::holds_alternative<std::uint64_t>(count->GetValue())) {
        ADD_FAILURE() << node.Name() << " has no count";
        return 0;
    }
    return std::get<std::uint64_t>(count->GetValue());
}

// The names of the children a transformer added after the standard part.
std::vector<std::string> AddedChildren(const Core::Property& node) {
    // The standard part is measured on a fresh node instead of being written down as a number, and
    // is taken to come first. If it had 3 children and the node 5, the names at indexes 3 and 4
    // would be returned.
    const std::size_t standard =
        Diagnostics::MakeNode(Diagnostics::NodeKind::Transformer, "", 0, 0).Children().size();
    std::vector<std::string> names;
    for (std::size_t i = standard; i < node.Children().size(); ++i) {
        names.push_back(node.Children()[i].Name());
    }
    return names;
}

// Gives every test a recording factory and checks, once the test has dropped
// its transformers, that no effect and no frame outlived them.
class TransformerFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        // Work still running on the service could hold on to frames, so it has to finish before
        // anything is counted.
        Ogl::Testing::ServiceHooks::WaitIdle();
        // The factory keeps the effects it made, and those keep their input and output frames, so
        // both counts would be too high while it is alive.
        m_factory.reset();
        EXPECT_EQ(RecordingEffect::Alive(), 0) << "effects leaked";
        EXPECT_EQ(DataVideoCommon::LiveFrames(), m_framesBefore) << "frames leaked";
    }

    boost::intrusive_ptr<RecordingEffectFactory> m_factory{new RecordingEffectFactory};
    // Taken when the fixture is built, before the test body runs, so frames that were already
    // alive are not reported as leaks.
    const std::int64_t m_framesBefore = DataVideoCommon::LiveFrames();
};

// Hands every visited object a configuration that resets its statistics.
class ResettingVisitor final : public IStreamVisitor {
  public:
    void Visit(const std::string& /*objectName*/, IStreamVideoDecoder* /*decoder*/) override {}
    std::shared_ptr<PipelineConfiguration> GetPipelineConfiguration() const override {
        return m_configuration;
    }

  private:
    // Built once and shared by all calls; members other than resetStatistics keep their defaults.
    const std::shared_ptr<PipelineConfiguration> m_configuration =
        std::make_shared<PipelineConfiguration>(PipelineConfiguration{.resetStatistics = true});
};

// What tells the three effect-using transformers apart.
struct EffectCase {
    const char* name;  // after "Transformer_"
    std::function<boost::intrusive_ptr<IVideoContentTransformer>()> make;
    std::function<boost::intrusive_ptr<IDataVideo>()> makeFrame;
    // An address rather than a copy, because the table is initialised at namespace scope, when a
    // string defined in another source file might not be constructed yet. The tests dereference it
    // later.
    const std::string* classId;
    const std::string* implName;
    // False only for ff_2_ogl, whose effect must never receive a SetSettings call.
    bool appliesSettings;
    bool effectSeesIncomingFrame;  // rather than a frame of the transformer's making
    const char* effectChild;       // the statistics child holding the effect's node
    bool markerOnNode;             // else on the effect's child
    // Applies once a frame has been counted: at a count of 0 no transformer is expected to show
    // the child.
    bool childWithoutEffect;       // the child is there (empty) before the effect exists
};

// Rows are positional and must follow the field order of EffectCase. Transformers and frames come
// from functions, so nothing is created during static initialisation and each test gets its own.
// The ogl_2_ff row is the odd one: its effect works on a frame the transformer made, and its
// marker sits on the effect's child, which appears even without an effect.
const EffectCase kEffectCases[] = {
    {"ff_2_ff", [] { return MakeTransformer_ff_2_ff(kRestriction); }, [] { return NewFrame(); },
     &SettingsPixelFormatConverter::CLASS_ID, &ImplNames::DEFAULT, true, true,
     "PixelFormatConverter", true, false},
    {"ff_2_ogl", [] { return MakeTransformer_ff_2_ogl(); }, [] { return NewFrame(); },
     &SettingsFrameUploader::CLASS_ID, &ImplNames::OGL, false, true, "Uploader", true, false},
    {"ogl_2_ff", [] { return MakeTransformer_ogl_2_ff(kRestriction); }, MakeGpuFrame,
     &SettingsPixelFormatConverter::CLASS_ID, &ImplNames::DEFAULT, true, false,
     "PixelFormatConverter", false, true},
};

// gtest finds this by argument-dependent lookup and prints the name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const EffectCase& c, std::ostream* out) {
    *out << "Transformer_" << c.name;
}

class EffectTransformerTest : public TransformerFixture,
                              public ::testing::WithParamInterface<EffectCase> {
  protected:
    // For tests that need a working factory from the start; the missing-factory test calls
    // GetParam().make() directly.
    boost::intrusive_ptr<IVideoContentTransformer> Make() {
        auto transformer = GetParam().make();
        transformer->SetEffectFactory(m_factory);
        return transformer;
    }
    std::string TransformerName() const { return std::string("Transformer_") + GetParam().name; }
};

TEST_P(EffectTransformerTest, FirstFrameCreatesOneEffectThatLaterFramesReuse) {
    const EffectCase& c = GetParam();
    const auto transformer = Make();
    // Three frames must lead to one create request, three processed frames and at most one
    // SetSettings call, which shows that settings are applied per effect and not per frame.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(transformer->Transform(c.makeFrame())->Get());
    }
    const auto requests = m_factory->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].settingsClassId, *c.classId);
    EXPECT_EQ(requests[0].implName, *c.implName);
    EXPECT_TRUE(requests[0].ownerWasNull);
    const auto effect = m_factory->LastEffect();
    EXPECT_EQ(effect->ProcessFrameCount(), 3);
    EXPECT_EQ(effect->SetSettingsCount(), c.appliesSettings ? 1 : 0);
    if (c.appliesSettings) {
        const auto settings = effect->LastSettings();
        const auto* converter = dynamic_cast<const SettingsPixelFormatConverter*>(settings.get());
        // The cast gives null for settings of another type, so this must stop the test before the
        // pointer is dereferenced.
        ASSERT_NE(converter, nullptr);
        EXPECT_EQ(*converter, kRestriction);
    }
}

TEST_P(EffectTransformerTest, FutureYieldsTheFrameTheEffectLeftInThePointer) {
    const EffectCase& c = GetParam();
    for (const EffectMode mode : {EffectMode::InPlace, EffectMode::ReplaceFrame}) {
        SCOPED_TRACE(mode == EffectMode::InPlace ? "in place" : "replaced");
        // Set on the factory before the first frame, because the effect is created during
        // Transform. The new transformer in each pass makes sure that a new effect picks the mode
        // up.
        m_factory->SetMode(mode);
        const auto transformer = Make();
        const auto frame = c.makeFrame();
        const auto result = transformer->Transform(frame)->Get();
        const auto effect = m_factory->LastEffect();
        ASSERT_EQ(effect->Outputs().size(), 1u);
        EXPECT_EQ(result, effect->Outputs()[0]);
        // Compares two truth values: in place, the result must be the input object, and after a
        // replacement it must be a different one.
        EXPECT_EQ(result == effect->Inputs()[0], mode == EffectMode::InPlace);
        if (c.effectSeesIncomingFrame) {
            EXPECT_EQ(effect->Inputs()[0], frame);
        }
    }
}

TEST_P(EffectTransformerTest, FailingFactoryIsAskedAgainOnTheNextFrame) {
    const EffectCase& c = GetParam();
    const auto transformer = Make();
    m_factory->FailNextCreates(1);
    EXPECT_THROW(transformer->Transform(c.makeFrame()), std::runtime_error);
    EXPECT_TRUE(transformer->Transform(c.makeFrame())->Get());
    // The failed attempt counts as a create call but yields no effect, hence two calls and one
    // effect.
    EXPECT_EQ(m_factory->CreateCount(), 2u);
    EXPECT_EQ(m_factory->Effects().size(), 1u);
}

TEST_P(EffectTransformerTest, MissingFactoryOrEffectRaisesLogicErrorAndNextFrameTriesAgain) {
    const EffectCase& c = GetParam();
    struct Missing {
        const char* what;
        bool factorySet;
        const char* message;
    };
    const Missing cases[] = {{"no factory", false, ": no effect factory set"},
                             {"no effect", true, ": the effect factory gave no effect"}};
    for (const Missing& m : cases) {
        SCOPED_TRACE(m.what);
        // Made without Make(), so that the first case really starts with no factory.
        const auto transformer = c.make();
        if (m.factorySet)
            transformer->SetEffectFactory(m_factory);
        // True only for the second case. In the first, the transformer does not know the factory
        // yet, so the setting has no influence.
        m_factory->ReturnNoEffect(m.factorySet);
        try {
            transformer->Transform(c.makeFrame());
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& error) {
            EXPECT_THAT(error.what(), StartsWith(TransformerName() + m.message));
            // The message must also name the class id of the effect that could not be obtained.
            EXPECT_THAT(error.what(), HasSubstr(*c.classId));
        }
        // The same transformer is used again with a working factory, so an earlier failure must
        // not be remembered.
        m_factory->ReturnNoEffect(false);
        transformer->SetEffectFactory(m_factory);
        EXPECT_TRUE(transformer->Transform(c.makeFrame())->Get());
    }
}

TEST_P(EffectTransformerTest, RefusedSettingsDropTheEffectSoTheNextFrameConfiguresANewOne) {
    const EffectCase& c = GetParam();
    const auto transformer = Make();
    // Set before any frame, so the effect made by the first Transform already refuses its
    // settings.
    m_factory->FailSetSettings(true);
    if (!c.appliesSettings) {
        // The uploader is never handed settings, so it cannot refuse them.
        EXPECT_TRUE(transformer->Transform(c.makeFrame())->Get());
        EXPECT_EQ(m_factory->LastEffect()->SetSettingsCount(), 0);
        return;
    }
    EXPECT_THROW(transformer->Transform(c.makeFrame()), std::runtime_error);
    m_factory->FailSetSettings(false);
    EXPECT_TRUE(transformer->Transform(c.makeFrame())->Get());
    const auto effects = m_factory->Effects();
    // The refused effect must not be kept: effect 0 processed nothing, while effect 1 was
    // configured once and processed the second frame.
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0]->ProcessFrameCount(), 0);
    EXPECT_EQ(effects[1]->SetSettingsCount(), 1);
    EXPECT_NE(effects[1]->LastSettings(), nullptr);
    EXPECT_EQ(effects[1]->ProcessFrameCount(), 1);
}

TEST_P(EffectTransformerTest, FailingEffectFailsOnlyItsFrameAndStaysInUse) {
    const EffectCase& c = GetParam();
    m_factory->SetMode(EffectMode::Throw);
    const auto transformer = Make();
    // Synchronous transformers raise from Transform, the download one from Get.
    EXPECT_THROW(transformer->Transform(c.makeFrame())->Get(), std::runtime_error);
    // Changes the existing effect and not the factory's mode, so the next frame succeeds only if
    // that effect is still in use. The single create call confirms it.
    m_factory->LastEffect()->SetMode(EffectMode::InPlace);
    EXPECT_TRUE(transformer->Transform(c.makeFrame())->Get());
    EXPECT_EQ(m_factory->CreateCount(), 1u);
}

TEST_P(EffectTransformerTest, StatisticsShowCountersMarkerAndTheEffectOnceAFrameWentThrough) {
    const EffectCase& c = GetParam();
    const auto transformer = Make();
    // The name is compared in full, including the quoted namespace part; for ff_2_ff it ends in
    // Transformer_ff_2_ff::GetStatistics.
    const std::string name =
        "Zolvane::Proc::`anonymous-namespace'::" + TransformerName() + "::GetStatistics";
    // The expected children grow from this list: the marker alone at first, then the effect's
    // child once there is something to show.
    std::vector<std::string> marker;
    if (c.markerOnNode)
        marker.push_back(kSkipDuringGrouping);

    Core::Property node = transformer->GetStatistics();
    EXPECT_EQ(node.Name(), name);
    EXPECT_EQ(CountOf(node), 0u);
    EXPECT_EQ(AddedChildren(node), marker);
    if (c.markerOnNode) {
        const Core::Property* onNode = node.FindChild(kSkipDuringGrouping);
        ASSERT_NE(onNode, nullptr);
        const bool* value = std::get_if<bool>(&onNode->GetValue());
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(*value);
    }

    // A frame counted while the effect does not exist yet.
    m_factory->FailNextCreates(1);
    EXPECT_THROW(transformer->Transform(c.makeFrame()), std::runtime_error);
    node = transformer->GetStatistics();
    EXPECT_EQ(CountOf(node), 1u);
    std::vector<std::string> expected = marker;
    if (c.childWithoutEffect) {
        expected.push_back(c.effectChild);
        const Core::Property* empty = node.FindChild(c.effectChild);
        ASSERT_NE(empty, nullptr);
        ASSERT_EQ(empty->Children().size(), 1u);
        EXPECT_EQ(empty->Children()[0].Name(), kSkipDuringGrouping);
        // On the effect's child the marker is a bare name without a value, unlike the marker on
        // the transformer's own node, which holds true.
        EXPECT_FALSE(empty->Children()[0].HasValue());
    }
    EXPECT_EQ(AddedChildren(node), expected);

    ASSERT_TRUE(transformer->Transform(c.makeFrame())->Get());
    node = transformer->GetStatistics();
    // The failed frame and this one make 2 here, while the effect's node shows 1 because it only
    // ever saw the second. The difference proves that the child is the effect's own node.
    EXPECT_EQ(CountOf(node), 2u);
    expected = marker;
    expected.push_back(c.effectChild);
    EXPECT_EQ(AddedChildren(node), expected);
    const Core::Property* effect = node.FindChild(c.effectChild);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(CountOf(*effect), 1u) << "not the effect's own node";
    const Core::Property* effectMarker = effect->FindChild(kSkipDuringGrouping);
    // The marker must be in exactly one place, on the transformer's node or on the effect's child.
    EXPECT_EQ(effectMarker != nullptr, !c.markerOnNode);
    if (effectMarker != nullptr) {
        EXPECT_FALSE(effectMarker->HasValue());
    }

    // Counters reset by a visit: the effect is there, but nothing was counted since.
    ResettingVisitor visitor;
    transformer->Accept(visitor);
    node = transformer->GetStatistics();
    EXPECT_EQ(CountOf(node), 0u);
    // The effect still exists, but with a count of 0 its child is left out again, so the node
    // looks as it did before the first frame.
    EXPECT_EQ(AddedChildren(node), marker);
}

TEST_P(EffectTransformerTest, StatisticsReadWhileFramesFlowSeeRisingCounts) {
    const EffectCase& c = GetParam();
    const auto transformer = Make();
    constexpr std::uint64_t kFrames = 20;
    std::vector<std::uint64_t> seen;  // reader only until joined
    std::latch readerStarted(1);
    // Declared after everything it captures, so it is destroyed first. If an assertion leaves the
    // test early, the jthread destructor requests a stop and joins while the transformer and the
    // vector still exist.
    std::jthread reader([&](std::stop_token stop) {
        readerStarted.count_down();
        // The body runs before the stop check, so at least one count is recorded even if the stop
        // request comes first.
        do {
            seen.push_back(CountOf(transformer->GetStatistics()));
        } while (!stop.stop_requested());
    });
    // Holds back the first frame until the reader thread is running, so that the two can overlap.
    readerStarted.wait();
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(transformer->Transform(c.makeFrame())->Get());
    }
    reader.request_stop();
    reader.join();
    ASSERT_FALSE(seen.empty());
    // Equal neighbours are allowed, since the reader may poll several times between two frames.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The last poll may come before the last frame, so only an upper bound holds here; the exact
    // 20 is checked on a node read after the join.
    EXPECT_LE(seen.back(), kFrames);
    const Core::Property node = transformer->GetStatistics();
    EXPECT_EQ(CountOf(node), kFrames);
    EXPECT_TRUE(node.ChildExists(c.effectChild));
}

// Test names may contain only letters, digits and underscores, so the short name is used as it is,
// giving endings such as /ff_2_ogl.
INSTANTIATE_TEST_SUITE_P(Builtins, EffectTransformerTest, ::testing::ValuesIn(kEffectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransformerFixture, Ogl2OglPassesEveryFrameThroughAsTheSameObject) {
    const auto transformer = MakeTransformer_ogl_2_ogl();
    // A factory is set only to show that it is never asked for an effect.
    transformer->SetEffectFactory(m_factory);
    const std::string name =
        "Zolvane::Proc::`anonymous-namespace'::Transformer_ogl_2_ogl::GetStatistics";
    EXPECT_EQ(transformer->GetStatistics().Name(), name);
    EXPECT_TRUE(AddedChildren(transformer->GetStatistics()).empty());
    // Any kind goes through: the transformer never looks at the frame.
    for (const auto& frame : {MakeGpuFrame(), NewFrame()}) {
        const std::uint32_t references = frame->GetRefCount();
        auto future = transformer->Transform(frame);
        // The pending future holds exactly one reference. Once it is reset the count must be back
        // at its start, so the transformer itself keeps no frame.
        EXPECT_EQ(frame->GetRefCount(), references + 1);
        EXPECT_EQ(future->Get(), frame);
        future.reset();
        EXPECT_EQ(frame->GetRefCount(), references);
    }
    EXPECT_EQ(m_factory->CreateCount(), 0u);
    const Core::Property node = transformer->GetStatistics();
    // One count for each of the two loop passes; the two statistics reads before them must not
    // have added any.
    EXPECT_EQ(CountOf(node), 2u);
    EXPECT_TRUE(AddedChildren(node).empty());
}

TEST(BuiltinTransformersTest, RestrictionWithoutPixelFormatIsRefusedAtConstruction) {
    struct Case {
        const char* name;
        std::function<boost::intrusive_ptr<IVideoContentTransformer>(
            const SettingsPixelFormatConverter&)>
            make;
    };
    const Case cases[] = {{"Transformer_ff_2_ff", MakeTransformer_ff_2_ff},
                          {"Transformer_ogl_2_ff", MakeTransformer_ogl_2_ff}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Caught by hand because the message is checked as well as the type: it must begin with
        // the name of the transformer that refused, such as "Transformer_ogl_2_ff: ".
        try {
            // Default-constructed settings list no pixel format. The maker itself must throw,
            // before any factory is set or any frame is passed.
            c.make(SettingsPixelFormatConverter{});
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), StartsWith(std::string(c.name) + ": "));
            EXPECT_THAT(error.what(), HasSubstr("no pixel format"));
        }
    }
}

}  // namespace
}  // namespace Zolvane::Proc
