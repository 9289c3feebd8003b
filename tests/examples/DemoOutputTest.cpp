// The files the sample host writes: it never harms the input or a file that
// is already there, keeps the input's time stamps and audio, and writes each
// container and image format by its name. Files are read back with
// libavformat, independently of the writer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Clips.h"
#include "FileSource.h"
#include "FrameAccess.h"
#include "VideoFileWriter.h"

namespace Ferrolink::Samples::Testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::PixFmt;

constexpr std::uint64_t kFrames = 24;

std::string Bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<boost::intrusive_ptr<const DataVideoFF>> Decode(const std::string& path) {
    FileSourceOptions options;
    options.path = path;
    const boost::intrusive_ptr<FileSource> source(new FileSource(options));
    std::vector<boost::intrusive_ptr<const DataVideoFF>> frames;
    while (const auto frame = source->GetFrame())
        frames.push_back(ToSystemMemory(frame));
    return frames;
}

class DemoOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        m_input = m_scratch.File("in.mkv");
        WriteClip(m_input, kFrames);
        m_inputBytes = Bytes(m_input);
    }
    std::string Folder() const { return std::filesystem::path(m_input).parent_path().string(); }
    // A clip of the pattern at these times with PCM audio, as libavformat
    // reads it back.
    PacketTimes TimedInput(const std::string& path, const std::vector<std::int64_t>& times,
                           std::uint64_t audioPackets) const {
        TimedClip timed;
        timed.timeStamps = times;
        timed.audioPackets = audioPackets;
        WriteTimedClip(path, timed);
        PacketTimes input = ReadPacketTimes(path);
        EXPECT_EQ(input.video, times) << "the clip itself";
        EXPECT_EQ(input.audio.size(), audioPackets) << "the clip itself";
        return input;
    }

    TempFolder m_scratch;
    std::string m_input;
    std::string m_inputBytes;
};

// The input under any other name, and as the snapshot, is refused before
// anything is opened for writing, -y or not; the input stays as it was.
TEST_F(DemoOutput, AnOutputThatIsTheInputIsRefused) {
    const std::string symlink = m_scratch.File("link.mkv");
    const std::string hardLink = m_scratch.File("hard.mkv");
    const std::string imageLink = m_scratch.File("link.png");
    std::filesystem::create_symlink(m_input, symlink);
    std::filesystem::create_hard_link(m_input, hardLink);
    std::filesystem::create_symlink(m_input, imageLink);
    const std::string roundabout =
        Folder() + "/./../" + std::filesystem::path(Folder()).filename().string() + "/in.mkv";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input = "";  // empty: the clip's own path
    };
    const Case cases[] = {
        {"same path", {"--output", m_input}},
        {"same path with -y", {"--output", m_input, "-y"}},
        {"symbolic link", {"--output", symlink, "-y"}},
        {"hard link", {"--output", hardLink, "-y"}},
        {"another path", {"--output", roundabout}},
        {"snapshot through a link", {"--snapshot", imageLink, "-y"}},
        // The file behind a URL of FFmpeg's protocols.
        {"file: URL", {"--output", m_input, "-y"}, "file:" + m_input},
        {"relative file: URL",
         {"--output", m_input, "-y"},
         "file:" + std::filesystem::relative(m_input).string()},
        {"concat: URL", {"--output", m_input, "-y"}, "concat:" + m_input},
        {"subfile URL", {"--output", hardLink, "-y"}, "subfile,,start,0,end,0,,:" + m_input},
        {"cache: URL of a file: URL", {"--output", symlink, "-y"}, "cache:file:" + m_input},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"--input", c.input.empty() ? m_input : c.input};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult run = Demo(arguments, 2);
        EXPECT_THAT(run.err, HasSubstr("is the input file"));
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(Bytes(m_input) == m_inputBytes) << "the input was changed";
    }
    EXPECT_EQ(Names(Folder()),
              (std::vector<std::string>{"hard.mkv", "in.mkv", "link.mkv", "link.png"}));
    // The URLs are inputs like any other.
    const nlohmann::json report = nlohmann::json::parse(
        Demo({"--input", "subfile,,start,0,end,0,,:" + m_input, "--json"}, 0).out);
    EXPECT_EQ(report["frames"]["delivered"], kFrames);
}

