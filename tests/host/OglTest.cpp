#include "Zolvane/Ogl/Ogl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/Gate.h"
#include "../support/Pictures.h"
#include "Zolvane/Proc/Effects.h"

namespace Zolvane::Ogl {
namespace {

using Proc::ColorSpace;
using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::IDataVideo;
using Proc::PixFmt;
using Proc::Testing::Gate;
using Proc::Testing::GateGuard;

// What the test tasks report back; outlives every task.
struct TaskLog {
    std::mutex mutex;
    std::vector<int> runOrder;             // guarded by mutex
    std::vector<std::thread::id> threads;  // guarded by mutex
    std::atomic<bool> destroyedAfterRun{false};
    std::atomic<bool> foreignShaders{false};  // Run got shaders of another thread
};

enum class TaskMode { Record, Throw, Download };

class TestTask final : public IOglTask {
  public:
    TestTask(int id, TaskLog& log, TaskMode mode = TaskMode::Record)
        : IOglTask(OglCapability::Transfer, "TestTask"), m_id(id), m_log(log), m_mode(mode) {
        s_live.fetch_add(1);
    }
    TestTask(boost::intrusive_ptr<Frame> picture, boost::intrusive_ptr<IDataVideo> target,
             TaskLog& log)
        : TestTask(0, log, TaskMode::Download) {
        m_picture = std::move(picture);
        m_target = std::move(target);
    }

    void SetGate(Gate* gate, std::latch* entered) {
        m_gate = gate;
        m_entered = entered;
    }

    void Run(OglContext& /*context*/, const ShaderStorage& shaders) override {
        if (m_entered)
            m_entered->count_down();
        if (m_gate)
            m_gate->Pass();
        {
            std::lock_guard lock(m_log.mutex);
            m_log.runOrder.push_back(m_id);
            m_log.threads.push_back(std::this_thread::get_id());
        }
        if (shaders.ContextThread() != std::this_thread::get_id())
            m_log.foreignShaders = true;
        m_runReturned = true;
        switch (m_mode) {
            case TaskMode::Record:
                break;
            case TaskMode::Throw:
                throw std::runtime_error("task failed");
            case TaskMode::Download:
                m_picture->Download(m_target, shaders);
                break;
        }
    }

    static std::int64_t LiveCount() { return s_live.load(); }

  private:
    ~TestTask() override {
        m_log.destroyedAfterRun = m_runReturned;
        s_live.fetch_sub(1);
    }

    int m_id;
    TaskLog& m_log;
    TaskMode m_mode;
    Gate* m_gate = nullptr;
    std::latch* m_entered = nullptr;
    bool m_runReturned = false;  // context thread only
    boost::intrusive_ptr<Frame> m_picture;
    boost::intrusive_ptr<IDataVideo> m_target;
    static inline std::atomic<std::int64_t> s_live{0};
};

// Leaves the shared service as it found it: gate open, no pending failures, no
// cost, nothing queued, no test task alive.
class OglManagerTest : public ::testing::Test {
  protected:
    OglManager& m_service = OglManager::GetInstance();
    TaskLog m_log;  // outlives the tasks: TearDown waits until the service released them

    void TearDown() override {
        m_service.ReleaseTasks();
        m_service.FailNextDownloads(0);
        m_service.SetDownloadCost(std::chrono::nanoseconds{0});
        m_service.WaitIdle();
        EXPECT_EQ(TestTask::LiveCount(), 0);
        EXPECT_EQ(Proc::DataVideoCommon::LiveFrames(), 0);
    }

