#include "Zolvane/Ogl/Ogl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Ogl/OglEgl.h"
#include "Zolvane/Ogl/OglTesting.h"
#include "support/Frames.h"
#include "support/Gate.h"
#include "support/LiveCount.h"
#include "support/Pictures.h"

namespace Zolvane::Ogl {
namespace {

using Proc::ColorSpace;
using Proc::DataVideoFF;
using Proc::FrameInfo;
using Proc::IDataVideo;
using Proc::PixFmt;
using Proc::Testing::Ff;
using Proc::Testing::Gate;
using Proc::Testing::GateGuard;
using Hooks = Testing::ServiceHooks;
using ::testing::HasSubstr;

// What the test tasks report back; outlives every task.
struct TaskLog {
    std::mutex mutex;
    std::condition_variable entered;       // a task entered Run
    std::vector<int> runOrder;             // guarded by mutex
    std::vector<std::thread::id> threads;  // guarded by mutex
    std::size_t inRun = 0;                 // guarded by mutex: tasks inside Run
    std::atomic<bool> destroyedAfterRun{false};
    std::atomic<bool> foreignShaders{false};  // Run got shaders of another thread

    // Waits until count tasks are inside Run at once; false after a minute,
    // so that a service that runs fewer at once fails instead of hanging.
    bool WaitInRun(std::size_t count) {
        std::unique_lock lock(mutex);
        return entered.wait_for(lock, std::chrono::minutes(1), [&] { return inRun >= count; });
    }
};

enum class TaskMode { Record, Throw, Download };

class TestTask final : public IOglTask, public Proc::Testing::LiveCount<TestTask> {
  public:
    TestTask(int id, TaskLog& log, TaskMode mode = TaskMode::Record,
             OglCapability capability = OglCapability::Transfer)
        : IOglTask(capability, "TestTask" + std::to_string(id)),
          m_id(id),
          m_log(log),
          m_mode(mode) {}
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
        {
            std::lock_guard lock(m_log.mutex);
            ++m_log.inRun;
        }
        m_log.entered.notify_all();
        if (m_entered)
            m_entered->count_down();
        if (m_gate)
            m_gate->Pass();
        {
            std::lock_guard lock(m_log.mutex);
            --m_log.inRun;
        }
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

  private:
    ~TestTask() override { m_log.destroyedAfterRun = m_runReturned; }

    int m_id;
    TaskLog& m_log;
    TaskMode m_mode;
    Gate* m_gate = nullptr;
    std::latch* m_entered = nullptr;
    bool m_runReturned = false;  // context thread only
    boost::intrusive_ptr<Frame> m_picture;
    boost::intrusive_ptr<IDataVideo> m_target;
};

boost::intrusive_ptr<IDataVideo> Pattern(PixFmt format, const FrameInfo& info) {
    return Proc::Testing::PlacePattern(format, info);
}

// One byte per pixel of a picture of equal channels, whatever its format.
boost::intrusive_ptr<IDataVideo> Uniform(PixFmt format, const FrameInfo& info, std::uint8_t value) {
    auto frame = DataVideoFF::Create(ColorSpace{}, format, info);
    for (int plane = 0; plane < Ff(frame).PlaneCount(); ++plane) {
        const auto bytes = Ff(frame).Plane(plane);
        std::fill(bytes.begin(), bytes.end(), value);
    }
    return frame;
}

// Runs work on the context thread, as a task's Run would.
void OnContext(const std::function<void(const ShaderStorage&)>& work) {
    Hooks::RunOnContext([&](OglContext&, const ShaderStorage& shaders) { work(shaders); });
}

// Leaves the shared service as it found it: gate open, no pending failures, no
// cost, no task log, nothing queued, no test task, frame or texture alive.
class OglManagerTest : public ::testing::Test {
  protected:
    OglManager& m_service = OglManager::GetInstance();
    TaskLog m_log;  // outlives the tasks: TearDown waits until the service released them
    const std::uint64_t m_glErrorsBefore = Hooks::GlErrors();

