#include "Clips.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "VideoFileWriter.h"

extern char** environ;

namespace Ferrolink::Samples::Testing {
namespace {

using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::PixFmt;

DataVideoFF& System(const boost::intrusive_ptr<Zolvane::Proc::IDataVideo>& frame) {
    return static_cast<DataVideoFF&>(*frame);
}

std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

int PlaneRows(AVPixelFormat format, int plane, int height) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const bool chroma =
        (plane == 1 || plane == 2) && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0;
    return chroma ? -((-height) >> descriptor->log2_chroma_h) : height;
}

}  // namespace

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ferrolink-clips-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

boost::intrusive_ptr<DataVideoFF> PatternFrame(std::uint64_t index, PixFmt format) {
    const boost::intrusive_ptr<Zolvane::Proc::IDataVideo> yuv =
        DataVideoFF::Create(kClipColors, PixFmt::Yuv420p, kClipSize);
    DataVideoFF& picture = System(yuv);
    const int shift = static_cast<int>(index) * 5;
    for (std::uint32_t y = 0; y < kClipSize.height; ++y) {
        std::uint8_t* row = picture.PlaneData()[0] + y * picture.LineSizes()[0];
        for (std::uint32_t x = 0; x < kClipSize.width; ++x)
            row[x] = static_cast<std::uint8_t>(16 + (2 * x + y + shift) % 200);
    }
    for (std::uint32_t y = 0; y < kClipSize.height / 2; ++y) {
        std::uint8_t* u = picture.PlaneData()[1] + y * picture.LineSizes()[1];
        std::uint8_t* v = picture.PlaneData()[2] + y * picture.LineSizes()[2];
        for (std::uint32_t x = 0; x < kClipSize.width / 2; ++x) {
            u[x] = static_cast<std::uint8_t>(96 + (x + index * 3) % 64);
            v[x] = static_cast<std::uint8_t>(160 - (y + index * 2) % 64);
        }
    }
    yuv->SetTimeStamp(static_cast<std::int64_t>(index) * kClipPeriod);
    yuv->SetDuration(kClipPeriod);
    if (format == PixFmt::Yuv420p)
        return &picture;

    const boost::intrusive_ptr<Zolvane::Proc::IDataVideo> converted =
        DataVideoFF::Create(kClipColors, format, kClipSize);
    const int width = static_cast<int>(kClipSize.width);
    const int height = static_cast<int>(kClipSize.height);
    SwsContext* scaler =
        sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height,
                       static_cast<AVPixelFormat>(format), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (scaler == nullptr)
        throw std::invalid_argument("no conversion to the format");
    sws_scale(scaler, picture.PlaneData(), picture.LineSizes(), 0, height,
              System(converted).PlaneData(), System(converted).LineSizes());
    sws_freeContext(scaler);
    return &System(converted);
}

void WriteClip(const std::string& path, std::uint64_t frames, const std::string& codec) {
    VideoFileWriter writer(path, 25.0, codec);
    for (std::uint64_t i = 0; i < frames; ++i)
        writer.Write(PatternFrame(i));
    writer.Finish();
}

Difference Compare(const DataVideoFF& actual, const DataVideoFF& expected) {
    if (actual.GetPixFmt() != expected.GetPixFmt() ||
        !(actual.GetFrameInfo() == expected.GetFrameInfo()))
        throw std::invalid_argument("frames of different formats or sizes");
    const auto format = static_cast<AVPixelFormat>(actual.GetPixFmt());
    const int width = static_cast<int>(actual.GetFrameInfo().width);
    const int height = static_cast<int>(actual.GetFrameInfo().height);
    Difference difference;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (int plane = 0; plane < actual.PlaneCount(); ++plane) {
        const int bytes = av_image_get_linesize(format, width, plane);
        for (int y = 0; y < PlaneRows(format, plane, height); ++y) {
            const std::uint8_t* a = actual.PlaneData()[plane] + y * actual.LineSizes()[plane];
            const std::uint8_t* e = expected.PlaneData()[plane] + y * expected.LineSizes()[plane];
            for (int x = 0; x < bytes; ++x) {
                const int d = std::abs(int{a[x]} - int{e[x]});
                difference.largest = std::max(difference.largest, d);
                sum += static_cast<std::uint64_t>(d);
                ++count;
            }
        }
    }
    difference.mean = count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
    return difference;
}

ProcessResult RunDemo(const std::vector<std::string>& arguments, bool interrupt) {
    const TempFolder folder;
    const std::string outPath = folder.File("out");
    const std::string errPath = folder.File("err");
    std::vector<std::string> words{FERROLINK_DEMO};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    if (interrupt)
        sigaddset(&blocked, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + FERROLINK_DEMO);
    if (interrupt)
        kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessResult result;
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

}  // namespace Ferrolink::Samples::Testing
