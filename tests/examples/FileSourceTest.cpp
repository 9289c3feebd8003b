// A generated clip read through the bridge on every route, and the file
// source's own seek, length and description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Clips.h"
#include "FileSource.h"
#include "FrameAccess.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples::Testing {
namespace {

using Zolvane::Proc::FrameAllocType;
using Zolvane::Proc::PixFmt;

constexpr std::uint64_t kFrames = 24;

enum class Allow { FF, OGL, Both };

struct RouteCase {
    const char* name;
    SourceKind source;
    Allow allow;
    PixFmt format;  // for FF output
};

struct ClipCase {
    const char* file;
    const char* codec;  // empty: the writer's default (FFV1)
    double largest;     // per byte, against the pattern
    double mean;
};

const ClipCase kLossless{"clip.mkv", "", 0, 0};
const ClipCase kLossy{"clip.avi", "mpeg4", 255, 4.0};

boost::intrusive_ptr<FileSource> Open(const std::string& path, SourceKind kind = SourceKind::FF) {
    FileSourceOptions options;
    options.path = path;
    options.kind = kind;
    return boost::intrusive_ptr<FileSource>(new FileSource(options));
}

Zolvane::Proc::SettingsFerrolinkVideo Settings(Allow allow, PixFmt format) {
    Zolvane::Proc::SettingsFerrolinkVideo settings;
    if (allow != Allow::OGL)
        settings.AllowFF(Zolvane::Proc::SettingsPixelFormatConverter(format, true));
    if (allow != Allow::FF)
        settings.AllowOGL();
    settings.SetFrameCountRange({1, 3});
    return settings;
}

class ClipFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new TempFolder;
        WriteClip(s_folder->File(kLossless.file), kFrames, kLossless.codec);
        WriteClip(s_folder->File(kLossy.file), kFrames, kLossy.codec);
    }
    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }
    static std::string Path(const ClipCase& clip) { return s_folder->File(clip.file); }

    static TempFolder* s_folder;
};
TempFolder* ClipFixture::s_folder = nullptr;

// Every frame arrives once, in order, with its time stamp, in a kind and
// format the settings allow, carrying the pattern (exactly for the lossless
// clip when no conversion is involved).
TEST_F(ClipFixture, EveryRouteDeliversTheClipInOrder) {
    const RouteCase routes[] = {
        {"ff to ff, same format", SourceKind::FF, Allow::FF, PixFmt::Yuv420p},
        {"ff to ff, converted", SourceKind::FF, Allow::FF, PixFmt::Rgba},
        {"ff to ogl", SourceKind::FF, Allow::OGL, PixFmt::Rgba},
        {"ogl to ff", SourceKind::OGL, Allow::FF, PixFmt::Yuv420p},
        {"ogl to ogl", SourceKind::OGL, Allow::OGL, PixFmt::Rgba},
        {"mixed to both", SourceKind::Mixed, Allow::Both, PixFmt::Yuv420p},
        {"mixed to ff, converted", SourceKind::Mixed, Allow::FF, PixFmt::Bgr24},
    };
    for (const ClipCase& clip : {kLossless, kLossy}) {
        for (const RouteCase& route : routes) {
            SCOPED_TRACE(std::string(clip.file) + ": " + route.name);
            const auto source = Open(Path(clip), route.source);
            const auto bridge = Zolvane::Proc::CreateFerrolinkVideo(
                source, Zolvane::Proc::CreateStandardEffectFactory());
            bridge->Initialize(Settings(route.allow, route.format));
            std::uint64_t count = 0;
            while (const auto frame = bridge->GetFrame()) {
                ASSERT_LT(count, kFrames);
                EXPECT_EQ(frame->GetTimeStamp(), static_cast<std::int64_t>(count) * kClipPeriod);
                EXPECT_EQ(frame->GetDuration(), kClipPeriod);
                const std::uint8_t kind = frame->GetFrameAllocType().Value();
                // With both kinds allowed, each frame keeps its own.
                const std::uint8_t expectedKind = route.allow == Allow::FF ? FrameAllocType::FF
                                                  : route.allow == Allow::OGL
                                                      ? FrameAllocType::OGL
                                                      : source->KindOf(count);
                EXPECT_EQ(kind, expectedKind);
                if (kind == FrameAllocType::FF) {
                    EXPECT_EQ(frame->GetPixFmt(), route.format);
                }

                const auto pixels = ToSystemMemory(frame);
                const Difference difference =
                    Compare(*pixels, *PatternFrame(count, pixels->GetPixFmt()));
                const bool converted = pixels->GetPixFmt() != PixFmt::Yuv420p;
                // A conversion from yuv420p rounds and filters the chroma.
                EXPECT_LE(difference.largest, converted ? 255 : clip.largest) << "frame " << count;
                EXPECT_LE(difference.mean, converted ? clip.mean + 3.0 : clip.mean)
                    << "frame " << count;
                ++count;
            }
            EXPECT_EQ(count, kFrames);
        }
    }
}