    void TearDown() override {
        Hooks::ReleaseTasks();
        Hooks::FailNextDownloads(0);
        Hooks::SetDownloadCost(std::chrono::nanoseconds{0});
        Hooks::RecordTasks(false);
        Hooks::WaitIdle();
        EXPECT_EQ(TestTask::Alive(), 0);
        EXPECT_EQ(Proc::DataVideoCommon::LiveFrames(), 0);
        // Pictures released here are deleted by the context before it runs
        // anything else.
        OnContext([](const ShaderStorage&) {});
        EXPECT_EQ(Hooks::LiveTextures(), 0) << "textures leaked";
        EXPECT_EQ(Hooks::GlErrors(), m_glErrorsBefore);
    }

    Core::Utils::TaskFuture Submit(const boost::intrusive_ptr<TestTask>& task) {
        m_service.DoBackgroundTask(task);
        return task->GetFuture();
    }
};

// The gate closes while task 0 runs, so the service meets it when it looks
// for the next task; WaitIdle() then returns with tasks 1 to 4 still queued.
TEST_F(OglManagerTest, GateHoldsTasksUntilReleasedAndTheyRunOnContextThreads) {
    constexpr int kTasks = 5;
    Gate gate;
    std::latch entered(1);
    GateGuard guard(gate);
    gate.Hold();
    const std::uint64_t completedBefore = Hooks::CompletedTasks();
    boost::intrusive_ptr<TestTask> first(new TestTask(0, m_log));
    first->SetGate(&gate, &entered);
    std::vector<Core::Utils::TaskFuture> futures{Submit(first)};
    entered.wait();
    Hooks::HoldTasks();
    for (int i = 1; i < kTasks; ++i)
        futures.push_back(Submit(new TestTask(i, m_log)));
    gate.Release();
    Hooks::WaitIdle();
    EXPECT_TRUE(futures[0].IsReady());
    for (int i = 1; i < kTasks; ++i)
        EXPECT_FALSE(futures[i].IsReady()) << "task " << i;
    EXPECT_EQ(Hooks::CompletedTasks(), completedBefore + 1);

    Hooks::ReleaseTasks();
    for (const auto& future : futures)
        future.Wait();
    Hooks::WaitIdle();
    EXPECT_EQ(Hooks::CompletedTasks(), completedBefore + kTasks);
    std::lock_guard lock(m_log.mutex);
    EXPECT_EQ(m_log.runOrder.size(), std::size_t(kTasks));
    const std::set<std::thread::id> threads(m_log.threads.begin(), m_log.threads.end());
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_LE(threads.size(), m_service.ContextCount());
    EXPECT_FALSE(m_log.foreignShaders.load()) << "Run got the shaders of another context";
}

// All contexts but one are kept busy, so the free one takes the queued tasks
// one by one: they start in hand-over order.
TEST_F(OglManagerTest, TasksStartInHandOverOrder) {
    constexpr int kTasks = 5;
    const std::size_t busy = m_service.ContextCount() - 1;
    Gate gate;
    GateGuard guard(gate);
    gate.Hold();
    std::vector<Core::Utils::TaskFuture> occupiers;
    for (std::size_t i = 0; i < busy; ++i) {
        boost::intrusive_ptr<TestTask> occupier(new TestTask(100 + int(i), m_log));
        occupier->SetGate(&gate, nullptr);
        occupiers.push_back(Submit(occupier));
    }
    ASSERT_TRUE(m_log.WaitInRun(busy));
    std::vector<Core::Utils::TaskFuture> futures;
    for (int i = 0; i < kTasks; ++i)
        futures.push_back(Submit(new TestTask(i, m_log)));
    for (const auto& future : futures)
        future.Wait();
    {
        std::lock_guard lock(m_log.mutex);
        EXPECT_EQ(m_log.runOrder, (std::vector<int>{0, 1, 2, 3, 4}));
    }
    gate.Release();
    for (const auto& future : occupiers)
        future.Wait();
}

// As many tasks as contexts are inside Run at once, each on a thread of its own.
TEST_F(OglManagerTest, TasksRunOnEveryContextAtOnce) {
    const std::size_t contexts = m_service.ContextCount();
    Gate gate;
    GateGuard guard(gate);
    gate.Hold();
    std::vector<Core::Utils::TaskFuture> futures;
    for (std::size_t i = 0; i < contexts; ++i) {
        boost::intrusive_ptr<TestTask> task(new TestTask(int(i), m_log));
        task->SetGate(&gate, nullptr);
        futures.push_back(Submit(task));
    }
    EXPECT_TRUE(m_log.WaitInRun(contexts)) << "fewer than " << contexts << " tasks ran at once";
    gate.Release();
    for (const auto& future : futures)
        future.Wait();
    std::lock_guard lock(m_log.mutex);
    const std::set<std::thread::id> threads(m_log.threads.begin(), m_log.threads.end());
    EXPECT_EQ(threads.size(), contexts);
    EXPECT_FALSE(m_log.foreignShaders.load());
}

TEST_F(OglManagerTest, TaskLogShowsNameAndCapabilityInHandOverOrder) {
    Hooks::RecordTasks(true);
    Hooks::HoldTasks();
    const auto a = Submit(new TestTask(7, m_log, TaskMode::Record, OglCapability::Render));
    const auto b = Submit(new TestTask(3, m_log, TaskMode::Record, OglCapability::Compute));
    EXPECT_EQ(Hooks::TakeHandedTasks(),
              (std::vector<Testing::HandedTask>{{"TestTask7", OglCapability::Render},
                                                {"TestTask3", OglCapability::Compute}}));
    EXPECT_TRUE(Hooks::TakeHandedTasks().empty()) << "taking the log empties it";
    Hooks::ReleaseTasks();
    a.Wait();
    b.Wait();
}

// The log keeps a task that ran and failed, so what it holds can be looked
// at: a failed download keeps its picture until the task goes.
TEST_F(OglManagerTest, TaskLogKeepsAFailedTaskAndWhatItHoldsUntilTaken) {
    const FrameInfo info{4, 2};
    const auto picture = Frame::Upload(Ff(Uniform(PixFmt::Rgba, info, 7)));
    Hooks::RecordTasks(true);
    Hooks::FailNextDownloads(1);
    EXPECT_THROW(Submit(new TestTask(picture, Uniform(PixFmt::Rgba, info, 0), m_log)).Wait(),
                 std::runtime_error);
    Hooks::WaitIdle();
    EXPECT_EQ(TestTask::Alive(), 1);
    EXPECT_EQ(picture->GetRefCount(), 2u) << "the failed task still holds the picture";
    {
        const auto handed = Hooks::TakeHandedTasks();
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_TRUE(handed[0].task->GetFuture().IsReady());
    }
    EXPECT_EQ(TestTask::Alive(), 0);
    EXPECT_EQ(picture->GetRefCount(), 1u);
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
    EXPECT_EQ(TestTask::Alive(), 1);
    gate.Release();
    Hooks::WaitIdle();
    EXPECT_EQ(TestTask::Alive(), 0);
    EXPECT_TRUE(m_log.destroyedAfterRun.load());
}

TEST_F(OglManagerTest, ThrowingTaskFailsItsFutureAndTheServiceGoesOn) {
    const auto failed = Submit(new TestTask(0, m_log, TaskMode::Throw));
    const auto next = Submit(new TestTask(1, m_log));
    try {
        failed.Wait();
        ADD_FAILURE() << "the task's failure was not raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
    EXPECT_NO_THROW(next.Wait());
    std::lock_guard lock(m_log.mutex);
    EXPECT_THAT(m_log.runOrder, ::testing::UnorderedElementsAre(0, 1));
}

TEST_F(OglManagerTest, RefusesANullTask) {
    EXPECT_THROW(m_service.DoBackgroundTask(nullptr), std::invalid_argument);
}

// Upload then download in the picture's own format gives back every byte of
// every plane; the odd size exercises rounded chroma planes and rows that are
// not a whole number of texels.
TEST_F(OglManagerTest, RoundTripReturnsThePictureInEachFormatClass) {
    struct Case {
        const char* name;
        PixFmt format;
        std::vector<std::pair<std::size_t, std::size_t>> planes;  // row bytes, rows
    };
    const FrameInfo info{33, 17};
    const Case cases[] = {
        {"packed rgba", PixFmt::Rgba, {{132, 17}}},
        {"packed rgb24", PixFmt::Rgb24, {{99, 17}}},
        {"padded bgr0", PixFmt::Bgr0, {{132, 17}}},
        {"packed yuyv422", PixFmt::Yuyv422, {{68, 17}}},
        {"planar yuv420p", PixFmt::Yuv420p, {{33, 17}, {17, 9}, {17, 9}}},
        {"planar yuv410p", PixFmt::Yuv410p, {{33, 17}, {9, 5}, {9, 5}}},
        {"planar gbrp", PixFmt::Gbrp, {{33, 17}, {33, 17}, {33, 17}}},
        {"semi-planar nv12", PixFmt::Nv12, {{33, 17}, {34, 9}}},
        {"semi-planar nv21", PixFmt::Nv21, {{33, 17}, {34, 9}}},
        {"paletted pal8", PixFmt::Pal8, {{33, 17}, {1024, 1}}},
    };
    OnContext([](const ShaderStorage&) {});  // earlier tests' deletions
    const std::int64_t texturesBefore = Hooks::LiveTextures();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = Pattern(c.format, info);
        const auto picture = Frame::Upload(Ff(source));
        EXPECT_EQ(picture->Info(), info);
        EXPECT_EQ(picture->GetPixFmt(), c.format);
        EXPECT_EQ(Hooks::LiveTextures(), texturesBefore + std::int64_t(c.planes.size()));
        const auto target = Uniform(c.format, info, 0);
        OnContext([&](const ShaderStorage& shaders) { picture->Download(target, shaders); });
        ASSERT_EQ(Ff(target).PlaneCount(), int(c.planes.size()));
        for (std::size_t plane = 0; plane < c.planes.size(); ++plane) {
            const auto [rowBytes, rows] = c.planes[plane];
            for (std::size_t row = 0; row < rows; ++row) {
                const std::uint8_t* expected =
                    Ff(source).PlaneData()[plane] + row * Ff(source).LineSizes()[plane];
                const std::uint8_t* actual =
                    Ff(target).PlaneData()[plane] + row * Ff(target).LineSizes()[plane];
                ASSERT_EQ(std::vector<std::uint8_t>(actual, actual + rowBytes),
                          std::vector<std::uint8_t>(expected, expected + rowBytes))
                    << "plane " << plane << " row " << row;
            }
        }
    }
}

// Every listed format is written: a grey picture comes back grey from each
// (read back through the picture's own format to see the target's bytes).
TEST_F(OglManagerTest, DownloadWritesEveryListedFormat) {
    const FrameInfo info{16, 8};
    const auto source = Uniform(PixFmt::Rgba, info, 90);
    const auto rgba = Ff(source).Plane(0);
    for (std::size_t alpha = 3; alpha < rgba.size(); alpha += 4)
        rgba[alpha] = 255;
    const auto picture = Frame::Upload(Ff(source));
    for (PixFmt format : GetSupportedPixFmt()) {
        SCOPED_TRACE(::testing::PrintToString(format));
        const auto target = Uniform(format, info, 0);
        OnContext([&](const ShaderStorage& shaders) { picture->Download(target, shaders); });
        const auto again = Frame::Upload(Ff(target));
        const auto back = Uniform(PixFmt::Rgba, info, 0);
        OnContext([&](const ShaderStorage& shaders) { again->Download(back, shaders); });
        const auto bytes = Ff(back).Plane(0);
        for (std::size_t row = 0; row < info.height; ++row) {
            for (std::size_t i = 0; i < 4 * info.width; ++i) {
                const int value = bytes[row * Ff(back).LineSizes()[0] + i];
                const int expected = i % 4 == 3 ? 255 : 90;
                ASSERT_NEAR(value, expected, 2) << "row " << row << " byte " << i;
            }
        }
    }
}

// Planar YUV into RGB and back: the colour survives within rounding, and the
// full-range twin of a format reads the same values as full range.
TEST_F(OglManagerTest, DownloadConvertsBetweenPlanarYuvAndRgb) {
    const FrameInfo info{8, 4};
    const auto source = DataVideoFF::Create(ColorSpace{}, PixFmt::Yuvj420p, info);
    const std::uint8_t yuv[] = {200, 90, 160};  // full range, BT.709
    for (int plane = 0; plane < 3; ++plane) {
        const auto bytes = Ff(source).Plane(plane);
        std::fill(bytes.begin(), bytes.end(), yuv[plane]);
    }
    const auto picture = Frame::Upload(Ff(source));
    const auto rgb = Uniform(PixFmt::Rgb24, info, 0);
    OnContext([&](const ShaderStorage& shaders) { picture->Download(rgb, shaders); });
    // R = Y + 1.5748 (Cr - 128), G = Y - 0.1873 (Cb - 128) - 0.4681 (Cr - 128),
    // B = Y + 1.8556 (Cb - 128).
    const int expected[] = {250, 192, 129};
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(Ff(rgb).Plane(0)[channel], expected[channel], 2) << "channel " << channel;
}

TEST_F(OglManagerTest, PictureReleasedOnAnotherThreadIsDeletedByTheContext) {
    OnContext([](const ShaderStorage&) {});  // earlier tests' deletions
    const std::int64_t before = Hooks::LiveTextures();
    auto picture = Frame::Upload(Ff(Pattern(PixFmt::Yuv420p, {64, 32})));
    EXPECT_EQ(Hooks::LiveTextures(), before + 3);
    std::thread releaser([moved = std::move(picture)]() mutable { moved.reset(); });
    releaser.join();
    // The service deletes handed-over textures before it runs further work.
    OnContext([](const ShaderStorage&) {});
    EXPECT_EQ(Hooks::LiveTextures(), before);

    auto onContext = Frame::Upload(Ff(Pattern(PixFmt::Nv12, {64, 32})));
    OnContext([&](const ShaderStorage&) {
        onContext.reset();
        EXPECT_EQ(Hooks::LiveTextures(), before) << "released on the context: deleted at once";
    });

    // A new picture of a released one's shape holds its own bytes, not the old ones.
    const auto next = Uniform(PixFmt::Yuv420p, {64, 32}, 33);
    const auto reused = Frame::Upload(Ff(next));
    const auto back = Uniform(PixFmt::Yuv420p, {64, 32}, 0);
    OnContext([&](const ShaderStorage& shaders) { reused->Download(back, shaders); });
    EXPECT_EQ(Proc::Testing::VisibleBytes(*back), Proc::Testing::VisibleBytes(*next));
}

// Released textures are kept for reuse up to the pool's budget and no
// further: more pictures than the budget holds are released at once.
TEST_F(OglManagerTest, ReleasedTexturesAreKeptUpToTheBudgetAndNoMore) {
    const FrameInfo info{512, 512};  // one RGBA8 texture of 1 MiB
    constexpr std::size_t kPictureBytes = std::size_t{1} << 20;
    const std::size_t budget = Hooks::MaxSpareTextureBytes();
    const auto source = Uniform(PixFmt::Rgba, info, 3);
    std::vector<boost::intrusive_ptr<Frame>> pictures;
    for (std::size_t i = 0; i < budget / kPictureBytes + 8; ++i)
        pictures.push_back(Frame::Upload(Ff(source)));
    pictures.clear();
    OnContext([](const ShaderStorage&) {});  // the releases are recycled first
    EXPECT_LE(Hooks::SpareTextureBytes(), budget);
    EXPECT_GT(Hooks::SpareTextureBytes(), budget - kPictureBytes)
        << "the pool keeps released textures until the budget is reached";
}

TEST_F(OglManagerTest, FailNextDownloadsFailsExactlyThatManyWithoutTouchingTheTarget) {
    const FrameInfo info{4, 2};
    const auto picture = Frame::Upload(Ff(Uniform(PixFmt::Rgba, info, 7)));
    Hooks::FailNextDownloads(2);
    std::vector<boost::intrusive_ptr<IDataVideo>> targets;
    std::vector<Core::Utils::TaskFuture> futures;
    for (int i = 0; i < 3; ++i) {
        targets.push_back(Uniform(PixFmt::Rgba, info, 0x5a));
        futures.push_back(Submit(new TestTask(picture, targets.back(), m_log)));
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::uint8_t expected = 7;
        if (i < 2) {
            expected = 0x5a;
            try {
                futures[i].Wait();
                ADD_FAILURE() << "the download did not fail";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "download failed");
            }
        } else {
            EXPECT_NO_THROW(futures[i].Wait());
        }
        EXPECT_EQ(Ff(targets[i]).Plane(0)[0], expected);
    }
}

TEST_F(OglManagerTest, DownloadRefusesATargetItCannotFillAndRunsOnlyOnTheContext) {
    const auto picture = Frame::Upload(Ff(Uniform(PixFmt::Rgba, {2, 2}, 1)));
    const auto gpuTarget = DataVideoOGL::Create(picture, ColorSpace{});
    const boost::intrusive_ptr<IDataVideo> targets[] = {
        DataVideoFF::Create(ColorSpace{}, PixFmt::Rgba, {2, 1}),  // other geometry
        gpuTarget,                                                // not system memory
        nullptr,
    };
    OnContext([&](const ShaderStorage& shaders) {
        for (const auto& target : targets)
            EXPECT_THROW(picture->Download(target, shaders), std::invalid_argument);
    });
    const auto target = DataVideoFF::Create(ColorSpace{}, PixFmt::Rgba, {2, 2});
    EXPECT_THROW(picture->Download(target, ShaderStorage{}), std::logic_error);
}

// The contexts' limit is reported (GLES 3 promises at least 2048), a plane
// of that size is taken and one texel more is refused, in width and height.
TEST_F(OglManagerTest, UploadTakesPlanesUpToTheReportedTextureLimitAndRefusesMore) {
    const int limit = m_service.MaxTextureSize();
    ASSERT_GE(limit, 2048);
    const auto size = static_cast<std::uint32_t>(limit);
    for (const FrameInfo& edge : {FrameInfo{size, 1}, FrameInfo{1, size}}) {
        EXPECT_NO_THROW(Frame::Upload(Ff(Uniform(PixFmt::Gray8, edge, 1))));
    }
    const FrameInfo beyond[] = {{size + 1, 2}, {2, size + 1}};
    for (const FrameInfo& frameSize : beyond) {
        SCOPED_TRACE(std::to_string(frameSize.width) + "x" + std::to_string(frameSize.height));
        const auto frame = DataVideoFF::Create(ColorSpace{}, PixFmt::Gray8, frameSize);
        try {
            Frame::Upload(Ff(frame));
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), HasSubstr("texture"));
            EXPECT_THAT(error.what(), HasSubstr(std::to_string(size + 1)));
            EXPECT_THAT(error.what(), HasSubstr(std::to_string(limit)));
        }
    }
}

