// The sample host run as a person runs it: its options, its JSON object,
// --seek-every and --output round trips, and bad files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Clips.h"
#include "DemoOptions.h"
#include "FileSource.h"
#include "FrameAccess.h"
#include "Progress.h"

namespace Ferrolink::Samples::Testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using Zolvane::Proc::PixFmt;

// Starts the sample host with chosen arguments and checks its exit status, standard output,
// standard error and the files it writes. Most fixture tests feed it one lossless clip of kFrames
// numbered pattern frames, written once for the suite. Files the host writes are decoded again
// with FileSource and matched to the pattern, so a lost, repeated or reordered frame shows up as a
// wrong number. Machine-readable results come from the object printed under --json, and messages
// for people from standard error. The last tests call the option parser and the progress line
// directly, without a run.
constexpr std::uint64_t kFrames = 24;

// Decodes a whole file into system-memory frames.
std::vector<boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF>> ReadAll(
    const std::string& path) {
    FileSourceOptions options;
    options.path = path;
    const boost::intrusive_ptr<FileSource> source(new FileSource(options));
    std::vector<boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF>> frames;
    // A null frame ends the loop. A file that fails to decode throws out of here instead, so a
    // short list is never mistaken for a clean end.
    while (const auto frame = source->GetFrame())
        frames.push_back(ToSystemMemory(frame));
    return frames;
}

// The pattern frame that this frame holds exactly, or -1.
int PatternNumber(const Zolvane::Proc::DataVideoFF& frame) {
    // The reference is made in the frame's own pixel format, so no conversion rounding enters the
    // comparison. The match must be exact, which works only while the clip and the output are
    // lossless and no step converts the pixels. The -1 can never equal an expected index, so a
    // frame that matches nothing fails the caller's check.
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        if (Compare(frame, *PatternFrame(i, frame.GetPixFmt())).largest == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Shares one read-only input clip among its tests and gives each test a scratch folder of its own.
// GoogleTest builds a new fixture object per test, so m_scratch starts empty each time, while the
// static folder lasts for the suite.
class DemoFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Held by a raw pointer so that the folder is made and deleted at fixed points of the
        // suite, not during static initialization or destruction.
        s_folder = new TempFolder;
        WriteClip(s_folder->File("clip.mkv"), kFrames);
    }
    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, as s_folder is null outside them.
    static std::string Clip() { return s_folder->File("clip.mkv"); }

    TempFolder m_scratch;
    static TempFolder* s_folder;
};
TempFolder* DemoFixture::s_folder = nullptr;

TEST_F(DemoFixture, OutputHoldsEveryDeliveredFrame) {
    const std::string output = m_scratch.File("out.mkv");
    // The last argument of Demo is the exit status the run must end with. A mixed source gives
    // both system-memory and GPU frames while only ff is allowed out, so the output is fed by more
    // than one route and must still be in order.
    const ProcessResult run = Demo({"--input", Clip(), "--source", "mixed", "--allow", "ff",
                                    "--format", "yuv420p", "--output", output, "--json"},
                                   0);
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["frames"]["delivered"], kFrames);
    EXPECT_EQ(report["frames"]["failed"], 0);
    EXPECT_EQ(report["output"]["codec"], "ffv1");
    const auto frames = ReadAll(output);
    // The count is asserted first: the loop below runs over what was read, so a short file would
    // otherwise pass with fewer checks.
    ASSERT_EQ(frames.size(), kFrames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(PatternNumber(*frames[i]), static_cast<int>(i));
        EXPECT_EQ(frames[i]->GetTimeStamp(), static_cast<std::int64_t>(i) * kClipPeriod);
    }
}

