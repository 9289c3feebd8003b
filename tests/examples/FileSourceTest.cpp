// A generated clip read through the bridge on every route, and the file
// source's own seek, length and description.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Clips.h"
#include "FileSource.h"
#include "FrameAccess.h"
#include "Proc/Filters/Ferrolink/FerrolinkVideo.h"
#include "Zolvane/Proc/Effects.h"

namespace Ferrolink::Samples::Testing {
namespace {

using Zolvane::Proc::ColorSpace;
using Zolvane::Proc::DataVideoFF;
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
// Raw pictures whose chroma lines (32 bytes) are narrower than the host's line alignment.
const ClipCase kRaw{"clip.nut", "rawvideo", 0, 0};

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

// The frames a source gives until it ends or fails, and the failure.
struct UntilFailure {
    std::uint64_t frames = 0;
    std::string failure;  // empty: it ended
};
UntilFailure ReadUntilFailure(FileSource& source) {
    UntilFailure read;
    try {
        while (source.GetFrame())
            ++read.frames;
    } catch (const MediaError& error) {
        read.failure = error.what();
    }
    return read;
}

class ClipFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = new TempFolder;
        WriteClip(s_folder->File(kLossless.file), kFrames, kLossless.codec);
        WriteClip(s_folder->File(kLossy.file), kFrames, kLossy.codec);
        WriteClip(s_folder->File(kRaw.file), kFrames, kRaw.codec);
    }
    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }
    static std::string Path(const ClipCase& clip) { return s_folder->File(clip.file); }
    static std::string Scratch(const std::string& name) { return s_folder->File(name); }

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

// System-memory frames hold the decoder's own buffers where their layout suits
// the host's frames, and are copied once, and counted, where it does not (the
// raw clip's 32-byte chroma lines); either way the pixels are the clip's, and
// the frames outlive the source and its decoder.
TEST_F(ClipFixture, FramesHoldTheDecodersBuffersOrACountedCopy) {
    struct Case {
        const ClipCase& clip;
        bool held;
    };
    for (const Case& c : {Case{kLossless, true}, Case{kRaw, false}}) {
        SCOPED_TRACE(c.clip.file);
        std::vector<boost::intrusive_ptr<Zolvane::Proc::IDataVideo>> frames;
        {
            auto source = Open(Path(c.clip));
            while (auto frame = source->GetFrame())
                frames.push_back(std::move(frame));
            ASSERT_EQ(frames.size(), kFrames);
            EXPECT_EQ(source->FramesCopied(), c.held ? 0 : kFrames);
            const std::string statistics = source->GetStatistic().ToJson();
            EXPECT_NE(statistics.find(std::to_string(c.held ? 0 : kFrames)), std::string::npos);
        }
        // The source and its decoder are gone: each frame is now its
        // buffers' only holder, and its pixels are still the clip's.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& system = static_cast<const DataVideoFF&>(*frames[i]);
            EXPECT_EQ(system.HoldsPicture(), c.held) << "frame " << i;
            EXPECT_TRUE(system.IsWritable()) << "frame " << i;
            EXPECT_EQ(Compare(system, *PatternFrame(i)).largest, 0) << "frame " << i;
        }
        frames.clear();
        EXPECT_EQ(DataVideoFF::LiveFrames(), 0);

        const ProcessResult run = RunDemo({"--input", Path(c.clip), "--json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(nlohmann::json::parse(run.out)["input"]["frames_copied"], c.held ? 0 : kFrames);
    }
}

// The matrix and range are the ones the stream states; where it states no
// matrix, the picture's height decides (BT.601 below 720 lines).
TEST_F(ClipFixture, ColourSpaceIsTheOneTheStreamStates) {
    struct Case {
        const char* space;  // as libavutil names them
        const char* range;
        ColorSpace expected;
    };
    const Case cases[] = {
        {"bt709", "tv", {ColorSpace::Matrix::Bt709, false}},
        {"bt709", "pc", {ColorSpace::Matrix::Bt709, true}},
        {"bt470bg", "pc", {ColorSpace::Matrix::Bt601, true}},
        {"smpte170m", "tv", {ColorSpace::Matrix::Bt601, false}},
        {"bt2020nc", "tv", {ColorSpace::Matrix::Bt2020, false}},
        {"bt2020nc", "pc", {ColorSpace::Matrix::Bt2020, true}},
        {"unknown", "pc", {ColorSpace::Matrix::Bt601, true}},
        {"unknown", "unknown", {ColorSpace::Matrix::Bt601, false}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.space) + "/" + c.range);
        const std::string tagged = Scratch("tagged-" + std::to_string(index++) + ".mkv");
        RemuxClip(Path(kLossless), tagged, {c.space, c.range});
        // Both memory kinds carry it: frame 0 in system memory, frame 1 on the GPU.
        const auto source = Open(tagged, SourceKind::Mixed);
        for (std::uint64_t i = 0; i < 2; ++i) {
            const auto frame = source->GetFrame();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->GetFrameAllocType().Value(), source->KindOf(i));
            EXPECT_EQ(frame->GetColorSpace(), c.expected) << "frame " << i;
        }
    }
}