// A picture uploaded on one context is read whole on every other, and one
// released on a context other than its own is recycled there.
TEST_F(OglManagerTest, PictureUploadedOnOneContextIsReadOnEveryOther) {
    const std::size_t contexts = m_service.ContextCount();
    if (contexts < 2)
        GTEST_SKIP() << "one context";
    const FrameInfo info{37, 19};
    for (PixFmt format : {PixFmt::Rgba, PixFmt::Rgb24, PixFmt::Yuv420p, PixFmt::Nv12}) {
        SCOPED_TRACE(::testing::PrintToString(format));
        const auto source = Pattern(format, info);
        boost::intrusive_ptr<Frame> picture;
        Hooks::RunOnContext(
            0, [&](OglContext&, const ShaderStorage&) { picture = Frame::Upload(Ff(source)); });
        for (std::size_t context = 1; context < contexts; ++context) {
            const auto target = Uniform(format, info, 0);
            Hooks::RunOnContext(context, [&](OglContext&, const ShaderStorage& shaders) {
                picture->Download(target, shaders);
            });
            EXPECT_EQ(Proc::Testing::VisibleBytes(*target), Proc::Testing::VisibleBytes(*source))
                << "read on context " << context;
        }
        Hooks::RunOnContext(contexts - 1,
                            [&](OglContext&, const ShaderStorage&) { picture.reset(); });
    }
}

