// Transformer_ogl_2_ff and its DownloadTask: what only the download path has.
// The effect handling it shares with the other built-ins is tested in
// BuiltinTransformersTest.cpp.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Proc/Filters/Ferrolink/transformers/BuiltinTransformers.h"
#include "Zolvane/Ogl/Ogl.h"
#include "Zolvane/Ogl/OglTesting.h"
#include "Zolvane/Proc/Effects.h"
#include "support/Frames.h"
#include "support/Pictures.h"
#include "support/RecordingEffects.h"

namespace Zolvane::Proc {
namespace {

using ::testing::HasSubstr;
using Testing::RecordingEffect;
using Testing::RecordingEffectFactory;

// Pictures built from Pattern() or ZeroTarget() share this geometry. Its six pixels also bound the
// values in Pattern(): a much larger picture would overflow the 8-bit pixel bytes there.
constexpr FrameInfo kInfo{3, 2};

// Six distinct rgb24 pixels.
std::vector<std::uint8_t> Pattern() {
    std::vector<std::uint8_t> bytes;
    for (std::uint8_t i = 0; i < kInfo.PixelCount(); ++i) {
        // Pixel 0 becomes 1, 2, 3 and pixel 5 becomes 51, 102, 153, so nothing wraps at 256. The
        // three channels differ within each pixel and no byte is zero. Swapped channels, shuffled
        // pixels and a target that was never written therefore all fail a comparison with this
        // pattern.
        bytes.insert(bytes.end(),
                     {static_cast<std::uint8_t>(10 * i + 1), static_cast<std::uint8_t>(20 * i + 2),
                      static_cast<std::uint8_t>(30 * i + 3)});
    }
    return bytes;
}

// The frame in rgb24, through the host's converter.
boost::intrusive_ptr<IDataVideo> InFormat(boost::intrusive_ptr<IDataVideo> frame, PixFmt format) {
    const auto converter = CreateStandardEffectFactory()->CreateEffect(
        SettingsPixelFormatConverter::CLASS_ID, ImplNames::DEFAULT, nullptr);
    converter->SetSettings(SettingsPixelFormatConverter(format, false));
    // frame is this function's own pointer. If the converter puts another frame into it, the
    // caller's pointer still refers to the unconverted one, so callers must use the returned
    // frame.
    converter->ProcessFrame(frame);
    return frame;
}

// A GPU picture of Pattern() in format (a format that holds it exactly).
boost::intrusive_ptr<Ogl::DataVideoOGL> MakeGpuFrame(PixFmt format,
                                                     const ColorSpace& colorSpace = {},
                                                     std::int64_t timeStamp = 0) {
    const auto source =
        InFormat(Testing::FrameWithBytes(colorSpace, PixFmt::Rgb24, kInfo, {Pattern()}), format);
    auto frame = Testing::Uploaded(*source, colorSpace);
    // The time is set on the GPU frame after the upload, not on the system-memory source, so a
    // download that reports it must have read it from the GPU frame.
    frame->SetTimeStamp(timeStamp);
    return frame;
}

std::vector<std::uint8_t> PixelsOf(const IDataVideo& frame) {
    // ADD_FAILURE() does not leave the function, hence the explicit return. The empty vector also
    // makes a comparison with Pattern() fail, instead of reading bytes from a frame of the wrong
    // kind.
    if (dynamic_cast<const DataVideoFF*>(&frame) == nullptr) {
        ADD_FAILURE() << "not a system-memory frame";
        return {};
    }
    // The temporary intrusive_ptr takes a reference and drops it when the call is done. The frame
    // must therefore already be owned by another intrusive_ptr, or that drop would destroy it. The
    // caller's reference count is the same before and after, which the tests that count references
    // depend on.
    return Testing::PackedBytes(*InFormat(
        boost::intrusive_ptr<IDataVideo>(const_cast<IDataVideo*>(&frame)), PixFmt::Rgb24));
}

// An rgba target whose pixels are all zero.
boost::intrusive_ptr<IDataVideo> ZeroTarget() {
    return Testing::FrameWithBytes({}, PixFmt::Rgba, kInfo,
                                   {std::vector<std::uint8_t>(kInfo.PixelCount() * 4)});
}

// Runs a task directly, on the service's context thread as the service would.
void RunOnContext(Ogl::IOglTask& task) {
    // The callback refers to the caller's task, and the tests look at the frames and expect
    // exceptions right after this call. They rely on the hook having finished the task, and having
    // passed its exception on, by the time it returns.
    Ogl::Testing::ServiceHooks::RunOnContext(
        [&](Ogl::OglContext& context, const Ogl::ShaderStorage& shaders) {
            task.Run(context, shaders);
        });
}

// Keeps the GPU frame service from starting tasks until released, and
// releases it when it goes, so a failed assertion cannot leave the service
// held. Declare it after the transformers whose downloads it holds: their
// destruction waits for those downloads.
class HeldService {
  public:
    HeldService() { Ogl::Testing::ServiceHooks::HoldTasks(); }
    ~HeldService() { Release(); }
    // A copy would release the service when it was destroyed, while the original was still meant
    // to hold it.
    HeldService(const HeldService&) = delete;
    HeldService& operator=(const HeldService&) = delete;
    void Release() { Ogl::Testing::ServiceHooks::ReleaseTasks(); }
};

class DownloadTransformerTest : public ::testing::Test {
  protected:
    // The test body's locals are gone by now, but the fixture's members are not. A failure that
    // was armed and never met is cleared first, as it would otherwise hit a download of a later
    // test. Then the service must be idle and the factory, with the effect and input frames
    // reachable through it, released before anything is counted.
    void TearDown() override {
        Ogl::Testing::ServiceHooks::FailNextDownloads(0);
        Ogl::Testing::ServiceHooks::WaitIdle();
        m_factory.reset();
        EXPECT_EQ(RecordingEffect::Alive(), 0) << "effects leaked";
        EXPECT_EQ(DataVideoCommon::LiveFrames(), m_framesBefore) << "frames leaked";
    }

