// Shared pieces of the bridge tests: a watchdog that aborts a hung test, a
// recording visitor, and the fixture BridgeTest, which holds a scripted
// source, a recording transformer and a recording effect factory, runs
// background calls on threads it joins, and checks at the end that every
// double, effect and frame has been released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>

#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Proc/Filters/Ferrolink/SettingsFerrolinkVideo.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"
#include "support/RecordingEffects.h"
#include "support/RecordingTransformer.h"
#include "support/ScriptedSource.h"
#include "support/Watchdog.h"

namespace Zolvane::Proc::Testing {

// A watchdog for one test: a hang in the code under test then fails that one
// test (each test runs as a program of its own under CTest) instead of
// stalling.
inline std::function<void()> ReportHungTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "a test";
    return [name = std::move(name)] {
        std::fprintf(stderr, "watchdog: %s hung; aborting\n", name.c_str());
    };
}

// Records the names visited objects report and hands out a configuration.
class RecordingVisitor final : public IStreamVisitor {
  public:
    explicit RecordingVisitor(std::shared_ptr<PipelineConfiguration> configuration = nullptr)
        : m_configuration(std::move(configuration)) {}

    void Visit(const std::string& objectName, IStreamVideoDecoder* decoder) override {
        names.push_back(objectName);
        if (decoder != nullptr)
            sawDecoder = true;
    }
    std::shared_ptr<PipelineConfiguration> GetPipelineConfiguration() const override {
        return m_configuration;
    }

    std::vector<std::string> names;
    bool sawDecoder = false;

  private:
    std::shared_ptr<PipelineConfiguration> m_configuration;
};

inline std::shared_ptr<PipelineConfiguration> ResetConfiguration() {
    auto configuration = std::make_shared<PipelineConfiguration>();
    configuration->resetStatistics = true;
    return configuration;
}

// Time stamps of the frames GetFrame() returns until the first null.
inline std::vector<std::int64_t> Drain(IStreamVideo& stream) {
    std::vector<std::int64_t> stamps;
    while (const auto frame = stream.GetFrame())
        stamps.push_back(frame->GetTimeStamp());
    return stamps;
}

// The time stamp of the next frame, or -1 for none.
inline std::int64_t NextStamp(IStreamVideo& stream) {
    const auto frame = stream.GetFrame();
    return frame ? frame->GetTimeStamp() : -1;
}

// The message of the exception that call raises; empty when it raises none.
template <class Call>
std::string MessageOf(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The bridge's node: the last child of the tree GetStatistic() returns.
inline Core::Property BridgeNode(const IStream& stream) {
    const Core::Property tree = stream.GetStatistic();
    return tree.Children().empty() ? Core::Property() : tree.Children().back();
}

template <class T>
T ValueOf(const Core::Property& node, const std::string& child) {
    const Core::Property* found = node.FindChild(child);
    if (found == nullptr || !std::holds_alternative<T>(found->GetValue())) {
        ADD_FAILURE() << "no value of the expected type under \"" << child << "\" in "
                      << node.ToText();
        return T{};
    }
    return std::get<T>(found->GetValue());
}

// Names of the children of a node, in order.
inline std::vector<std::string> ChildNames(const Core::Property& node) {
    std::vector<std::string> names;
    for (const auto& child : node.Children())
        names.push_back(child.Name());
    return names;
}

class BridgeTest : public ::testing::Test {
  protected:
    // Unblocks whatever a failed test left waiting, joins the background
    // calls, releases everything and checks that nothing is left alive.
    ~BridgeTest() override {
        m_source->ReadGate().Release();
        m_source->Interrupt();
        for (std::thread& thread : m_threads)
            thread.join();
        m_bridge = nullptr;
        m_source = nullptr;
        m_transformer = nullptr;
        m_factory = nullptr;
        Ogl::Testing::ServiceHooks::WaitIdle();
        EXPECT_EQ(ScriptedSource::LiveCount(), 0);
        EXPECT_EQ(RecordingTransformer::LiveCount(), 0);
        EXPECT_EQ(RecordingEffect::LiveCount(), 0);
        EXPECT_EQ(DataVideoCommon::LiveFrames(), m_framesBefore);
    }

    boost::intrusive_ptr<IFerrolinkVideo> MakeBridge(
        const boost::intrusive_ptr<const IEffectFactory>& factory) {
        m_bridge = CreateFerrolinkVideo(m_source, factory);
        return m_bridge;
    }
    IFerrolinkVideo& Bridge() {
        if (!m_bridge)
            MakeBridge(m_factory);
        return *m_bridge;
    }

    // Settings whose transformer is the recording one, for every frame kind.
    SettingsFerrolinkVideo WithRecordingTransformer(
        SettingsFerrolinkVideo::FrameCountRange range = {}) {
        SettingsFerrolinkVideo settings;
        settings.SetTransformer(m_transformer);
        settings.SetFrameCountRange(range);
        return settings;
    }
    void UseRecordingTransformer(SettingsFerrolinkVideo::FrameCountRange range = {}) {
        Bridge().Initialize(WithRecordingTransformer(range));
    }

    // Takes the first frame (time stamp 0) while the producer is held before
    // its second read, then lets it fill the queue: on return it has begun
    // read maxFrames + 1, whose frame fills the queue, and it reads no more
    // until a frame is taken.
    void TakeFirstThenFill(std::size_t maxFrames = 3) {
        m_source->GateReadsFrom(2);
        m_source->ReadGate().Hold();
        EXPECT_EQ(NextStamp(Bridge()), 0);
        m_source->ReadGate().Release();
        m_source->WaitForReads(maxFrames + 1);
    }

    // Runs call on a thread of the fixture; the future holds its outcome.
    template <class Call>
    auto Spawn(Call call) -> std::future<decltype(call())> {
        std::packaged_task<decltype(call())()> task(std::move(call));
        auto outcome = task.get_future();
        m_threads.emplace_back(std::move(task));
        return outcome;
    }

    Watchdog m_watchdog{std::chrono::seconds(60), ReportHungTest()};
    const std::int64_t m_framesBefore = DataVideoCommon::LiveFrames();
    boost::intrusive_ptr<ScriptedSource> m_source = new ScriptedSource();
    boost::intrusive_ptr<RecordingTransformer> m_transformer = new RecordingTransformer();
    boost::intrusive_ptr<RecordingEffectFactory> m_factory = new RecordingEffectFactory();
    boost::intrusive_ptr<IFerrolinkVideo> m_bridge;
    std::vector<std::thread> m_threads;  // joined by the destructor
};

}  // namespace Zolvane::Proc::Testing