// A file whose video stops short of the length the container states for the
// video stream is reported, however many other streams it holds and however
// long they last; a whole file with longer audio is not.
TEST_F(ClipFixture, FileCutShortIsReportedWhateverElseItHolds) {
    struct Case {
        const char* name;
        double audioSeconds;
        std::uint64_t keep;  // kFrames: not cut
    };
    const Case cases[] = {
        {"video alone, cut after 1 frame", 0, 1},
        {"video and audio, cut after 1 frame", 0.96, 1},
        {"video and longer audio, cut after 12 frames", 2.0, 12},
        {"video and longer audio, whole", 2.0, kFrames},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Scratch("streams-" + std::to_string(index++) + ".mkv");
        RemuxOptions options;
        options.audioSeconds = c.audioSeconds;
        RemuxClip(Path(kLossless), file, options);
        if (c.keep < kFrames)
            CutBeforeFrame(file, c.keep);
        const bool cut = c.keep < kFrames;

        const auto [frames, failure] = ReadUntilFailure(*Open(file));
        EXPECT_EQ(frames, c.keep);
        if (cut) {
            EXPECT_NE(failure.find(file), std::string::npos) << failure;
            EXPECT_NE(failure.find("cut short"), std::string::npos) << failure;
        } else {
            EXPECT_EQ(failure, "");
        }
        const ProcessResult run = RunDemo({"--input", file, "--format", "yuv420p"});
        EXPECT_EQ(run.exitCode, cut ? 1 : 0) << run.err;
    }
}

// A packet cut in half: every frame decoded before it is delivered first,
// whatever threads the decoder runs, and then the failure, naming the packet.
TEST_F(ClipFixture, FramesBeforeDamageComeOutOnAnyNumberOfThreads) {
    const std::string cut = Scratch("cut-60.avi");
    std::filesystem::copy_file(Path(kLossy), cut,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) * 6 / 10);
    // What libavformat finds there, the last packet cut or missing.
    const std::size_t packets = ReadPacketTimes(cut).video.size();
    ASSERT_GT(packets, 4U);
    ASSERT_LT(packets, kFrames);
    for (int threads : {1, 2, 8, 16}) {
        SCOPED_TRACE(threads);
        FileSourceOptions options;
        options.path = cut;
        options.decoderThreads = threads;
        const boost::intrusive_ptr<FileSource> source(new FileSource(options));
        const auto [frames, failure] = ReadUntilFailure(*source);
        // Every whole packet's frame.
        EXPECT_GE(frames, packets - 1);
        EXPECT_LE(frames, packets);
        EXPECT_NE(failure.find(cut), std::string::npos) << failure;
        const std::string at =
            fmt::format("{:.3f} s", static_cast<double>(frames * kClipPeriod) / 1e6);
        EXPECT_NE(failure.find(at), std::string::npos) << failure << " (expected at " << at << ")";
    }
}

}  // namespace
}  // namespace Ferrolink::Samples::Testing