    boost::intrusive_ptr<IVideoContentTransformer> Make(
        const SettingsPixelFormatConverter& restriction) {
        // The factory has to be in place before the first Transform(), because that call creates
        // the converter effect through it.
        auto transformer = MakeTransformer_ogl_2_ff(restriction);
        transformer->SetEffectFactory(m_factory);
        return transformer;
    }

    static std::uint64_t CompletedDownloads() {
        // Waiting first makes the count stable: a task still queued or running would otherwise
        // finish later and shift a before-and-after comparison.
        Ogl::Testing::ServiceHooks::WaitIdle();
        return Ogl::Testing::ServiceHooks::CompletedTasks();
    }

    boost::intrusive_ptr<RecordingEffectFactory> m_factory{new RecordingEffectFactory};
    // Taken when the fixture is built, before the test body makes any frame, so TearDown()
    // compares with what was alive then and not with zero.
    const std::int64_t m_framesBefore = DataVideoCommon::LiveFrames();
    const SettingsPixelFormatConverter m_rgba{PixFmt::Rgba, true};
};

TEST_F(DownloadTransformerTest, DownloadFormatFollowsTheTableThenTheSupportedListThenTheFramesOwn) {
    // No other expected format below is Bgr24, so a case that ends in it can only have fallen back
    // to the frame's own format.
    constexpr PixFmt kOwn = PixFmt::Bgr24;  // the GPU frame's format: supported, not in the table
    struct Case {
        const char* name;
        std::vector<PixFmt> requested;
        PixFmt downloaded;
    };
    // The two cases marked as supported but in the table fix the order of the lookups: if the
    // supported list were asked first, nv12 would come down as Nv12 and not as Yuv420p. In the
    // last case Gray8 is supported, yet the result is Bgr24, because the unknown first entry alone
    // decides.
    const Case cases[] = {
        {"pal8", {PixFmt::Pal8}, PixFmt::Rgba},
        {"yuvj420p, supported but in the table", {PixFmt::Yuvj420p}, PixFmt::Yuv420p},
        {"yuvj422p", {PixFmt::Yuvj422p}, PixFmt::Yuv422p},
        {"yuvj444p", {PixFmt::Yuvj444p}, PixFmt::Yuv444p},
        {"nv12, supported but in the table", {PixFmt::Nv12}, PixFmt::Yuv420p},
        {"nv21", {PixFmt::Nv21}, PixFmt::Yuv420p},
        {"yuvj440p", {PixFmt::Yuvj440p}, PixFmt::Yuv440p},
        {"gbrp", {PixFmt::Gbrp}, PixFmt::Rgb24},
        {"gbrap", {PixFmt::Gbrap}, PixFmt::Rgba},
        {"0rgb", {PixFmt::Xrgb}, PixFmt::Rgb24},
        {"rgb0", {PixFmt::Rgb0}, PixFmt::Rgb24},
        {"0bgr", {PixFmt::Xbgr}, PixFmt::Rgb24},
        {"bgr0", {PixFmt::Bgr0}, PixFmt::Rgb24},
        {"yuvj411p", {PixFmt::Yuvj411p}, PixFmt::Yuv411p},
        {"supported gray8", {PixFmt::Gray8}, PixFmt::Gray8},
        {"argb is never downloaded", {PixFmt::Argb}, kOwn},
        {"unknown 9999", {PixFmt{9999}}, kOwn},
        {"only the first entry counts", {PixFmt{9999}, PixFmt::Gray8}, kOwn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsPixelFormatConverter restriction(c.requested, true);
        const auto transformer = Make(restriction);
        const auto result = transformer->Transform(MakeGpuFrame(kOwn))->Get();
        // Each case has its own transformer, so the factory's last effect is the converter made
        // for this restriction and has seen one frame. Get() has already waited for it, so its
        // records are complete.
        const auto effect = m_factory->LastEffect();
        ASSERT_EQ(effect->Inputs().size(), 1u);
        EXPECT_EQ(effect->Inputs()[0]->GetPixFmt(), c.downloaded);
        // The recording effect passes its input through unconverted, which is why the future's
        // frame still has the download format and not the requested one.
        EXPECT_EQ(result, effect->Inputs()[0]);
        const auto settings = effect->LastSettings();
        ASSERT_NE(settings, nullptr);
        EXPECT_TRUE(settings->IsEqualTo(restriction)) << "the whole restriction goes to the effect";
    }
}

TEST_F(DownloadTransformerTest, TargetCarriesTheIncomingColourSpaceTimesGeometryAndPicture) {
    const ColorSpace colorSpace{ColorSpace::Matrix::Bt601, true};
    // The source is Bgra and the target Rgb24, so the pixel check below also covers the change of
    // channel order and the dropped alpha during the download.
    const auto gpuFrame = MakeGpuFrame(PixFmt::Bgra, colorSpace, 1234);
    gpuFrame->SetDuration(40);
    const auto transformer = Make(SettingsPixelFormatConverter(PixFmt::Rgb24, true));
    const auto result = transformer->Transform(gpuFrame)->Get();
    const auto* target = dynamic_cast<const DataVideoFF*>(result.get());
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->GetColorSpace(), colorSpace);
    EXPECT_EQ(target->GetTimeStamp(), 1234);
    EXPECT_EQ(target->GetDuration(), 40);
    EXPECT_EQ(target->GetFrameInfo(), kInfo);
    EXPECT_EQ(target->GetPixFmt(), PixFmt::Rgb24);
    EXPECT_EQ(PixelsOf(*target), Pattern());
    // Read after Get() has returned, when the download is over: it took a single execution on the
    // GPU frame, and that one did not wait.
    EXPECT_EQ(Ogl::Testing::ServiceHooks::ExecuteCount(*gpuFrame), 1u);
    EXPECT_FALSE(Ogl::Testing::ServiceHooks::LastExecuteWaited(*gpuFrame));
}

TEST_F(DownloadTransformerTest, TransformReturnsBeforeTheDownloadHasRun) {
    const auto transformer = Make(m_rgba);
    const std::uint64_t completed = CompletedDownloads();
    HeldService held;
    auto future = transformer->Transform(MakeGpuFrame(PixFmt::Bgra));
    // The counter is read directly here, since CompletedDownloads() would first wait for the
    // service to go idle while the download is still held.
    EXPECT_EQ(Ogl::Testing::ServiceHooks::CompletedTasks(), completed);
    const auto effect = m_factory->LastEffect();
    ASSERT_NE(effect, nullptr) << "the converter is made on the calling thread";
    EXPECT_EQ(effect->ProcessFrameCount(), 0);
    // The release must come before Get(). The guard's destructor would run only at the end of the
    // test, after a wait that could not finish.
    held.Release();
    EXPECT_EQ(PixelsOf(*future->Get()), Pattern());
}

TEST_F(DownloadTransformerTest, FirstDownloadIsHandedOverBeforeTheConverterEffectIsCreated) {
    const auto transformer = Make(m_rgba);
    const auto gpuFrame = MakeGpuFrame(PixFmt::Rgba);
    const std::uint64_t completed = CompletedDownloads();
    m_factory->FailNextCreates(1);
    // The GPU frame already exists when recording starts, so the list holds just what Transform()
    // hands over. Failing the effect's creation stops Transform() at that point, and a task found
    // in the list must have been handed over earlier.
    Ogl::Testing::ServiceHooks::RecordTasks(true);
    EXPECT_THROW(transformer->Transform(gpuFrame), std::runtime_error);
    const auto handed = Ogl::Testing::ServiceHooks::TakeHandedTasks();
    Ogl::Testing::ServiceHooks::RecordTasks(false);
    EXPECT_EQ(handed, (std::vector<Ogl::Testing::HandedTask>{
                          {"Transformer_ogl_2_ff_DownloadTask", Ogl::OglCapability::Transfer}}));
    // The download still runs to its end although the caller got an exception and no future.
    EXPECT_EQ(CompletedDownloads(), completed + 1);
}

TEST_F(DownloadTransformerTest, FuturesCompleteInFrameOrderOnTheWorkerThread) {
    const auto transformer = Make(m_rgba);
    constexpr std::int64_t kFrames = 5;
    std::vector<std::shared_ptr<IDataVideoFuture>> futures;
    {
        HeldService held;
        for (std::int64_t i = 0; i < kFrames; ++i) {
            futures.push_back(transformer->Transform(MakeGpuFrame(PixFmt::Rgba, {}, i)));
        }
    }
    // Waiting for the last future first shows that the order of the Get() calls does not decide
    // the order of the work: the effect's inputs below are still 0 to 4.
    for (std::int64_t i = kFrames - 1; i >= 0; --i) {
        EXPECT_EQ(futures[i]->Get()->GetTimeStamp(), i);
    }
    const auto effect = m_factory->LastEffect();
    const auto inputs = effect->Inputs();
    ASSERT_EQ(inputs.size(), static_cast<std::size_t>(kFrames));
    for (std::int64_t i = 0; i < kFrames; ++i)
        EXPECT_EQ(inputs[i]->GetTimeStamp(), i);
    const auto threads = effect->ProcessThreads();
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), kFrames)
        << "one worker thread";
}