    Core::Utils::TaskFuture Hand(const boost::intrusive_ptr<TestTask>& task) {
        m_service.DoBackgroundTask(task);
        return task->GetFuture();
    }
};

// The gate closes while task 0 runs, so the service meets it when it looks
// for the next task; WaitIdle() then returns with tasks 1 to 4 still queued.
TEST_F(OglManagerTest, GateHoldsTasksThenRunsThemInOrderOnTheContextThread) {
    constexpr int kTasks = 5;
    Gate gate;
    std::latch entered(1);
    GateGuard guard(gate);
    gate.Hold();
    const std::uint64_t completedBefore = m_service.CompletedTasks();
    boost::intrusive_ptr<TestTask> first(new TestTask(0, m_log));
    first->SetGate(&gate, &entered);
    std::vector<Core::Utils::TaskFuture> futures{Hand(first)};
    entered.wait();
    m_service.HoldTasks();
    for (int i = 1; i < kTasks; ++i)
        futures.push_back(Hand(new TestTask(i, m_log)));
    gate.Release();
    m_service.WaitIdle();
    EXPECT_TRUE(futures[0].IsReady());
    for (int i = 1; i < kTasks; ++i)
        EXPECT_FALSE(futures[i].IsReady()) << "task " << i;
    EXPECT_EQ(m_service.CompletedTasks(), completedBefore + 1);

    m_service.ReleaseTasks();
    for (const auto& future : futures)
        future.Wait();
    m_service.WaitIdle();
    EXPECT_EQ(m_service.CompletedTasks(), completedBefore + kTasks);
    std::lock_guard lock(m_log.mutex);
    EXPECT_EQ(m_log.runOrder, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const std::thread::id& thread : m_log.threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(thread, m_log.threads.front()) << "every task runs in the one context";
    }
    EXPECT_FALSE(m_log.foreignShaders.load());
}

TEST_F(OglManagerTest, KeepsATaskAliveUntilRunReturnedAfterTheCallerDroppedIt) {
    Gate gate;
    std::latch entered(1);
    GateGuard guard(gate);
    gate.Hold();
    {
        boost::intrusive_ptr<TestTask> task(new TestTask(0, m_log));
        task->SetGate(&gate, &entered);
        m_service.DoBackgroundTask(task);
    }  // neither the task nor a future of it is held here any more
    entered.wait();
    EXPECT_EQ(TestTask::LiveCount(), 1);
    gate.Release();
    m_service.WaitIdle();
    EXPECT_EQ(TestTask::LiveCount(), 0);
    EXPECT_TRUE(m_log.destroyedAfterRun.load());
}

TEST_F(OglManagerTest, ThrowingTaskFailsItsFutureAndTheServiceGoesOn) {
    const auto failed = Hand(new TestTask(0, m_log, TaskMode::Throw));
    const auto next = Hand(new TestTask(1, m_log));
    try {
        failed.Wait();
        ADD_FAILURE() << "the task's failure was not raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
    EXPECT_NO_THROW(next.Wait());
    std::lock_guard lock(m_log.mutex);
    EXPECT_EQ(m_log.runOrder, (std::vector<int>{0, 1}));
}

TEST_F(OglManagerTest, RefusesANullTask) {
    EXPECT_THROW(m_service.DoBackgroundTask(nullptr), std::invalid_argument);
}

boost::intrusive_ptr<Frame> UploadBytes(PixFmt format, const FrameInfo& info,
                                        const Proc::Testing::PlaneBytes& planes) {
    const auto frame = Proc::Testing::FrameWithBytes(ColorSpace{}, format, info, planes);
    return Frame::Upload(static_cast<const DataVideoFF&>(*frame));
}

// Two pixels {10, 20, 30, 40} as rgba, downloaded into each target format.
TEST_F(OglManagerTest, DownloadWritesThePictureInTheTargetsFormat) {
    struct Case {
        PixFmt target;
        Proc::Testing::PlaneBytes bytes;
    };
    const Case cases[] = {
        {PixFmt::Rgba, {{10, 20, 30, 40, 10, 20, 30, 40}}},
        {PixFmt::Rgb24, {{10, 20, 30, 10, 20, 30}}},
        {PixFmt::Bgr24, {{30, 20, 10, 30, 20, 10}}},
        {PixFmt::Bgra, {{30, 20, 10, 40, 30, 20, 10, 40}}},
        {PixFmt::Argb, {{40, 10, 20, 30, 40, 10, 20, 30}}},
        {PixFmt::Gbrap, {{20, 20}, {30, 30}, {10, 10}, {40, 40}}},
    };
    const FrameInfo info{2, 1};
    const auto picture = UploadBytes(PixFmt::Rgba, info, {{10, 20, 30, 40, 10, 20, 30, 40}});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.target));
        const auto target = DataVideoFF::Create(ColorSpace{}, c.target, info);
        Hand(new TestTask(picture, target, m_log)).Wait();
        EXPECT_EQ(Proc::Testing::VisibleBytes(*target), c.bytes);
    }
}