// Host threads upload, download through tasks and release at the same time;
// every picture comes back as it went in, whichever contexts did the work.
TEST_F(OglManagerTest, ConcurrentUploadsDownloadsAndReleasesKeepEveryPicture) {
    constexpr int kThreads = 4;
    constexpr int kFrames = 12;
    const FrameInfo info{48, 20};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const PixFmt format = t % 2 == 0 ? PixFmt::Yuv420p : PixFmt::Rgba;
            for (int i = 0; i < kFrames; ++i) {
                const auto source = Uniform(format, info, static_cast<std::uint8_t>(t * 40 + i));
                const auto target = Uniform(format, info, 0);
                auto picture = Frame::Upload(Ff(source));
                Submit(new TestTask(std::move(picture), target, m_log)).Wait();
                if (Proc::Testing::VisibleBytes(*target) != Proc::Testing::VisibleBytes(*source))
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Execute is service work: it is not held by the gate, and waiting on its
// fence returns once the context has finished.
TEST_F(OglManagerTest, ExecuteFlushesOrWaitsEvenWhileTasksAreHeld) {
    const auto picture = Frame::Upload(Ff(Uniform(PixFmt::Rgba, {3, 2}, 1)));
    const ColorSpace colorSpace{ColorSpace::Matrix::Bt2020, true};
    const auto frame = DataVideoOGL::Create(picture, colorSpace);
    EXPECT_EQ(frame->GetFrameAllocType(), Proc::FrameAllocType::OGL);
    EXPECT_EQ(frame->GetPixFmt(), PixFmt::Rgba);
    EXPECT_EQ(frame->GetFrameInfo(), (FrameInfo{3, 2}));
    EXPECT_EQ(frame->GetColorSpace(), colorSpace);
    EXPECT_EQ(frame->FrameData(), picture);
    Hooks::HoldTasks();
    frame->Execute(true);
    EXPECT_TRUE(Hooks::LastExecuteWaited(*frame));
    frame->Execute(false);
    EXPECT_EQ(Hooks::ExecuteCount(*frame), 2u);
    EXPECT_FALSE(Hooks::LastExecuteWaited(*frame));
    EXPECT_THROW(DataVideoOGL::Create(nullptr, colorSpace), std::invalid_argument);
}

TEST(OglSupportedFormatsTest, ListsTwentyFiveAndFormatsOutsideTheDownloadTable) {
    const std::vector<int> tableKeys = {11, 12,  13,  14,  23,  24,  32,
                                        71, 111, 118, 119, 120, 121, 138};
    const auto& formats = GetSupportedPixFmt();
    int outside = 0;
    for (PixFmt format : formats) {
        outside += std::find(tableKeys.begin(), tableKeys.end(), static_cast<int>(format)) ==
                   tableKeys.end();
    }
    EXPECT_NE(std::find(formats.begin(), formats.end(), PixFmt::Argb), formats.end());
    for (PixFmt tableTarget : {PixFmt::Rgba, PixFmt::Yuv420p, PixFmt::Yuv422p, PixFmt::Yuv444p,
                               PixFmt::Yuv440p, PixFmt::Rgb24, PixFmt::Yuv411p}) {
        EXPECT_NE(std::find(formats.begin(), formats.end(), tableTarget), formats.end())
            << tableTarget;
    }
    EXPECT_GE(outside, 3);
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
            Hooks::HoldTasks();
            boost::intrusive_ptr<TestTask> task(new TestTask(0, log));
            service.DoBackgroundTask(task);
            future = task->GetFuture();
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "dropped without running");
}

// In a process of its own: after the service ended (an exit handler that runs
// after the service's own), a task handed over completes its future with the
// error without running, an upload raises it, and a picture made before is
// released harmlessly; the service's answers stay readable.
TEST(OglManagerExitTest, WorkHandedOverAfterTheServiceEndedFailsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static TaskLog log;
            static boost::intrusive_ptr<Frame> early;
            // Registered before the service exists, so it runs after the service ended.
            std::atexit([] {
                std::string task = "ran";
                std::string upload = "uploaded";
                boost::intrusive_ptr<TestTask> late(new TestTask(0, log));
                OglManager::GetInstance().DoBackgroundTask(late);
                try {
                    late->GetFuture().Wait();
                } catch (const std::runtime_error& error) {
                    task = error.what();
                }
                try {
                    Frame::Upload(Ff(Uniform(PixFmt::Rgba, {2, 2}, 1)));
                } catch (const std::runtime_error& error) {
                    upload = error.what();
                }
                early.reset();
                const bool ran = !log.runOrder.empty();
                std::cerr << "task: " << task << "\nupload: " << upload
                          << "\ncontexts: " << OglManager::GetInstance().ContextCount()
                          << "\nformats: " << !GetSupportedPixFmt().empty() << "\n";
                std::_Exit(ran ? 4 : 3);
            });
            early = Frame::Upload(Ff(Uniform(PixFmt::Rgba, {4, 4}, 1)));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3),
        "task: GPU frame service has ended\nupload: GPU frame service has ended\ncontexts: "
        "0\nformats: 1");
}