TEST_F(DownloadTransformerTest, FailedDownloadReachesOnlyItsOwnFuture) {
    const auto transformer = Make(m_rgba);
    HeldService held;
    std::vector<std::shared_ptr<IDataVideoFuture>> futures;
    for (std::int64_t i = 0; i < 3; ++i) {
        futures.push_back(transformer->Transform(MakeGpuFrame(PixFmt::Rgba, {}, i)));
    }
    // Armed after all three downloads are queued and before any may start, so the failure falls on
    // the first frame.
    Ogl::Testing::ServiceHooks::FailNextDownloads(1);
    held.Release();
    // The failure is looked at only once the worker has gone on to the later
    // frames: the standard library counts references to an exception in code
    // ThreadSanitizer does not see, so an earlier look races with the worker
    // dropping its share, as far as it can tell.
    std::exception_ptr failure;
    try {
        futures[0]->Get();
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_EQ(futures[1]->Get()->GetTimeStamp(), 1);
    EXPECT_EQ(futures[2]->Get()->GetTimeStamp(), 2);
    ASSERT_TRUE(failure) << "the failed download's future gave a frame";
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "download failed");
    }
    // Two calls for three frames: the frame whose download failed never reached the converter.
    EXPECT_EQ(m_factory->LastEffect()->ProcessFrameCount(), 2);
}