// Every member of an image sequence input is the input: an output or a
// snapshot that would write over one is refused, -y or not, and each stays
// as it was.
TEST_F(DemoOutput, EveryImageOfASequenceInputIsTheInput) {
    const TempFolder folder;
    const std::string pattern = folder.File("f%04d.png");
    WriteClip(pattern, 4);
    std::vector<std::string> images;
    for (const char* name : {"f0001.png", "f0002.png", "f0003.png", "f0004.png"})
        images.push_back(Bytes(folder.File(name)));
    ASSERT_FALSE(images[2].empty()) << "the clip itself";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"the same pattern", {"--input", pattern, "--output", pattern, "-y"}},
        {"one of its images", {"--input", pattern, "--output", folder.File("f0003.png"), "-y"}},
        {"as the snapshot", {"--input", pattern, "--snapshot", folder.File("f0003.png"), "-y"}},
        {"another pattern over the same files",
         {"--input", pattern, "--output", folder.File("f%d.png"), "-y"}},
        {"a pattern over a single image input",
         {"--input", folder.File("f0003.png"), "--output", pattern, "-y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult run = Demo(c.arguments, 2);
        EXPECT_THAT(run.err, HasSubstr("is the input file"));
        for (std::size_t i = 0; i < images.size(); ++i)
            EXPECT_EQ(Bytes(folder.File(fmt::format("f{:04}.png", i + 1))), images[i]) << i;
    }
    EXPECT_EQ(Names(folder.File("")),
              (std::vector<std::string>{"f0001.png", "f0002.png", "f0003.png", "f0004.png"}));
    // Elsewhere, the same sequence is written.
    const TempFolder elsewhere;
    Demo({"--input", pattern, "--output", elsewhere.File("f%04d.png"), "-q"}, 0);
    EXPECT_EQ(Names(elsewhere.File("")).size(), 4U);
}

// An existing file is kept unless -y is given; a run that fails (here the
// H.263 encoder refuses a picture size it has no code for) leaves the old
// file byte for byte and nothing else behind, and so does a run that fails
// with no file there.
TEST_F(DemoOutput, AnExistingFileIsReplacedOnlyWithYesAndOnlyByAFinishedFile) {
    const std::string existing = m_scratch.File("old.mkv");
    std::ofstream(existing, std::ios::binary) << "an old file\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"no flag", {"--input", m_input, "--output", existing}, 2, "give -y to replace it"},
        {"-n", {"--input", m_input, "--output", existing, "-n"}, 2, "-n keeps it"},
        {"--no-overwrite",
         {"--input", m_input, "--output", existing, "--no-overwrite"},
         2,
         "-n keeps it"},
        {"failing run with -y",
         {"--size", "63x47", "--frames", "3", "--format", "yuv420p", "--output",
          m_scratch.File("old.h263"), "-y"},
         1,
         "cannot open the"},
        {"failing run, no file there",
         {"--size", "63x47", "--frames", "3", "--format", "yuv420p", "--output",
          m_scratch.File("new.h263")},
         1,
         "cannot open the"},
    };
    std::ofstream(m_scratch.File("old.h263"), std::ios::binary) << "an old h263\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult run = Demo(c.arguments, c.status);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(Bytes(existing), "an old file\n");
        EXPECT_EQ(Bytes(m_scratch.File("old.h263")), "an old h263\n");
        EXPECT_EQ(Names(Folder()), (std::vector<std::string>{"in.mkv", "old.h263", "old.mkv"}))
            << "a temporary or half-written file was left";
    }
    // An image sequence goes in whole or not at all: one of its files
    // already there keeps every new one out.
    {
        const TempFolder folder;
        std::ofstream(folder.File("frame0003.png"), std::ios::binary) << "an old image\n";
        const ProcessResult run = Demo(
            {"--input", m_input, "--frames", "5", "--output", folder.File("frame%04d.png")}, 1);
        EXPECT_THAT(run.err, HasSubstr(folder.File("frame0003.png")));
        EXPECT_EQ(Bytes(folder.File("frame0003.png")), "an old image\n");
        EXPECT_EQ(Names(folder.File("")), std::vector<std::string>{"frame0003.png"});
    }
    for (const char* flag : {"-y", "--overwrite"}) {
        SCOPED_TRACE(flag);
        Demo({"--input", m_input, "--format", "yuv420p", "--output", existing, flag, "-q"}, 0);
        EXPECT_EQ(Decode(existing).size(), kFrames);
        EXPECT_EQ(Names(Folder()), (std::vector<std::string>{"in.mkv", "old.h263", "old.mkv"}));
    }
}