// A seek comes after exactly N frames delivered from the start; the frames
// queued before it are dropped, so the file shows 0 to N-1 over and over.
TEST_F(DemoFixture, SeekEveryRoundTripsThroughTheOutput) {
    // 35 frames are five rounds of 7. Seeks fall after frames 7, 14, 21 and 28, and the run ends
    // at 35 before a fifth is due, hence the 4 expected below.
    constexpr int kEvery = 7;
    for (const char* source : {"ff", "ogl"}) {
        SCOPED_TRACE(source);
        const std::string output = m_scratch.File(std::string("seeks-") + source + ".mkv");
        const ProcessResult run =
            Demo({"--input", Clip(), "--source", source, "--format", "yuv420p", "--frames", "35",
                  "--seek-every", std::to_string(kEvery), "--output", output, "--json"},
                 0);
        const nlohmann::json report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["frames"]["delivered"], 35);
        EXPECT_EQ(report["frames"]["failed"], 0);
        EXPECT_EQ(report["seeks"], 4);
        ASSERT_EQ(report["dropped_by_each_seek"].size(), 4U);
        // How many frames are queued when a seek comes depends on thread timing, so no fixed
        // number is expected. Only the sum of the per-seek counts has to agree with the total.
        std::uint64_t dropped = 0;
        for (const auto& count : report["dropped_by_each_seek"])
            dropped += count.get<std::uint64_t>();
        EXPECT_EQ(report["frames"]["dropped_by_seek"], dropped);
        const auto frames = ReadAll(output);
        ASSERT_EQ(frames.size(), 35U);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Output frame 16, for example, must show pattern 16 % 7 = 2, while its time stamp
            // below is that of position 16. Content starts over at each seek, but time does not.
            EXPECT_EQ(PatternNumber(*frames[i]), static_cast<int>(i) % kEvery) << "frame " << i;
            // The file runs on across each seek without a gap or an overlap.
            EXPECT_EQ(frames[i]->GetTimeStamp(), static_cast<std::int64_t>(i) * kClipPeriod)
                << "frame " << i;
        }
    }
}

TEST_F(DemoFixture, JsonHoldsOptionsInputResultsRoutesAndStatistics) {
    const ProcessResult run =
        Demo({"--input", Clip(), "--source", "ogl", "--format", "bgr24,yuv420p", "--json"}, 0);
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["version"], DemoVersion());
    EXPECT_EQ(report["options"]["format"], nlohmann::json::array({"bgr24", "yuv420p"}));
    EXPECT_EQ(report["options"]["source"], "ogl");
    EXPECT_EQ(report["input"]["file"], Clip());
    EXPECT_EQ(report["input"]["codec"], "ffv1");
    EXPECT_EQ(report["input"]["width"], kClipSize.width);
    EXPECT_EQ(report["input"]["format"], "yuv420p");
    EXPECT_EQ(report["input"]["frame_rate"], 25.0);
    EXPECT_EQ(report["frames"]["delivered"], kFrames);
    EXPECT_GT(report["frames_per_second"].get<double>(), 0.0);
    // Both formats are allowed, but every frame takes the same way out, to the first one listed.
    // One route therefore holds all 24 frames.
    ASSERT_EQ(report["routes"].size(), 1U);
    EXPECT_EQ(report["routes"][0]["from_kind"], "ogl");
    EXPECT_EQ(report["routes"][0]["to_kind"], "ff");
    EXPECT_EQ(report["routes"][0]["to_format"], "bgr24");
    EXPECT_EQ(report["routes"][0]["frames"], kFrames);
    EXPECT_THAT(report["routes"][0]["how"].get<std::string>(),
                HasSubstr("read back as bgr24 by a GPU service task on its context thread"));
    EXPECT_TRUE(report["statistics"].is_object());
    // Not a terminal: one summary line instead of a bar.
    EXPECT_THAT(run.err, HasSubstr("24 frames delivered, 0 failed, 0 dropped by a seek"));
}