TEST_F(OglManagerTest, FailNextDownloadsFailsExactlyThatMany) {
    const FrameInfo info{1, 1};
    const auto picture = UploadBytes(PixFmt::Rgba, info, {{1, 2, 3, 4}});
    m_service.FailNextDownloads(2);
    std::vector<boost::intrusive_ptr<IDataVideo>> targets;
    std::vector<Core::Utils::TaskFuture> futures;
    for (int i = 0; i < 3; ++i) {
        targets.push_back(
            Proc::Testing::FrameWithBytes(ColorSpace{}, PixFmt::Rgba, info, {{9, 9, 9, 9}}));
        futures.push_back(Hand(new TestTask(picture, targets.back(), m_log)));
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        try {
            futures[i].Wait();
            ADD_FAILURE() << "the download did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "download failed");
        }
        EXPECT_EQ(Proc::Testing::PackedBytes(*targets[i]), (std::vector<std::uint8_t>{9, 9, 9, 9}))
            << "a failed download leaves the target as it was";
    }
    EXPECT_NO_THROW(futures[2].Wait());
    EXPECT_EQ(Proc::Testing::PackedBytes(*targets[2]), (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(OglManagerTest, DownloadRefusesATargetItCannotFill) {
    const auto picture = UploadBytes(PixFmt::Rgba, {2, 2}, {std::vector<std::uint8_t>(16)});
    const auto gpuTarget = DataVideoOGL::Create(picture, ColorSpace{});
    const boost::intrusive_ptr<IDataVideo> targets[] = {
        DataVideoFF::Create(ColorSpace{}, PixFmt::Rgba, {2, 1}),  // other geometry
        gpuTarget,                                                // not system memory
        nullptr,
    };
    for (const auto& target : targets) {
        EXPECT_THROW(picture->Download(target, ShaderStorage{}), std::invalid_argument);
    }
}

TEST(OglFrameTest, UploadCopiesTheFrame) {
    const auto source =
        Proc::Testing::FrameWithBytes(ColorSpace{}, PixFmt::Nv12, {2, 2}, {{1, 2, 3, 4}, {5, 6}});
    const auto picture = Frame::Upload(static_cast<const DataVideoFF&>(*source));
    EXPECT_EQ(picture->Info(), (FrameInfo{2, 2}));
    EXPECT_EQ(picture->GetPixFmt(), PixFmt::Nv12);
    static_cast<DataVideoFF&>(*source).Plane(0)[0] = 99;  // the picture keeps its own copy
    EXPECT_EQ(Proc::Testing::VisibleBytes(*Proc::Testing::DownloadOnService(picture, PixFmt::Nv12)),
              (Proc::Testing::PlaneBytes{{1, 2, 3, 4}, {5, 6}}));
}

TEST(OglFrameTest, GpuFrameTakesThePicturesDescriptionAndRecordsExecute) {
    const auto picture = UploadBytes(PixFmt::Bgra, {3, 2}, {std::vector<std::uint8_t>(24)});
    const ColorSpace colorSpace{ColorSpace::Matrix::Bt2020, true};
    const auto frame = DataVideoOGL::Create(picture, colorSpace);
    EXPECT_EQ(frame->GetFrameAllocType(), Proc::FrameAllocType::OGL);
    EXPECT_EQ(frame->GetPixFmt(), PixFmt::Bgra);
    EXPECT_EQ(frame->GetFrameInfo(), (FrameInfo{3, 2}));
    EXPECT_EQ(frame->GetColorSpace(), colorSpace);
    EXPECT_EQ(frame->FrameData(), picture);
    frame->Execute(true);
    frame->Execute(false);
    EXPECT_EQ(frame->ExecuteCount(), 2u);
    EXPECT_FALSE(frame->LastExecuteWaited());
    EXPECT_THROW(DataVideoOGL::Create(nullptr, colorSpace), std::invalid_argument);
}

TEST(OglSupportedFormatsTest, ListsTwentyFiveAndFormatsOutsideTheDownloadTable) {
    const std::vector<int> tableKeys = {11, 12,  13,  14,  23,  24,  32,
                                        71, 111, 118, 119, 120, 121, 138};
    const auto& formats = GetSupportedPixFmt();
    int outside = 0, inside = 0;
    for (PixFmt format : formats) {
        const bool key = std::find(tableKeys.begin(), tableKeys.end(), static_cast<int>(format)) !=
                         tableKeys.end();
        (key ? inside : outside) += 1;
    }
    EXPECT_NE(std::find(formats.begin(), formats.end(), PixFmt{25}), formats.end());
    EXPECT_GE(outside, 3);
    EXPECT_GE(inside, 1);
}

// A download can write every listed format: a grey picture comes back from
// each, through the format and back to rgba, within rounding.
TEST(OglSupportedFormatsTest, DownloadWritesEveryListedFormat) {
    const auto picture = UploadBytes(PixFmt::Rgba, {2, 2}, {std::vector<std::uint8_t>(16, 90)});
    const auto converter = Proc::CreateStandardEffectFactory()->CreateEffect(
        Proc::SettingsPixelFormatConverter::CLASS_ID, Proc::ImplNames::DEFAULT, nullptr);
    converter->SetSettings(Proc::SettingsPixelFormatConverter(PixFmt::Rgba, false));
    for (PixFmt format : GetSupportedPixFmt()) {
        SCOPED_TRACE(::testing::PrintToString(format));
        boost::intrusive_ptr<IDataVideo> frame = Proc::Testing::DownloadOnService(picture, format);
        converter->ProcessFrame(frame);
        const std::vector<std::uint8_t> rgba = Proc::Testing::PackedBytes(*frame);
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            if (i % 4 == 3)
                continue;  // alpha: 90 where the format has alpha, 255 where not
            EXPECT_NEAR(rgba[i], 90, 2) << "byte " << i;
        }
    }
}

// The exit path, in a process of its own: a task still queued when the service
// ends completes with a failure and never runs.
TEST(OglManagerExitTest, TasksLeftAtExitFailWithoutRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static TaskLog log;
            static Core::Utils::TaskFuture future;
            // Registered before the service exists, so it runs after the service ended.
            std::atexit([] {
                bool failed = false;
                try {
                    future.Wait();
                } catch (const std::runtime_error&) {
                    failed = true;
                }
                std::lock_guard lock(log.mutex);
                std::cerr << (failed && log.runOrder.empty() ? "dropped without running" : "ran");
                std::_Exit(3);
            });
            OglManager& service = OglManager::GetInstance();
            service.HoldTasks();
            boost::intrusive_ptr<TestTask> task(new TestTask(0, log));
            service.DoBackgroundTask(task);
            future = task->GetFuture();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "dropped without running");
}

}  // namespace
}  // namespace Zolvane::Ogl