TEST_F(DownloadTransformerTest, FrameThatIsNotAGpuFrameIsRefusedBeforeAnyWork) {
    const auto transformer = Make(m_rgba);
    const std::uint64_t completed = CompletedDownloads();
    // The system-memory frame has an ordinary format and size, so its type is the one thing to
    // object to. The null frame must give the same error.
    const boost::intrusive_ptr<IDataVideo> frames[] = {DataVideoFF::Create({}, PixFmt::Rgba, kInfo),
                                                       nullptr};
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame ? "system-memory frame" : "no frame");
        try {
            transformer->Transform(frame);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_THAT(error.what(), HasSubstr("a GPU frame"));
        }
    }
    EXPECT_EQ(CompletedDownloads(), completed);
    EXPECT_EQ(m_factory->CreateCount(), 0u);
}

TEST_F(DownloadTransformerTest, DownloadTaskFillsTheTargetThenReleasesBothFramesAndRunsOnce) {
    const auto gpuFrame = MakeGpuFrame(PixFmt::Bgra);
    const boost::intrusive_ptr<IDataVideo> target = ZeroTarget();
    const auto task = MakeDownloadTask(gpuFrame, target);
    EXPECT_EQ(task->GetName(), "Transformer_ogl_2_ff_DownloadTask");
    EXPECT_EQ(task->GetCapability(), Ogl::OglCapability::Transfer);
    EXPECT_EQ(static_cast<std::uint32_t>(task->GetCapability()), 1u);
    // One reference belongs to the test and one to the task; the counts of 1 after the run show
    // that the task let go although it still exists.
    EXPECT_EQ(gpuFrame->GetRefCount(), 2u);
    EXPECT_EQ(target->GetRefCount(), 2u);

    RunOnContext(*task);
    EXPECT_EQ(PixelsOf(*target), Pattern());
    EXPECT_EQ(gpuFrame->GetRefCount(), 1u);
    EXPECT_EQ(target->GetRefCount(), 1u);
    // The frames are gone from the task by now, so a second run has to return without touching
    // them.
    EXPECT_NO_THROW(RunOnContext(*task));
}