// The route lines say what each step did and on which thread it ran, as the
// bridge's effects were seen to run.
TEST_F(DemoFixture, RoutesSayWhereEachStepRan) {
    // One way through the bridge: what the source gives, what may come out, and the wording
    // expected for the step between them.
    struct Case {
        const char* source;
        const char* allow;
        const char* format;
        const char* fromKind;
        const char* how;
    };
    // The clip is yuv420p, which is why bgr24 makes the converter work while yuv420p leaves the
    // frame as it was, though both pass through the same converter.
    const Case cases[] = {
        {"ff", "ff", "bgr24", "ff",
         "converted by the pixel-format converter on the bridge's producer thread"},
        {"ff", "ff", "yuv420p", "ff",
         "left as it was by the pixel-format converter on the bridge's producer thread"},
        {"ff", "ogl", "rgba", "ff", "uploaded by the uploader on the bridge's producer thread"},
        {"ogl", "ogl", "rgba", "ogl", "passed through unchanged"},
        {"ogl", "ff", "yuv420p", "ogl",
         "read back as yuv420p by a GPU service task on its context thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Four frames are enough here, since the route depends on the kind and format of the
        // frames and not on their number.
        const ProcessResult run = Demo({"--input", Clip(), "--source", c.source, "--allow", c.allow,
                                        "--format", c.format, "--frames", "4", "--json"},
                                       0);
        const nlohmann::json report = nlohmann::json::parse(run.out);
        // This must stop the test: report is const, and operator[] on a const JSON array does no
        // bounds check, so reading element 0 of an empty list would be undefined behaviour.
        ASSERT_EQ(report["routes"].size(), 1U);
        EXPECT_EQ(report["routes"][0]["from_kind"], c.fromKind);
        EXPECT_THAT(report["routes"][0]["how"].get<std::string>(), HasSubstr(c.how));
    }
}

// Ctrl-C: the summary so far and status 130, with the output file finished.
TEST_F(DemoFixture, InterruptStopsWithTheSummarySoFar) {
    const std::string output = m_scratch.File("stopped.mkv");
    const ProcessResult run =
        RunDemo({"--input", Clip(), "--source", "ogl", "--output", output, "--json"}, true);
    // Signal 0 means that the process ended by itself and was not killed. 130 is the shell's
    // convention for an interrupt, 128 plus SIGINT's number 2.
    EXPECT_EQ(run.signal, 0);
    ASSERT_EQ(run.exitCode, 130) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_TRUE(report["interrupted"]);
    // The interrupt arrives at no fixed frame, so any count from 0 to kFrames is right. What must
    // hold is that the finished file has exactly as many frames as the report claims.
    const std::uint64_t delivered = report["frames"]["delivered"];
    EXPECT_LE(delivered, kFrames);
    if (delivered != 0) {
        EXPECT_EQ(ReadAll(output).size(), delivered);
    }
}

TEST_F(DemoFixture, BadFilesGiveTheFileAndTheReason) {
    const std::string clip = Clip();
    std::ifstream in(clip, std::ios::binary);
    // The braces matter: with parentheses this line would declare a function instead of reading
    // the file.
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Keeps the damage below meaningful: 200 bytes are then a small piece of the file, and the
    // flipping starts beyond byte 1300.
    ASSERT_GT(bytes.size(), 4000U);
    auto make = [&](const std::string& name, const std::string& content) {
        const std::string path = m_scratch.File(name);
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the host opens the path.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    // Inverts every 97th byte from one third of the file onward. The start stays whole so that the
    // file still opens, and the damage meets the frames instead.
    std::string corrupted = bytes;
    for (std::size_t offset = bytes.size() / 3; offset < bytes.size(); offset += 97)
        corrupted[offset] = static_cast<char>(~corrupted[offset]);
    struct Case {
        std::string name;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", m_scratch.File("missing.mkv"), "No such file or directory"},
        {"not video", make("notes.mkv", "these are notes, not a video\n"), "Invalid data"},
        {"cut in the header", make("header.mkv", bytes.substr(0, 200)), ""},
        {"cut in half", make("half.mkv", bytes.substr(0, bytes.size() / 2)), "cut short"},
        {"bytes flipped", make("flipped.mkv", corrupted), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult run = Demo({"--input", c.path, "--format", "yuv420p"}, 1);
        EXPECT_THAT(run.err, HasSubstr(c.path));
        EXPECT_THAT(run.err, HasSubstr(c.reason));
    }
    // A frame that cannot be decoded does not end the run: frames after it
    // are delivered (those whose container bytes are damaged too may be lost),
    // and written, as --help says, though the run exits 1.
    const std::string output = m_scratch.File("delivered.mkv");
    // Index 4 is the flipped file, so this line depends on the order of the table above.
    const ProcessResult run = Demo({"--input", cases[4].path, "--json", "--output", output}, 1);
    const nlohmann::json report = nlohmann::json::parse(run.out);
    const std::size_t at = run.err.find("ferrolink-demo: frame ");
    ASSERT_NE(at, std::string::npos) << run.err;
    // 22 is the length of the prefix searched for above, so the parse starts at the frame number
    // and stops at the first character that is no digit. The number is taken to count from 1: a
    // failure at frame 9 means 8 frames came before it.
    const std::uint64_t deliveredBefore = std::stoull(run.err.substr(at + 22)) - 1;
    EXPECT_GE(report["frames"]["failed"], 1);
    // Strictly more than the frames before the first failure, which proves that at least one frame
    // after it came out.
    EXPECT_GT(report["frames"]["delivered"].get<std::uint64_t>(), deliveredBefore) << run.err;
    EXPECT_EQ(ReadAll(output).size(), report["frames"]["delivered"].get<std::uint64_t>());
    EXPECT_THAT(Demo({"--help"}, 0).out,
                HasSubstr("a run in which single frames fail still writes\nthe frames delivered"));
}

// A picture: one byte flipped inside its compressed data leaves nothing to
// decode, and a run that delivers no frame from an input that has one
// fails; a wrong chunk checksum in a picture that decodes does not stop it
// from being shown.
TEST_F(DemoFixture, AnInputWhoseOnlyPictureCannotBeDecodedFails) {
    const std::string png = m_scratch.File("one.png");
    WriteClip(png, 1);
    std::ifstream in(png, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A chunk: length (4 bytes, big-endian), type, data, CRC.
    auto chunk = [&bytes](const char* type) {
        const std::size_t at = bytes.find(type);
        EXPECT_NE(at, std::string::npos) << type;
        // Builds the length from the most significant byte down: 00 00 01 2C gives 1 * 256 + 44 =
        // 300. The cast to unsigned char is needed because a plain char may be negative, and its
        // sign bits would then spoil the higher bytes.
        std::size_t length = 0;
        for (std::size_t i = at - 4; i < at; ++i)
            length = length << 8 | static_cast<unsigned char>(bytes[i]);
        return std::pair{at + 4, length};  // the data's offset and length
    };
    const auto [idat, idatLength] = chunk("IDAT");
    const auto [ihdr, ihdrLength] = chunk("IHDR");
    // Makes the middle byte fall inside the compressed data. With 9 bytes it is at offset 4, after
    // the 2-byte zlib header and before the 4-byte checksum at the end.
    ASSERT_GT(idatLength, 8U);
    std::string flipped = bytes;
    flipped[idat + idatLength / 2] = static_cast<char>(~flipped[idat + idatLength / 2]);
    std::string badChecksum = bytes;
    // The CRC follows the data directly, so data offset plus length is its first byte. XOR with a
    // nonzero value is sure to change it, while the header fields themselves stay intact.
    badChecksum[ihdr + ihdrLength] = static_cast<char>(badChecksum[ihdr + ihdrLength] ^ 0x55);
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::uint64_t delivered;
    };
    const Case cases[] = {
        {"as written", bytes, 0, 1},
        {"a byte flipped in IDAT", flipped, 1, 0},
        {"a wrong IHDR checksum", badChecksum, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_scratch.File("damaged.png");
        // Each case writes to the same name, so the old content has to go first, or a shorter
        // picture would keep the tail of the one before.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const ProcessResult run =
            Demo({"--input", path, "--format", "yuv420p", "--json"}, c.status);
        const nlohmann::json report = nlohmann::json::parse(run.out);
        EXPECT_EQ(report["frames"]["delivered"], c.delivered);
        if (c.status != 0) {
            EXPECT_THAT(run.err,
                        HasSubstr(path + ": none of its 1 video packets could be decoded"));
        }
    }
}

TEST_F(DemoFixture, OutputPathsAreCheckedBeforeTheRun) {
    // This folder is never created, which makes every path in it impossible to write.
    const std::string folder = m_scratch.File("no-such-folder");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Two ways to fail for each option: a folder that does not exist, and a name whose extension
    // does not fit. An .mkv name is a valid output but no picture, so --snapshot refuses it.
    const Case cases[] = {
        {{"--output", folder + "/out.mkv"}, "--output " + folder + "/out.mkv: No such file"},
        {{"--output", m_scratch.File("out.unknownext")},
         "no video container or image format is known"},
        {{"--snapshot", folder + "/last.png"}, "--snapshot " + folder + "/last.png: No such file"},
        {{"--snapshot", m_scratch.File("last.mkv")}, "not an image name"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--frames", "2", "--size", "64x48", "--json"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult run = Demo(arguments, 2);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        const nlohmann::json error = nlohmann::json::parse(run.out);
        // Comparing the whole of standard error, not a part of it, also proves that no progress or
        // summary was printed, and that the JSON error has the same words.
        EXPECT_EQ(run.err, "ferrolink-demo: " + error["error"].get<std::string>() + "\n")
            << "one line, and no run";
        EXPECT_EQ(error["exit_status"], 2);
    }
}

// A file cut short: one line per failure, in the host's words, with the
// libraries' own records only under -v and nothing but errors under -q.
TEST_F(DemoFixture, FailuresAreOneLineEach) {
    std::ifstream in(Clip(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string cut = m_scratch.File("cut.mkv");
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);

    const ProcessResult plain = Demo({"--input", cut}, 1);
    EXPECT_THAT(plain.err, HasSubstr("cut short"));
    std::istringstream lines(plain.err);
    // rfind with position 0 can match only at the start, so this tests that each line begins with
    // the host's name. A library message that slipped through would fail it.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("ferrolink-demo: ", 0), 0U) << line;
    for (const char* noise :
         {"Throw location", "wrapexcept", "Dynamic exception type", "call stack"})
        EXPECT_THAT(plain.err, Not(HasSubstr(noise)));
    // The summary is still printed for a run that fails part of the way through.
    EXPECT_THAT(plain.out, HasSubstr("Frames: "));

    // With -v the bridge's own error record, in glog's form (E, the date).
    const ProcessResult verbose = Demo({"--input", cut, "-v"}, 1);
    // The newline alternative lets the record stand on a later line, since the host may print
    // something before it.
    EXPECT_THAT(verbose.err, ContainsRegex("(^|\n)E[0-9]{8} "));
    EXPECT_THAT(verbose.err, HasSubstr("cut short"));

    const ProcessResult quiet = Demo({"--input", cut, "--quiet"}, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_THAT(quiet.err, HasSubstr("cut short"));
    EXPECT_THAT(quiet.err, Not(HasSubstr("frames delivered"))) << "the summary line";

    // A run that cannot start is one line too.
    const ProcessResult missing = Demo({"--input", m_scratch.File("missing.mkv")}, 1);
    EXPECT_EQ(missing.err,
              "ferrolink-demo: " + m_scratch.File("missing.mkv") + ": No such file or directory\n");
}

// Each value refused before the run exits 2 and names its option; a value
// that the bridge's settings refuse on purpose (--format none) exits 1.
TEST(DemoCommandLine, BadOptionValuesExitTwoNamingTheOption) {
    struct Case {
        std::vector<std::string> arguments;
        std::string named;
    };
    // The pair last.png and ./last.png is one file under two spellings, so comparing the option
    // texts alone would miss the clash.
    const Case cases[] = {
        {{"--range", "3:3"}, "--range 3:3"},
        {{"--range", "2:1"}, "--range 2:1"},
        {{"--range", "3"}, "--range"},
        {{"--input", "clip.mkv", "--size", "64x48"}, "--size"},
        {{"--input", "clip.mkv", "--source-format", "gray"}, "--source-format"},
        {{"--streams", "0"}, "--streams"},
        {{"--streams", "65"}, "--streams"},
        {{"--streams", "2", "--output", "x.mkv"}, "--output"},
        {{"--streams", "2", "--snapshot", "x.png"}, "--snapshot"},
        {{"-y", "-n"}, "--overwrite and --no-overwrite"},
        {{"-v", "-q"}, "--verbose and --quiet"},
        {{"--no-audio"}, "--no-audio"},
        {{"--snapshot", "last.mkv"}, "--snapshot last.mkv"},
        {{"--output", "last.png", "--snapshot", "./last.png"}, "is also the other output"},
        {{"--output", "out.unknownext"}, "--output out.unknownext"},
        {{"--frames", "0"}, "--frames"},
        {{"--seek-every", "-1"}, "--seek-every"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        std::vector<std::string> arguments{"--frames", "2", "--size", "16x16"};
        // These cases must not inherit the defaults: --size is itself refused beside --input and
        // would hide the error under test, and --frames would be given twice. Only the first
        // argument is looked at, so a new case has to put --input or --frames first.
        if (c.arguments.front() == "--input" || c.arguments.front() == "--frames")
            arguments.clear();
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult run = Demo(arguments, 2);
        EXPECT_THAT(run.err, HasSubstr(c.named));
        // Exactly one newline means one message and no usage text after it. Standard output stays
        // empty because --json was not given.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    const ProcessResult none = Demo({"--frames", "2", "--size", "16x16", "--format", "none"}, 1);
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
}

// --json on a failure: one object with the error and the exit status,
// whether the command line, the input or the bridge failed.
TEST(DemoCommandLine, JsonOnAFailureIsAnErrorObject) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{"--range", "3:3"}, 2, "--range 3:3"},
        {{"--bogus"}, 2, "bogus"},
        {{"--input", "/no/such/clip.mkv"}, 1, "/no/such/clip.mkv: No such file or directory"},
        {{"--frames", "2", "--size", "16x16", "--format", "none"}, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> arguments = c.arguments;
        // Put last on purpose or not, --json here follows the bad option, so the host has to
        // honour it even when parsing fails on an earlier argument.
        arguments.push_back("--json");
        const ProcessResult run = Demo(arguments, c.status);
        const nlohmann::json report = nlohmann::json::parse(run.out);
        ASSERT_TRUE(report["error"].is_string()) << run.out;
        EXPECT_THAT(report["error"].get<std::string>(), HasSubstr(c.error));
        EXPECT_FALSE(report["error"].get<std::string>().empty());
        EXPECT_EQ(report["exit_status"], c.status);
        EXPECT_EQ(report["version"], DemoVersion());
    }
}

// A Ctrl-C at the first moment the host can take it, before it has opened
// anything or started a thread: the summary so far and 130, not death by
// the signal.
TEST(DemoCommandLine, ASignalRightAtStartGivesTheSummary) {
    // The frame count is far more than the host can deliver before the signal, so a total below
    // 100000 shows that the run was cut off and did not simply finish.
    const ProcessResult run =
        RunDemoInterruptedAtStart({"--frames", "100000", "--size", "64x48", "--json"});
    EXPECT_EQ(run.signal, 0);
    ASSERT_EQ(run.exitCode, 130) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_TRUE(report["interrupted"]);
    EXPECT_LT(report["frames"]["delivered"].get<std::uint64_t>(), 100000U);
}

// N bridges over the same input, each pulled by its own consumer: every
// stream delivers every frame in order, and the report adds them up.
TEST_F(DemoFixture, StreamsEachDeliverTheWholeInput) {
    const ProcessResult run = Demo(
        {"--input", Clip(), "--source", "mixed", "--format", "yuv420p", "--streams", "3", "--json"},
        0);
    const nlohmann::json report = nlohmann::json::parse(run.out);
    ASSERT_EQ(report["streams"].size(), 3U);
    for (const auto& stream : report["streams"]) {
        EXPECT_EQ(stream["frames"]["delivered"], kFrames);
        EXPECT_EQ(stream["frames"]["failed"], 0);
        EXPECT_GT(stream["frames_per_second"].get<double>(), 0.0);
        EXPECT_TRUE(stream["statistics"].is_object());
        // A mixed source spreads its frames over several routes, and how many go each way is not
        // fixed here. Their sum must still be 24, so no frame is missed or counted twice.
        std::uint64_t routed = 0;
        for (const auto& route : stream["routes"])
            routed += route["frames"].get<std::uint64_t>();
        EXPECT_EQ(routed, kFrames);
    }
    EXPECT_EQ(report["frames"]["delivered"], 3 * kFrames);
    // The text report gives the total and each stream's share: two streams of 5 frames make 10.
    const ProcessResult text = Demo({"--frames", "5", "--size", "64x48", "--streams", "2"}, 0);
    EXPECT_THAT(text.out, HasSubstr("Frames: 10 delivered"));
    EXPECT_THAT(text.out, HasSubstr("stream 0: 5 delivered"));
    EXPECT_THAT(text.out, HasSubstr("stream 1: 5 delivered"));
}

TEST(DemoCommandLine, HelpVersionAndFormatNames) {
    EXPECT_THAT(Demo({"-h"}, 0).out, HasSubstr("Usage: ferrolink-demo"));
    EXPECT_THAT(Demo({"--help"}, 0).out, HasSubstr("--input"));
    EXPECT_EQ(Demo({"--version"}, 0).out, "ferrolink-demo " + DemoVersion() + "\n");
    EXPECT_THAT(Demo({"--format", "yuv421p"}, 2).err, HasSubstr("--format: expected"));
    EXPECT_THAT(Demo({"--frames", "0"}, 2).err, HasSubstr("--frames"));
}

TEST(DemoCommandLine, FormatsByNameOrNumberAndTheSourceKind) {
    const char* argv[] = {"ferrolink-demo", "--format", "yuv420p,26,nv12", "--source-format",
                          "gray"};
    std::ostringstream out;
    const auto options = ParseDemoOptions(5, argv, out);
    ASSERT_TRUE(options);
    // Names and numbers may be mixed in one list: 26 is read as Rgba, and the order given is kept.
    EXPECT_EQ(options->formats, (std::vector<PixFmt>{PixFmt::Yuv420p, PixFmt::Rgba, PixFmt::Nv12}));
    EXPECT_EQ(options->sourceFormat, PixFmt::Gray8);
    // Neither --source nor --input is given, and generated frames are then GPU frames.
    EXPECT_EQ(options->source, SourceKind::OGL);
    // A file's frames come in system memory unless GPU frames are asked for.
    const char* file[] = {"ferrolink-demo", "--input", "clip.mkv"};
    EXPECT_EQ(ParseDemoOptions(3, file, out)->source, SourceKind::FF);
    const char* unknown[] = {"ferrolink-demo", "--format", "9999"};
    // A number is checked too: 9999 belongs to no format and is refused, not passed on.
    EXPECT_THROW(ParseDemoOptions(3, unknown, out), BadOption);
}

// The bar never wraps, whatever the width, and keeps the most useful parts.
TEST(DemoProgress, LineFitsTheWidth) {
    using namespace std::chrono_literals;
    const auto elapsed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(10s);
    for (std::size_t width : {0, 1, 5, 12, 20, 40, 80, 200}) {
        SCOPED_TRACE(width);
        const std::string line = ProgressLine(50, 200, elapsed, width);
        // One column is left free, as a terminal may wrap once the last one is filled. Width 0
        // needs its own case because width is unsigned, and 0 - 1 would become a huge limit that
        // any line meets.
        EXPECT_LE(line.size(), width == 0 ? 0 : width - 1);
    }
    // 50 frames in 10 s are 5.0 fps, and the 150 left need 30 s more. The bar has 42 cells, of
    // which 42 * 50 / 200 = 10.5, rounded down to 10, are filled. The whole line is 79 characters,
    // one less than the width.
    EXPECT_EQ(ProgressLine(50, 200, elapsed, 80),
              "[==========" + std::string(32, ' ') + "]  50/200    5.0 fps  0:10  ETA 0:30");
    // The text without bar and ETA takes 24 columns. The ETA would add 10 and pass the limit of
    // 29, so it is left out together with the bar.
    EXPECT_EQ(ProgressLine(50, 200, elapsed, 30), " 50/200    5.0 fps  0:10");
    // A total of 0 stands for an unknown length, which leaves nothing to draw a bar or work out an
    // ETA from.
    EXPECT_EQ(ProgressLine(50, 0, elapsed, 80), "50    5.0 fps  0:10");
    EXPECT_EQ(ProgressLine(200, 200, elapsed, 60),
              "[" + std::string(22, '=') + "] 200/200   20.0 fps  0:10  ETA 0:00");
    // 7265 s are 2 hours, 1 minute and 5 seconds. Once hours appear, the minutes are padded to two
    // digits.
    EXPECT_EQ(ClockText(std::chrono::duration_cast<std::chrono::steady_clock::duration>(7265s)),
              "2:01:05");
}

}  // namespace
}  // namespace Ferrolink::Samples::Testing