// GL called off the service's context threads is refused in every build,
// not only where assertions are compiled in.
TEST(OglContextCheckTest, GlWorkOffTheContextThreadsAbortsInEveryBuild) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CheckContextThread(), "GL called off its context threads");
}

// In a process of its own: a picture held by a static that outlives the
// service is released after the service ended, without touching it.
TEST(OglManagerExitTest, PictureReleasedDuringStaticDestructionAfterTheServiceIsHarmless) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct Holder {
                Holder() {}  // constructed before the service, so destroyed after it
                ~Holder() {
                    picture.reset();
                    std::cerr << "released";
                    std::_Exit(3);
                }
                boost::intrusive_ptr<Frame> picture;
            };
            static Holder holder;
            holder.picture = Frame::Upload(Ff(Uniform(PixFmt::Rgba, {4, 4}, 1)));
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "released");
}

// In a process of its own where EGL finds no driver: pictures and tasks fail
// with EGL's reason instead of running without a context.
TEST(OglManagerNoContextTest, PicturesAndTasksFailWithEglsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent.json", 1);
            std::string upload = "uploaded";
            std::string task = "ran";
            try {
                Frame::Upload(Ff(Uniform(PixFmt::Rgba, {2, 2}, 1)));
            } catch (const std::runtime_error& error) {
                upload = error.what();
            }
            static TaskLog log;
            boost::intrusive_ptr<TestTask> recorded(new TestTask(0, log));
            OglManager::GetInstance().DoBackgroundTask(recorded);
            try {
                recorded->GetFuture().Wait();
            } catch (const std::runtime_error& error) {
                task = error.what();
            }
            std::cerr << "upload: " << upload << "\ntask: " << task << "\n";
            std::_Exit(upload == task && log.runOrder.empty() ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "upload: .*EGL.*\ntask: .*EGL");
}

}  // namespace
}  // namespace Zolvane::Ogl