TEST_F(ClipFixture, DescribesTheFile) {
    for (const ClipCase& clip : {kLossless, kLossy}) {
        SCOPED_TRACE(clip.file);
        const auto source = Open(Path(clip));
        const Zolvane::Proc::FormatCodecVideo codec = source->GetFormatCodec();
        EXPECT_EQ(codec.codecName, std::string(clip.codec).empty() ? "ffv1" : clip.codec);
        EXPECT_EQ(codec.info, kClipSize);
        EXPECT_EQ(codec.pixFmt, PixFmt::Yuv420p);
        EXPECT_DOUBLE_EQ(codec.frameRate, 25.0);
        EXPECT_EQ(source->GetStreamName(), Path(clip));
        EXPECT_EQ(source->GetLength(), static_cast<std::int64_t>(kFrames) * kClipPeriod);
        EXPECT_EQ(source->FrameCountHint(), kFrames);
        const auto frame = source->GetFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->GetColorSpace(), kClipColors);
        EXPECT_EQ(source->GetPosition(), kClipPeriod);
    }
}

// A seek lands on the frame that holds the position, decoded forward from the
// key frame before it (every 12th frame of the lossy clip is a key frame).
TEST_F(ClipFixture, SeekGoesToTheFrameHoldingThePosition) {
    struct Case {
        std::int64_t position;
        std::uint64_t frame;
    };
    const Case cases[] = {{0, 0},
                          {5 * kClipPeriod, 5},
                          {17 * kClipPeriod + 1, 17},
                          {23 * kClipPeriod + kClipPeriod / 2, 23},
                          {2 * kClipPeriod - 1, 1}};
    for (const ClipCase& clip : {kLossless, kLossy}) {
        const auto source = Open(Path(clip));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(clip.file) + " at " + std::to_string(c.position));
            source->Seek(c.position, nullptr);
            const auto frame = source->GetFrame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->GetTimeStamp(), static_cast<std::int64_t>(c.frame) * kClipPeriod);
            const auto pixels = ToSystemMemory(frame);
            EXPECT_LE(Compare(*pixels, *PatternFrame(c.frame)).mean, clip.mean);
        }
        source->Seek(kFrames * kClipPeriod, nullptr);
        EXPECT_FALSE(source->GetFrame());
        EXPECT_TRUE(source->IsFinished());
    }
}

TEST_F(ClipFixture, StopAndInterruptEndTheStreamUntilASeek) {
    const auto source = Open(Path(kLossless));
    ASSERT_TRUE(source->GetFrame());
    source->StopStream();
    EXPECT_TRUE(source->IsFinished());
    EXPECT_FALSE(source->GetFrame());
    source->Seek(kClipPeriod, nullptr);
    EXPECT_FALSE(source->IsFinished());
    source->Interrupt();
    EXPECT_FALSE(source->GetFrame());
    source->Seek(kClipPeriod, nullptr);
    const auto frame = source->GetFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetTimeStamp(), kClipPeriod);
}

}  // namespace
}  // namespace Ferrolink::Samples::Testing