TEST_F(DownloadTransformerTest, FailedDownloadTaskKeepsBothFramesAndDoesNotRetry) {
    const auto gpuFrame = MakeGpuFrame(PixFmt::Bgra);
    const boost::intrusive_ptr<IDataVideo> target = ZeroTarget();
    auto task = MakeDownloadTask(gpuFrame, target);
    Ogl::Testing::ServiceHooks::FailNextDownloads(1);
    EXPECT_THROW(RunOnContext(*task), std::runtime_error);
    EXPECT_EQ(gpuFrame->GetRefCount(), 2u);
    EXPECT_EQ(target->GetRefCount(), 2u);
    // A second download attempt would meet this failure.
    Ogl::Testing::ServiceHooks::FailNextDownloads(1);
    // The second failure stays armed because this run attempts no download; TearDown() clears it.
    // The target still lacks the pattern, so the quiet return is not a late success.
    EXPECT_NO_THROW(RunOnContext(*task));
    EXPECT_NE(PixelsOf(*target), Pattern());
    // After a failure the frames are released with the task itself, not by a further run.
    task.reset();
    EXPECT_EQ(gpuFrame->GetRefCount(), 1u);
    EXPECT_EQ(target->GetRefCount(), 1u);
}

TEST_F(DownloadTransformerTest, DownloadTaskWithoutBothFramesIsRefused) {
    const auto gpuFrame = MakeGpuFrame(PixFmt::Bgra);
    const boost::intrusive_ptr<IDataVideo> target = ZeroTarget();
    // The refusal comes when the task is made, not when it runs. A frame kept by a half-made task
    // would show up as a leak in TearDown().
    EXPECT_THROW(MakeDownloadTask(nullptr, target), std::invalid_argument);
    EXPECT_THROW(MakeDownloadTask(gpuFrame, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace Zolvane::Proc