// Each frame keeps its time in the file, a variable rate stays variable, and
// the audio is copied packet for packet on the same clock.
TEST_F(DemoOutput, TimeStampsAndAudioAreKept) {
    // 25 frames/s for ten frames, then 12.5: frame 20 at 1.2 s.
    std::vector<std::int64_t> times;
    for (std::int64_t i = 0; i < 30; ++i)
        times.push_back(i < 10 ? i * 40'000 : 400'000 + (i - 10) * 80'000);
    // 40 ms each, the last one from 1.88 s: all start before the last frame.
    constexpr std::uint64_t kAudioPackets = 48;
    const std::string clip = m_scratch.File("vfr.mkv");
    const PacketTimes input = TimedInput(clip, times, kAudioPackets);
    ASSERT_EQ(input.audio.size(), kAudioPackets);

    for (const char* source : {"ff", "ogl"}) {
        SCOPED_TRACE(source);
        const std::string output = m_scratch.File(std::string("kept-") + source + ".mkv");
        const ProcessResult run = Demo({"--input", clip, "--source", source, "--format", "yuv420p",
                                        "--output", output, "--json"},
                                       0);
        const PacketTimes written = ReadPacketTimes(output);
        EXPECT_EQ(written.video, times);
        EXPECT_EQ(written.audioCodec, "pcm_s16le");
        EXPECT_EQ(written.audio, input.audio);
        EXPECT_EQ(nlohmann::json::parse(run.out)["output"]["audio_packets"], kAudioPackets);
    }

    // Part of the run: the audio ends with the video.
    const std::string part = m_scratch.File("part.mkv");
    Demo({"--input", clip, "--frames", "12", "--output", part, "-q"}, 0);
    const PacketTimes partial = ReadPacketTimes(part);
    ASSERT_EQ(partial.video.size(), 12U);
    EXPECT_EQ(partial.video.back(), times[11]);
    // Every packet that starts by the last frame's start (0.48 s) and none
    // from the next frame's time (0.56 s) on: 13 or 14, as the source gives
    // the last frame 40 or 80 ms.
    ASSERT_GE(partial.audio.size(), 13U);
    ASSERT_LE(partial.audio.size(), 14U);
    EXPECT_EQ(partial.audio,
              std::vector<std::int64_t>(
                  input.audio.begin(),
                  input.audio.begin() + static_cast<std::ptrdiff_t>(partial.audio.size())));

    // Without audio when asked, and when the run seeks (said in one line).
    const std::string silent = m_scratch.File("silent.mkv");
    Demo({"--input", clip, "--output", silent, "--no-audio", "-q"}, 0);
    EXPECT_TRUE(ReadPacketTimes(silent).audio.empty());
    const std::string seeking = m_scratch.File("seeking.mkv");
    const ProcessResult run =
        Demo({"--input", clip, "--frames", "20", "--seek-every", "8", "--output", seeking}, 0);
    EXPECT_THAT(run.out, HasSubstr("the input's audio is left out, as the run seeks"));
    const PacketTimes seeked = ReadPacketTimes(seeking);
    EXPECT_TRUE(seeked.audio.empty());
    // Across each seek the file goes on forward: frames 0-7 twice, then 0-3,
    // each stretch right after the last frame's end.
    std::vector<std::int64_t> expected;
    std::int64_t shift = 0;
    for (int i = 0; i < 20; ++i) {
        if (i % 8 == 0 && i != 0)
            shift = expected.back() + 40'000;
        expected.push_back(shift + times[static_cast<std::size_t>(i % 8)]);
    }
    EXPECT_EQ(seeked.video, expected);
}

// Every output is written in the format its name says, with every frame, and
// the lossless ones with the very pixels delivered.
TEST_F(DemoOutput, EachFormatIsWrittenByItsName) {
    struct Case {
        std::string name;
        std::string container;  // as libavformat reads it back
        std::string codec;
        std::size_t frames;
        bool exact;
    };
    const Case cases[] = {
        {"out.mkv", "matroska,webm", "ffv1", kFrames, true},
        {"out.nut", "nut", "ffv1", kFrames, true},
        {"out.avi", "avi", "ffv1", kFrames, true},
        {"out.y4m", "yuv4mpegpipe", "rawvideo", kFrames, true},
        {"out.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264", kFrames, false},
        {"frame%04d.png", "image2", "png", kFrames, false},
        {"last.png", "png_pipe", "png", 1, false},
        {"last.jpg", "jpeg_pipe", "mjpeg", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        const std::string output = folder.File(c.name);
        Demo({"--input", m_input, "--format", "yuv420p", "--output", output, "-q"}, 0);
        const PacketTimes written = ReadPacketTimes(output);
        EXPECT_EQ(written.container, c.container);
        EXPECT_EQ(written.videoCodec, c.codec);
        const auto frames = Decode(output);
        ASSERT_EQ(frames.size(), c.frames);
        EXPECT_EQ(frames.front()->GetFrameInfo(), kClipSize);
        if (!c.exact)
            continue;
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(Compare(*frames[i], *PatternFrame(i)).largest, 0) << "frame " << i;
    }
}

// The file says the matrix and range of the frames written, and the
// primaries and transfer of the input: a limited or a full-range input keeps
// its range, in each container that holds the tags.
TEST_F(DemoOutput, ColourTagsFollowTheFramesAndTheInput) {
    struct Case {
        TimedClip tags;
        const char* space;
    };
    std::vector<std::int64_t> times{0, 40'000, 80'000};
    const Case cases[] = {
        {{times, 0, "smpte170m", "tv", "smpte170m", "smpte170m"}, "smpte170m"},
        {{times, 0, "bt709", "pc", "bt709", "bt709"}, "bt709"},
        {{times, 0, "bt470bg", "tv", "", ""}, "smpte170m"},  // the same BT.601 matrix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tags.colorSpace + " " + c.tags.colorRange);
        const TempFolder folder;
        const std::string clip = folder.File("tagged.mkv");
        WriteTimedClip(clip, c.tags);
        const PacketTimes input = ReadPacketTimes(clip);
        ASSERT_EQ(input.colorSpace, c.tags.colorSpace) << "the clip itself";
        for (const char* name : {"out.mkv", "out.mp4"}) {
            SCOPED_TRACE(name);
            const std::string output = folder.File(name);
            Demo({"--input", clip, "--format", "yuv420p", "--output", output, "-q"}, 0);
            const PacketTimes written = ReadPacketTimes(output);
            EXPECT_EQ(written.colorSpace, c.space);
            EXPECT_EQ(written.colorRange, c.tags.colorRange);
            EXPECT_EQ(written.primaries, input.primaries);
            EXPECT_EQ(written.transfer, input.transfer);
        }
    }
    // RGB frames are said to be RGB, in full range.
    const std::string rgb = m_scratch.File("rgb.mkv");
    Demo({"--input", m_input, "--format", "rgb24", "--output", rgb, "-q"}, 0);
    EXPECT_EQ(ReadPacketTimes(rgb).colorSpace, "gbr");
    EXPECT_EQ(ReadPacketTimes(rgb).colorRange, "pc");
    // A J format holds full-range samples whatever the frame's colour space
    // says, and the file says so.
    const std::string full = m_scratch.File("full.mkv");
    Demo({"--input", m_input, "--format", "yuvj420p", "--output", full, "-q"}, 0);
    EXPECT_EQ(ReadPacketTimes(full).colorRange, "pc");
}

// BT.601 from limited-range YUV: RGB in 0..255, or full-range YCbCr as JPEG
// holds it; double precision, independent of libswscale.
struct Rgb {
    double r, g, b;
};
Rgb FromLimitedYuv(double y, double cb, double cr) {
    const double luma = (y - 16.0) * 255.0 / 219.0;
    const double blue = (cb - 128.0) * 255.0 / 224.0;
    const double red = (cr - 128.0) * 255.0 / 224.0;
    constexpr double kr = 0.299;
    constexpr double kb = 0.114;
    constexpr double kg = 1.0 - kr - kb;
    return {luma + 2.0 * (1.0 - kr) * red,
            luma - 2.0 * (1.0 - kb) * kb / kg * blue - 2.0 * (1.0 - kr) * kr / kg * red,
            luma + 2.0 * (1.0 - kb) * blue};
}

// One flat limited-range colour through --snapshot and --output as PNG and
// JPEG: RGB by the BT.601 equations, JPEG in full range (tagged and
// converted), each within a stated tolerance of the equations.
TEST_F(DemoOutput, ImagesHoldTheColoursOfTheEquations) {
    // The oracle first: 75 % yellow of BT.601 bars is Y 162, Cb 44, Cr 142,
    // RGB 191.25, 191.25, 0 (published values, rounded to whole levels, which
    // moves the RGB they give by up to 1.5 levels); white Y 235 is 255 and
    // black Y 16 is 0.
    const Rgb yellow = FromLimitedYuv(162, 44, 142);
    EXPECT_NEAR(yellow.r, 191.25, 1.5);
    EXPECT_NEAR(yellow.g, 191.25, 1.5);
    EXPECT_NEAR(yellow.b, 0.0, 1.5);
    EXPECT_NEAR(FromLimitedYuv(235, 128, 128).g, 255.0, 1e-9);
    EXPECT_NEAR(FromLimitedYuv(16, 128, 128).r, 0.0, 1e-9);

    constexpr std::uint8_t kY = 120, kCb = 110, kCr = 150;
    const std::string flat = m_scratch.File("flat.mkv");
    {
        VideoFileWriter writer(flat, 25.0);
        for (int i = 0; i < 3; ++i) {
            const boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame =
                DataVideoFF::Create(kClipColors, PixFmt::Yuv420p, kClipSize);
            auto& picture = static_cast<DataVideoFF&>(*frame);
            const std::uint8_t values[3] = {kY, kCb, kCr};
            for (int plane = 0; plane < 3; ++plane) {
                const std::uint32_t rows = plane == 0 ? kClipSize.height : kClipSize.height / 2;
                for (std::uint32_t y = 0; y < rows; ++y)
                    std::memset(picture.PlaneData()[plane] + y * picture.LineSizes()[plane],
                                values[plane],
                                static_cast<std::size_t>(picture.LineSizes()[plane]));
            }
            frame->SetTimeStamp(i * kClipPeriod);
            frame->SetDuration(kClipPeriod);
            writer.Write(frame);
        }
        writer.Finish();
    }
    const Rgb rgb = FromLimitedYuv(kY, kCb, kCr);
    const double fullY = (kY - 16.0) * 255.0 / 219.0;
    const double fullCb = (kCb - 128.0) * 255.0 / 224.0 + 128.0;
    const double fullCr = (kCr - 128.0) * 255.0 / 224.0 + 128.0;
    struct Case {
        std::vector<std::string> arguments;
        std::string file;
        PixFmt format;
        double expected[3];
        // PNG: rounding of one conversion. JPEG: its quantiser on a flat
        // picture moves a sample by at most a level, plus rounding.
        double tolerance;
    };
    const Case cases[] = {
        {{"--snapshot", "snap.png"}, "snap.png", PixFmt::Rgb24, {rgb.r, rgb.g, rgb.b}, 1.0},
        {{"--output", "out.png"}, "out.png", PixFmt::Rgb24, {rgb.r, rgb.g, rgb.b}, 1.0},
        {{"--snapshot", "snap.jpg"}, "snap.jpg", PixFmt::Yuvj420p, {fullY, fullCb, fullCr}, 2.0},
        {{"--output", "out.jpg"}, "out.jpg", PixFmt::Yuvj420p, {fullY, fullCb, fullCr}, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TempFolder folder;
        std::vector<std::string> arguments{"--input",
                                           flat,
                                           "--format",
                                           "yuv420p",
                                           "-q",
                                           c.arguments[0],
                                           folder.File(c.arguments[1])};
        Demo(arguments, 0);
        const auto frames = Decode(folder.File(c.file));
        ASSERT_EQ(frames.size(), 1U);
        const DataVideoFF& picture = *frames[0];
        ASSERT_EQ(picture.GetPixFmt(), c.format);
        const bool packed = c.format == PixFmt::Rgb24;
        for (int component = 0; component < 3; ++component) {
            const int plane = packed ? 0 : component;
            const std::uint32_t rows =
                !packed && plane != 0 ? kClipSize.height / 2 : kClipSize.height;
            const std::uint32_t columns =
                !packed && plane != 0 ? kClipSize.width / 2 : kClipSize.width;
            double worst = 0;
            for (std::uint32_t y = 0; y < rows; ++y) {
                const std::uint8_t* row =
                    picture.PlaneData()[plane] + y * picture.LineSizes()[plane];
                for (std::uint32_t x = 0; x < columns; ++x) {
                    const std::uint8_t sample = packed ? row[3 * x + component] : row[x];
                    worst = std::max(worst, std::abs(sample - c.expected[component]));
                }
            }
            EXPECT_LE(worst, c.tolerance) << "component " << component;
        }
    }
}

std::vector<std::int64_t> Sorted(std::vector<std::int64_t> times) {
    std::sort(times.begin(), times.end());
    return times;
}

// The same PCM audio from the same start to the same end: packet for packet
// where the container keeps the packets, else within one of the input's
// 40 ms packets (MOV and AVI cut PCM into chunks of their own).
void ExpectTheSameSound(const PacketTimes& written, const PacketTimes& input) {
    if (written.container == "matroska,webm" || written.container == "nut") {
        EXPECT_EQ(written.audio, input.audio);
        return;
    }
    ASSERT_FALSE(written.audio.empty());
    EXPECT_EQ(written.audio.front(), input.audio.front());
    EXPECT_NEAR(static_cast<double>(written.audio.back()), static_cast<double>(input.audio.back()),
                40'000.0);
}

// A repeated time stamp goes on the next tick of the file's clock and moves
// nothing after it: neither the later frames nor the audio.
TEST_F(DemoOutput, ARepeatedTimeStampMovesNothingAfterIt) {
    std::vector<std::int64_t> times;
    for (std::int64_t i = 0; i < 12; ++i)
        times.push_back((i < 3 ? i : i - 1) * 40'000);  // frame 3 repeats frame 2's time
    const std::string clip = m_scratch.File("repeated.mkv");
    const PacketTimes input = TimedInput(clip, times, 11);
    ASSERT_EQ(input.video, times);
    struct Case {
        const char* name;
        std::int64_t tick;  // microseconds, rounded: the file's clock
    };
    const Case cases[] = {{"out.mkv", 1000}, {"out.mov", 11}, {"out.nut", 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = m_scratch.File(c.name);
        Demo({"--input", clip, "--format", "yuv420p", "--output", output, "-q"}, 0);
        const PacketTimes written = ReadPacketTimes(output);
        std::vector<std::int64_t> expected = times;
        expected[3] = times[2] + c.tick;
        EXPECT_EQ(Sorted(written.video), expected);
        ExpectTheSameSound(written, input);
    }
}

// A gap in a variable rate: containers that keep per-frame times keep the
// input's, with all the audio; one of a single rate holds every slot (the
// frame before repeated over the gap, said in a note), the audio untouched.
TEST_F(DemoOutput, AGapIsKeptOrFilledAtTheOneRate) {
    // Ten frames at 25 frames/s, a 2 s gap, twenty more: 3.16 s to the last.
    std::vector<std::int64_t> times;
    for (std::int64_t i = 0; i < 30; ++i)
        times.push_back(i < 10 ? i * 40'000 : 2'400'000 + (i - 10) * 40'000);
    constexpr std::uint64_t kAudioPackets = 80;  // 3.2 s, all before the last frame's end
    const std::string clip = m_scratch.File("gap.mkv");
    const PacketTimes input = TimedInput(clip, times, kAudioPackets);
    ASSERT_EQ(input.video, times);

    for (const char* name : {"out.mp4", "out.mov", "out.mkv"}) {
        SCOPED_TRACE(name);
        const std::string output = m_scratch.File(name);
        const ProcessResult run =
            Demo({"--input", clip, "--format", "yuv420p", "--output", output}, 0);
        const PacketTimes written = ReadPacketTimes(output);
        EXPECT_EQ(Sorted(written.video), times);
        if (written.audioCodec.empty()) {
            EXPECT_THAT(run.out, HasSubstr("(pcm_s16le) left out: mp4 files cannot hold it"));
        } else {
            ExpectTheSameSound(written, input);
        }
        EXPECT_THAT(run.out, Not(HasSubstr("repeated")));
    }
    // AVI: 80 slots of 40 ms, frame 9 held over the gap.
    const std::string avi = m_scratch.File("out.avi");
    const ProcessResult run = Demo({"--input", clip, "--format", "yuv420p", "--output", avi}, 0);
    EXPECT_THAT(run.out, HasSubstr("50 frames repeated and 0 dropped"));
    const nlohmann::json report = nlohmann::json::parse(
        Demo({"--input", clip, "--format", "yuv420p", "--output", avi, "-y", "--json"}, 0).out);
    EXPECT_EQ(report["output"]["frames_repeated_for_rate"], 50);
    EXPECT_EQ(report["output"]["frames_dropped_for_rate"], 0);
    EXPECT_EQ(report["output"]["frames"], 80);
    const PacketTimes written = ReadPacketTimes(avi);
    ASSERT_EQ(written.video.size(), 80U);
    for (std::size_t i = 0; i < written.video.size(); ++i)
        EXPECT_EQ(written.video[i], static_cast<std::int64_t>(i) * 40'000) << "slot " << i;
    ExpectTheSameSound(written, input);
    const auto frames = Decode(avi);
    ASSERT_EQ(frames.size(), 80U);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t shown = i < 10 ? i : i < 60 ? 9 : i - 50;
        EXPECT_EQ(Compare(*frames[i], *PatternFrame(shown)).largest, 0) << "slot " << i;
    }
}

// Frames closer than the one rate: a frame whose slot is taken is dropped,
// so the file keeps one period between frames and the clip's length.
TEST_F(DemoOutput, FramesDenserThanTheOneRateAreDropped) {
    const std::string avi = m_scratch.File("dense.avi");
    VideoFileWriter writer(avi, 25.0);
    for (std::uint64_t i = 0; i < 20; ++i) {
        const auto frame = PatternFrame(i);
        frame->SetTimeStamp(static_cast<std::int64_t>(i) * 20'000);  // 50 frames/s
        frame->SetDuration(20'000);
        writer.Write(frame);
    }
    writer.Finish();
    ASSERT_EQ(writer.Notes().size(), 1U);
    EXPECT_THAT(writer.Notes()[0], HasSubstr("dropped"));
    const PacketTimes written = ReadPacketTimes(avi);
    // 0.4 s at 25 frames/s, give or take the slot the last half-period rounds to.
    ASSERT_GE(written.video.size(), 10U);
    ASSERT_LE(written.video.size(), 11U);
    for (std::size_t i = 0; i < written.video.size(); ++i)
        EXPECT_EQ(written.video[i], static_cast<std::int64_t>(i) * 40'000);
}

// Audio that the container refuses only when it writes its header (FLAC in
// MP4 is experimental there) is left out with a note, and the run succeeds.
TEST_F(DemoOutput, AudioTheContainerRefusesIsLeftOutWithANote) {
    const std::string clip = m_scratch.File("flac.mkv");
    TimedClip timed;
    for (std::int64_t i = 0; i < 6; ++i)
        timed.timeStamps.push_back(i * 40'000);
    timed.audioPackets = 6;
    timed.flac = true;
    WriteTimedClip(clip, timed);
    ASSERT_EQ(ReadPacketTimes(clip).audioCodec, "flac") << "the clip itself";
    const std::string mp4 = m_scratch.File("out.mp4");
    const ProcessResult run = Demo({"--input", clip, "--format", "yuv420p", "--output", mp4}, 0);
    EXPECT_THAT(run.out, HasSubstr("audio stream 1 (flac) left out: mp4 files refuse it"));
    const PacketTimes written = ReadPacketTimes(mp4);
    EXPECT_EQ(written.video.size(), 6U);
    EXPECT_TRUE(written.audio.empty());
    // Matroska holds it.
    const std::string mkv = m_scratch.File("out.mkv");
    Demo({"--input", clip, "--format", "yuv420p", "--output", mkv, "-q"}, 0);
    EXPECT_EQ(ReadPacketTimes(mkv).audioCodec, "flac");
    EXPECT_FALSE(ReadPacketTimes(mkv).audio.empty());
}

// The sample aspect ratio, the field order and the chroma location of the
// input, in each output that holds them.
TEST_F(DemoOutput, PictureShapeFieldsAndChromaPlaceAreKept) {
    constexpr int kTopFirst = 2;  // AV_FIELD_TT
    constexpr int kLeft = 1;      // AVCHROMA_LOC_LEFT
    const std::string clip = m_scratch.File("shaped.mkv");
    TimedClip timed;
    timed.timeStamps = {0, 40'000, 80'000};
    timed.aspectNum = 16;
    timed.aspectDen = 15;
    timed.fieldOrder = kTopFirst;
    timed.chromaLocation = kLeft;
    WriteTimedClip(clip, timed);
    const PacketTimes input = ReadPacketTimes(clip);
    ASSERT_EQ(input.aspect, "16:15") << "the clip itself";
    ASSERT_EQ(input.fieldOrder, kTopFirst);
    ASSERT_EQ(input.chromaLocation, kLeft);
    struct Case {
        const char* name;
        bool fields;
        bool chroma;
    };
    const Case cases[] = {
        {"out.mkv", true, true},   {"out.y4m", true, false},  {"out.mp4", false, true},
        {"out.nut", false, false}, {"out.avi", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = m_scratch.File(c.name);
        Demo({"--input", clip, "--format", "yuv420p", "--output", output, "-q"}, 0);
        const PacketTimes written = ReadPacketTimes(output);
        EXPECT_EQ(written.aspect, "16:15");
        if (c.fields) {
            EXPECT_EQ(written.fieldOrder, kTopFirst);
        }
        if (c.chroma) {
            EXPECT_EQ(written.chromaLocation, kLeft);
        }
    }
}

bool HasHiddenName(const std::string& folder) {
    const std::vector<std::string> names = Names(folder);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.rfind(".ferrolink-", 0) == 0; });
}

// Whether the process is writing its output into the folder: an unnamed
// file it holds open there, or a hidden name, with something in it.
bool WritesInto(pid_t pid, const std::string& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code gone;
        if (name.rfind(".ferrolink-", 0) == 0 &&
            (entry.is_directory(gone) ? !std::filesystem::is_empty(entry.path(), gone)
                                      : std::filesystem::file_size(entry.path(), gone) > 0))
            return true;
    }
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        struct stat status {};
        if (target.rfind(folder + "/#", 0) == 0 && stat(entry.path().c_str(), &status) == 0 &&
            status.st_size > 0)
            return true;
    }
    return false;
}

// Signals while an output is being written: one that stops the run (SIGHUP
// too) puts the file finished in place; a second one ends the process at
// once without leaving a temporary name; SIGKILL leaves no name for a file,
// and the hidden folder of a sequence is removed by the next run there.
TEST_F(DemoOutput, SignalsLeaveNoTemporaryFile) {
    // System-memory frames: the signal comes once the output has its first
    // bytes, and the run is about files.
    const std::vector<std::string> run{"--frames", "100000",   "--source", "ff", "--size",
                                       "64x48",    "--format", "yuv420p",  "-q", "--output"};
    struct Case {
        const char* name;
        const char* output;
        std::vector<int> signals;
        int status;     // -1: killed
        bool finished;  // the run puts what it wrote in place
    };
    const Case cases[] = {
        {"SIGHUP", "out.mkv", {SIGHUP}, 130, true},
        {"SIGINT then SIGTERM, a file", "out.mkv", {SIGINT, SIGTERM}, 130, false},
        {"SIGINT then SIGTERM, a sequence", "f%04d.png", {SIGINT, SIGTERM}, 130, false},
        {"SIGKILL, a file", "out.mkv", {SIGKILL}, -1, false},
        {"SIGKILL, a sequence", "f%04d.png", {SIGKILL}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder scratch;
        const std::string folder = std::filesystem::canonical(scratch.File("")).string();
        const bool sequence = std::string(c.output).find('%') != std::string::npos;
        std::vector<std::string> arguments = run;
        arguments.push_back(folder + "/" + c.output);
        const ProcessResult result = RunDemoSignalled(
            arguments, [&](pid_t pid) { return WritesInto(pid, folder); }, c.signals);
        EXPECT_EQ(result.exitCode, c.status) << "signal " << result.signal << ": " << result.err;
        if (c.finished) {
            ASSERT_TRUE(std::filesystem::exists(folder + "/out.mkv"));
            EXPECT_FALSE(Decode(folder + "/out.mkv").empty());
        }
        if (c.status == -1 && sequence) {
            EXPECT_TRUE(HasHiddenName(folder)) << "what SIGKILL leaves";
        }
        if (c.status == -1 && HasHiddenName(folder)) {
            // Collected by the next output there.
            Demo({"--frames", "2", "--size", "16x16", "-q", "--output", folder + "/next.mkv"}, 0);
            std::filesystem::remove(folder + "/next.mkv");
        }
        EXPECT_FALSE(HasHiddenName(folder));
        if (c.status == -1 && !sequence) {
            EXPECT_EQ(Names(folder), std::vector<std::string>{}) << "nothing is left";
        }
        EXPECT_THAT(Names(folder), ::testing::Each(::testing::Not(::testing::StartsWith("."))));
    }
}

// Special files: -y over a FIFO writes into it, and it stays a FIFO; over a
// file with its own mode (and hard links) the new file keeps the mode (and
// the file stays one under both names); names up to the longest the file
// system takes are written.
TEST_F(DemoOutput, ReplacedFilesKeepTheirKindModeAndLinks) {
    const TempFolder folder;
    // A FIFO, read by a thread of the test as the host writes it.
    const std::string fifo = folder.File("pipe.nut");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Demo({"--input", m_input, "--output", fifo, "-q"}, 2);  // refused without -y
    std::string piped;
    std::thread reader([&] { piped = Bytes(fifo); });
    const ProcessResult run = RunDemo({"--input", m_input, "--output", fifo, "-y", "-q"});
    // Ends the reader even if the host never opened the FIFO.
    if (const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0)
        close(writer);
    reader.join();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    struct stat status {};
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    const std::string copy = folder.File("piped.nut");
    std::ofstream(copy, std::ios::binary) << piped;
    EXPECT_EQ(ReadPacketTimes(copy).video.size(), kFrames);
    // A device node (the null device's numbers), where the process may make one.
    const std::string device = folder.File("null.nut");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        Demo({"--input", m_input, "--output", device, "-y", "-q"}, 0);
        ASSERT_EQ(lstat(device.c_str(), &status), 0);
        EXPECT_TRUE(S_ISCHR(status.st_mode)) << "replaced by a regular file";
        std::filesystem::remove(device);
    }

    // A 0600 file with a second name.
    const std::string kept = folder.File("kept.mkv");
    const std::string other = folder.File("other.mkv");
    std::ofstream(kept, std::ios::binary) << "an old file\n";
    ASSERT_EQ(chmod(kept.c_str(), 0600), 0);
    std::filesystem::create_hard_link(kept, other);
    Demo({"--input", m_input, "--format", "yuv420p", "--output", kept, "-y", "-q"}, 0);
    struct stat first {
    }, second{};
    ASSERT_EQ(stat(kept.c_str(), &first), 0);
    ASSERT_EQ(stat(other.c_str(), &second), 0);
    EXPECT_EQ(first.st_mode & 07777, 0600U);
    EXPECT_EQ(first.st_ino, second.st_ino) << "split from its other name";
    EXPECT_EQ(first.st_nlink, 2U);
    EXPECT_EQ(Decode(other).size(), kFrames);
    // A 0600 file alone: renamed over, with the mode (and, run as root, the
    // owner, which only root may give).
    const std::string alone = folder.File("alone.mkv");
    std::ofstream(alone, std::ios::binary) << "an old file\n";
    ASSERT_EQ(chmod(alone.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    constexpr uid_t kOwner = 4321;
    constexpr gid_t kGroup = 4322;
    if (root) {
        ASSERT_EQ(chown(alone.c_str(), kOwner, kGroup), 0);
    }
    Demo({"--input", m_input, "--format", "yuv420p", "--output", alone, "-y", "-q"}, 0);
    ASSERT_EQ(stat(alone.c_str(), &first), 0);
    EXPECT_EQ(first.st_mode & 07777, 0600U);
    if (root) {
        EXPECT_EQ(first.st_uid, kOwner);
        EXPECT_EQ(first.st_gid, kGroup);
    }
    EXPECT_EQ(Decode(alone).size(), kFrames);

    for (std::size_t length : {243, 250, 255}) {
        SCOPED_TRACE(length);
        const TempFolder names;
        const std::string name = std::string(length - 4, 'n') + ".mkv";
        Demo({"--input", m_input, "--format", "yuv420p", "--output", names.File(name), "-q"}, 0);
        EXPECT_EQ(Names(names.File("")), std::vector<std::string>{name});
        EXPECT_EQ(Decode(names.File(name)).size(), kFrames);
    }
}

}  // namespace
}  // namespace Ferrolink::Samples::Testing
