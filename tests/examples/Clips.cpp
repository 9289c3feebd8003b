/*
 * Makes FFV1, MPEG-4 or remuxed test clips from a computed picture pattern, reads their packets
 * back, and runs the sample host as a child process to collect its exit status and output.
 * PatternFrame is the source of the pictures: WriteClip encodes them, and Compare measures decoded
 * frames against freshly computed ones. RemuxClip and WriteTimedClip then copy already encoded
 * packets into a new container, so tags and times change while the coded pictures do not. The
 * process helpers share Spawn, which starts the host, hands its process id to a callback, and
 * reaps it after the callback returns. Failures of libav calls mostly surface as exceptions that
 * carry the path.
 */
#include "Clips.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Libav.h"
#include "VideoFileWriter.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that the host gets the
// environment of the test.
extern char** environ;

namespace Ferrolink::Samples::Testing {
namespace {

using Zolvane::Proc::DataVideoFF;
using Zolvane::Proc::PixFmt;

// The time base of the clip times, for av_rescale_q: 40 ticks of 1/1000 s become 40'000 of these.
constexpr AVRational kMicroseconds{1, 1'000'000};

// The cast is unchecked, so the frame must really be a DataVideoFF, as the ones from
// DataVideoFF::Create are here. The reference holds no count of its own: the pointer has to
// outlive it.
DataVideoFF& System(const boost::intrusive_ptr<Zolvane::Proc::IDataVideo>& frame) {
    return static_cast<DataVideoFF&>(*frame);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Rows stored in a plane. Planes 1 and 2 are subsampled vertically in YUV formats, but in planar
// RGB they are full colour planes, hence the flag test.
int PlaneRows(AVPixelFormat format, int plane, int height) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const bool chroma =
        (plane == 1 || plane == 2) && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0;
    // Negating around the shift rounds up instead of down, so an odd height keeps its last chroma
    // row: height 5 with a shift of 1 gives -(-5 >> 1) = 3, where 5 >> 1 would give 2.
    return chroma ? -((-height) >> descriptor->log2_chroma_h) : height;
}

// libav reports errors as negative numbers. Zero and above pass, so results that are also values,
// such as a stream index, can go through here before they are used.
void Check(int rc, const std::string& what) {
    if (rc < 0)
        throw std::runtime_error(what + ": " + Libav::ErrorText(rc));
}

Libav::Input OpenClip(const std::string& path) {
    AVFormatContext* input = nullptr;
    Check(avformat_open_input(&input, path.c_str(), nullptr, nullptr), path);
    // Takes ownership before the next call that can throw, so a file whose streams cannot be read
    // is still closed. When the open itself fails, libavformat has already freed the context.
    Libav::Input file(input);
    Check(avformat_find_stream_info(input, nullptr), path);
    return file;
}

// Closes the file, then frees the context.
struct OutputCloser {
    void operator()(AVFormatContext* context) const noexcept {
        // Accepts a null pb, which is the state when an error strikes before avio_open. The pb has
        // to go first, since freeing the context does not close it.
        avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

}  // namespace

TempFolder::TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ferrolink-clips-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the X's in the buffer, so the
    // path can be taken from pattern only after this call.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    m_path = pattern;
}

TempFolder::~TempFolder() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

// Every sample follows from x, y and index alone, so a test can recompute the expected frame at
// any time instead of storing it. Luma repeats after 40 frames, U after 64 and V after 32, so
// whole pictures repeat after 320.
boost::intrusive_ptr<DataVideoFF> PatternFrame(std::uint64_t index, PixFmt format) {
    const boost::intrusive_ptr<Zolvane::Proc::IDataVideo> yuv =
        DataVideoFF::Create(kClipColors, PixFmt::Yuv420p, kClipSize);
    DataVideoFF& picture = System(yuv);
    // The luma slope moves by 5 levels a frame, which makes neighbouring frames differ and a
    // dropped or repeated one show up in a comparison.
    const int shift = static_cast<int>(index) * 5;
    for (std::uint32_t y = 0; y < kClipSize.height; ++y) {
        // Rows are reached through the line size, not the width, because libav may pad each row.
        std::uint8_t* row = picture.PlaneData()[0] + y * picture.LineSizes()[0];
        // Luma stays within 16 to 215. Frame 10 at x = 63, y = 47 gives 126 + 47 + 50 = 223, which
        // wraps to 23 and is stored as 39.
        for (std::uint32_t x = 0; x < kClipSize.width; ++x)
            row[x] = static_cast<std::uint8_t>(16 + (2 * x + y + shift) % 200);
    }
    // Chroma in yuv420p has half the width and half the height, 32 by 24 here. U runs from 96 to
    // 159 along x and V from 97 to 160 along y, so swapped chroma planes do not compare equal.
    for (std::uint32_t y = 0; y < kClipSize.height / 2; ++y) {
        std::uint8_t* u = picture.PlaneData()[1] + y * picture.LineSizes()[1];
        std::uint8_t* v = picture.PlaneData()[2] + y * picture.LineSizes()[2];
        for (std::uint32_t x = 0; x < kClipSize.width / 2; ++x) {
            u[x] = static_cast<std::uint8_t>(96 + (x + index * 3) % 64);
            v[x] = static_cast<std::uint8_t>(160 - (y + index * 2) % 64);
        }
    }
    // Frame 3 starts at 120'000 microseconds.
    yuv->SetTimeStamp(static_cast<std::int64_t>(index) * kClipPeriod);
    yuv->SetDuration(kClipPeriod);
    // The returned pointer takes its own reference before yuv gives up its one, so the frame
    // survives the return.
    if (format == PixFmt::Yuv420p)
        return &picture;

    const boost::intrusive_ptr<Zolvane::Proc::IDataVideo> converted =
        DataVideoFF::Create(kClipColors, format, kClipSize);
    const int width = static_cast<int>(kClipSize.width);
    const int height = static_cast<int>(kClipSize.height);
    // The cast passes the PixFmt number straight to libswscale, so the enumerators used here have
    // to carry the AVPixelFormat values. The size is the same on both sides: only the format
    // changes.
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
    // 25 frames per second matches kClipPeriod, the spacing of the time stamps PatternFrame sets.
    VideoFileWriter writer(path, 25.0, codec);
    for (std::uint64_t i = 0; i < frames; ++i)
        writer.Write(PatternFrame(i));
    writer.Finish();
}

// Works on bytes, not on samples: for formats deeper than 8 bits the low and high byte of a sample
// are compared apart. If two bytes differ by 0 and 3, largest is 3 and mean 1.5.
Difference Compare(const DataVideoFF& actual, const DataVideoFF& expected) {
    // Has to come first: the loops below take the plane count, row lengths and heights from actual
    // alone and use them to read expected as well.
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
        // The bytes of a row that hold picture, without the padding that the line size includes.
        // Padding is undefined and may differ between equal pictures.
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
    // The mean weighs each byte alike, so in yuv420p at 64 by 48 the 3072 luma bytes count twice
    // as much as the 1536 chroma bytes.
    difference.mean = count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
    return difference;
}

// Tags and streams have to be complete before avformat_write_header, which fixes them in the file;
// packets follow, then the trailer. An error on the way throws, and the owners close both files,
// leaving whatever was written of the new one.
void RemuxClip(const std::string& from, const std::string& to, const RemuxOptions& options) {
    const Libav::Input input = OpenClip(from);
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    Check(video, from);
    const AVStream& source = *input->streams[video];

    AVFormatContext* context = nullptr;
    Check(avformat_alloc_output_context2(&context, nullptr, nullptr, to.c_str()), to);
    // From here on an exception closes and frees the output; context stays as the plain pointer
    // for the libav calls.
    const std::unique_ptr<AVFormatContext, OutputCloser> output(context);
    AVStream* picture = avformat_new_stream(context, nullptr);
    if (picture == nullptr)
        throw std::bad_alloc();
    Check(avcodec_parameters_copy(picture->codecpar, source.codecpar), to);
    // The tag belongs to the container the clip came from and may be invalid in the new one; 0
    // lets the muxer choose its own.
    picture->codecpar->codec_tag = 0;
    // A wish, not a setting: avformat_write_header may replace it with a time base the container
    // can store.
    picture->time_base = source.time_base;
    if (!options.colorSpace.empty()) {
        const int space = av_color_space_from_name(options.colorSpace.c_str());
        // An unknown name comes back negative, so a misspelt option throws here instead of
        // yielding an oddly tagged clip.
        Check(space, "colour space " + options.colorSpace);
        picture->codecpar->color_space = static_cast<AVColorSpace>(space);
    }
    if (!options.colorRange.empty()) {
        const int range = av_color_range_from_name(options.colorRange.c_str());
        Check(range, "colour range " + options.colorRange);
        picture->codecpar->color_range = static_cast<AVColorRange>(range);
    }
    constexpr int kSampleRate = 48'000;
    // 1920 samples, or 40 ms, so one sound packet covers one video frame.
    constexpr int kSamplesPerPacket = kSampleRate / 25;
    AVStream* sound = nullptr;
    if (options.audioSeconds > 0) {
        sound = avformat_new_stream(context, nullptr);
        if (sound == nullptr)
            throw std::bad_alloc();
        AVCodecParameters& audio = *sound->codecpar;
        audio.codec_type = AVMEDIA_TYPE_AUDIO;
        audio.codec_id = AV_CODEC_ID_PCM_S16LE;
        audio.format = AV_SAMPLE_FMT_S16;
        audio.sample_rate = kSampleRate;
        av_channel_layout_default(&audio.ch_layout, 1);
        audio.bits_per_coded_sample = 16;
        // One mono sample of 16 bits takes 2 bytes.
        audio.block_align = 2;
        audio.bit_rate = kSampleRate * 16;
        sound->time_base = {1, kSampleRate};
    }
    Check(avio_open(&context->pb, to.c_str(), AVIO_FLAG_WRITE), to);
    Check(avformat_write_header(context, nullptr), to);

    const Libav::Packet packet = Libav::NewPacket();
    // Ends at the end of the file and on a read error alike. Packets of streams other than the
    // chosen video are dropped.
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == video) {
            packet->stream_index = picture->index;
            // Reads the time base after the header was written, as the muxer may have changed it:
            // 40 ticks of 1/1000 s would become 3600 of 1/90000 s.
            av_packet_rescale_ts(packet.get(), source.time_base, picture->time_base);
            // The byte position refers to the old file and says nothing about the new one.
            packet->pos = -1;
            Check(av_interleaved_write_frame(context, packet.get()), to);
        }
        // Needed for the packets that were skipped. A written one has already passed its reference
        // to the muxer and is blank by now, which makes this a no-op for it.
        av_packet_unref(packet.get());
    }
    // Rounds down to whole packets: 0.5 s gives 12 packets, or 0.48 s. Below 0.04 s the stream
    // exists but stays empty.
    const auto audioPackets = static_cast<std::int64_t>(options.audioSeconds * 25);
    // The sound is handed over after the video; av_interleaved_write_frame queues packets and
    // orders them by dts, within the limits of its buffering.
    for (std::int64_t i = 0; sound != nullptr && i < audioPackets; ++i) {
        Check(av_new_packet(packet.get(), kSamplesPerPacket * 2), to);
        std::fill_n(packet->data, packet->size, std::uint8_t{0});
        packet->stream_index = sound->index;
        packet->pts = packet->dts =
            av_rescale_q(i * kSamplesPerPacket, {1, kSampleRate}, sound->time_base);
        packet->duration = av_rescale_q(kSamplesPerPacket, {1, kSampleRate}, sound->time_base);
        Check(av_interleaved_write_frame(context, packet.get()), to);
    }
    // Also flushes packets still queued for interleaving, so it must come before the file is
    // closed.
    Check(av_write_trailer(context), to);
}

void CutBeforeFrame(const std::string& path, std::uint64_t keep) {
    std::int64_t cut = -1;
    {
        const Libav::Input input = OpenClip(path);
        const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        Check(video, path);
        const Libav::Packet packet = Libav::NewPacket();
        std::uint64_t seen = 0;
        // Counts video packets in file order from 0, taking one packet as one frame. With keep =
        // 3, packets 0, 1 and 2 pass and the position of the fourth becomes the cut.
        while (cut < 0 && av_read_frame(input.get(), packet.get()) >= 0) {
            if (packet->stream_index == video && seen++ == keep)
                cut = packet->pos;
            av_packet_unref(packet.get());
        }
    }
    // Reached when the clip has too few video packets, or when the demuxer knows no position for
    // the one wanted and reports -1. A cut at 0 is refused too, since it would leave an empty
    // file.
    if (cut <= 0)
        throw std::runtime_error(path + ": no video packet " + std::to_string(keep) + " to cut at");
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(cut));
}

namespace {

// Runs the sample host, with SIGINT blocked from the start when asked, and
// calls started with its process id once it runs.
ProcessResult Spawn(const std::vector<std::string>& arguments, bool blockInterrupt,
                    const std::function<void(pid_t)>& started) {
    // Lives until the function returns, so both output files are read before the folder goes.
    // Files rather than pipes let the host write any amount while nobody reads; a full pipe would
    // block it, and waitpid with it.
    const TempFolder folder;
    const std::string outPath = folder.File("out");
    const std::string errPath = folder.File("err");
    std::vector<std::string> words{FERROLINK_DEMO};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Holds pointers into the strings of words, so words must not change from here until the
    // process has been started. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading from /dev/null gives end of file at once, so the host cannot wait for input from the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    if (blockInterrupt)
        sigaddset(&blocked, SIGINT);
    // The mask is in force before the first instruction of the host, which leaves no gap for an
    // early signal. It is set even when empty: otherwise the host would inherit whatever the test
    // process blocks.
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    // Released before rc is looked at, so the failing path frees them too.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + FERROLINK_DEMO);
    // Runs beside the live host. The callback must not reap it: until waitpid below, the id stays
    // reserved even if the host has ended, so a signal sent to it cannot reach an unrelated
    // process.
    started(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    ProcessResult result;
    // One of the two is filled: a normal end leaves signal at 0, a deadly signal leaves exitCode
    // at -1.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = ReadAll(outPath);
    result.err = ReadAll(errPath);
    return result;
}

// Whether a running process blocks SIGINT, from its status in /proc; false
// once it has ended.
bool BlocksInterrupt(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is a hexadecimal mask in which signal n is bit n - 1. SIGINT is 2, so bit 1
        // counts: a mask ending in 2 means blocked, one ending in 4 does not. stoull skips the tab
        // after the colon.
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGINT - 1))) != 0;
    }
    return false;
}

}  // namespace

// One flag controls both the blocking and the sending: SIGINT sent to a host that does not yet
// block or handle it would kill it by default.
ProcessResult RunDemo(const std::vector<std::string>& arguments, bool interrupt) {
    return Spawn(arguments, interrupt, [interrupt](pid_t pid) {
        if (interrupt)
            kill(pid, SIGINT);
    });
}

ProcessResult RunDemoSignalled(const std::vector<std::string>& arguments,
                               const std::function<bool(pid_t)>& ready,
                               const std::vector<int>& signals) {
    return Spawn(arguments, false, [&](pid_t pid) {
        // Polls without sleeping, so the signals follow closely once ready holds. ready is asked
        // first and may be called many times.
        while (!ready(pid)) {
            siginfo_t ended{};
            // WNOWAIT looks at the end of the process without consuming it, so Spawn can still
            // collect the status. With WNOHANG a running process gives success and an si_pid of 0,
            // which is why ended starts zeroed. Returning here sends no signals.
            if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != 0) {
                return;
            }
            sched_yield();
        }
        for (int signal : signals)
            kill(pid, signal);
    });
}

// A host that ends without ever blocking SIGINT gets no signal, and the result shows its own exit
// status.
ProcessResult RunDemoInterruptedAtStart(const std::vector<std::string>& arguments) {
    // The first moment the host can take the signal: it blocks it before its
    // own initialisers run. Until then a signal would end it.
    return RunDemoSignalled(arguments, &BlocksInterrupt, {SIGINT});
}

// Encodes one plain frame per time stamp into a side file, then copies those packets with new
// times while merging in the sound. The time stamps should ascend, as each one is also the dts,
// which muxers want in increasing order.
void WriteTimedClip(const std::string& path, const TimedClip& clip) {
    const std::vector<std::int64_t>& timeStamps = clip.timeStamps;
    const std::uint64_t audioPackets = clip.audioPackets;
    const std::string plain = path + ".plain.mkv";
    WriteClip(plain, timeStamps.size());
    auto check = [&path](int rc, const char* what) {
        if (rc < 0)
            throw std::runtime_error(path + ": " + what);
    };
    AVFormatContext* input = nullptr;
    check(avformat_open_input(&input, plain.c_str(), nullptr, nullptr), "cannot read the clip");
    AVFormatContext* output = nullptr;
    check(avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()), "no container");
    AVStream* video = avformat_new_stream(output, nullptr);
    // Stream 0 is taken as the video, the plain clip being written from pictures alone.
    check(avcodec_parameters_copy(video->codecpar, input->streams[0]->codecpar), "no stream");
    AVCodecParameters& tags = *video->codecpar;
    if (!clip.colorSpace.empty())
        tags.color_space =
            static_cast<AVColorSpace>(av_color_space_from_name(clip.colorSpace.c_str()));
    if (!clip.colorRange.empty())
        tags.color_range =
            static_cast<AVColorRange>(av_color_range_from_name(clip.colorRange.c_str()));
    if (!clip.primaries.empty())
        tags.color_primaries =
            static_cast<AVColorPrimaries>(av_color_primaries_from_name(clip.primaries.c_str()));
    if (!clip.transfer.empty())
        tags.color_trc = static_cast<AVColorTransferCharacteristic>(
            av_color_transfer_from_name(clip.transfer.c_str()));
    if (clip.aspectNum != 0) {
        // libavformat keeps the ratio in the codec parameters and on the stream; both get the same
        // value so that they agree. ReadPacketTimes likewise looks at the stream first and then at
        // the parameters.
        tags.sample_aspect_ratio = {clip.aspectNum, clip.aspectDen};
        video->sample_aspect_ratio = tags.sample_aspect_ratio;
    }
    if (clip.fieldOrder != 0)
        tags.field_order = static_cast<AVFieldOrder>(clip.fieldOrder);
    if (clip.chromaLocation != 0)
        tags.chroma_location = static_cast<AVChromaLocation>(clip.chromaLocation);
    constexpr int kSampleRate = 48'000;
    constexpr int kSamplesPerPacket = kSampleRate / 25;
    AVStream* audio = nullptr;
    Libav::Codec flac;
    if (audioPackets != 0) {
        audio = avformat_new_stream(output, nullptr);
        if (clip.flac) {
            flac.reset(avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_FLAC)));
            flac->sample_rate = kSampleRate;
            flac->sample_fmt = AV_SAMPLE_FMT_S16;
            flac->time_base = {1, kSampleRate};
            av_channel_layout_default(&flac->ch_layout, 1);
            // Opening the encoder settles its frame size and its header data, so the parameters
            // are copied to the stream only afterwards.
            check(avcodec_open2(flac.get(), flac->codec, nullptr), "cannot open the FLAC encoder");
            check(avcodec_parameters_from_context(audio->codecpar, flac.get()), "no FLAC stream");
            audio->time_base = flac->time_base;
        } else {
            audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
            audio->codecpar->sample_rate = kSampleRate;
            audio->codecpar->format = AV_SAMPLE_FMT_S16;
            av_channel_layout_default(&audio->codecpar->ch_layout, 1);
        }
    }
    check(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), "cannot create");
    // May change the time bases of both streams; the rescaling below therefore reads them from the
    // streams each time.
    check(avformat_write_header(output, nullptr), "cannot write the header");
    AVPacket* packet = av_packet_alloc();
    if (flac) {
        // As long as the PCM packets would be, interleaved by the muxer.
        const Libav::Frame samples = Libav::NewFrame();
        // The length in samples: 25 packets make 48'000. With an encoder frame size of 4608, that
        // is ten full frames and a last one of 1920 samples, then one more round to flush.
        const auto total = static_cast<std::int64_t>(audioPackets) * kSamplesPerPacket;
        for (std::int64_t at = 0;; at += flac->frame_size) {
            if (at < total) {
                // The fields are set anew each round because av_frame_unref below resets them
                // along with the buffer.
                samples->nb_samples =
                    static_cast<int>(std::min<std::int64_t>(flac->frame_size, total - at));
                samples->format = AV_SAMPLE_FMT_S16;
                samples->sample_rate = kSampleRate;
                av_channel_layout_default(&samples->ch_layout, 1);
                check(av_frame_get_buffer(samples.get(), 0), "no memory");
                std::memset(samples->data[0], 0, static_cast<std::size_t>(samples->nb_samples) * 2);
                samples->pts = at;
                check(avcodec_send_frame(flac.get(), samples.get()), "cannot encode FLAC");
                av_frame_unref(samples.get());
            } else {
                // A null frame tells the encoder that the input is over, and the loop below then
                // drains the packets it still holds.
                avcodec_send_frame(flac.get(), nullptr);
            }
            while (avcodec_receive_packet(flac.get(), packet) == 0) {
                av_packet_rescale_ts(packet, flac->time_base, audio->time_base);
                packet->stream_index = audio->index;
                check(av_interleaved_write_frame(output, packet), "cannot write a packet");
            }
            if (at >= total)
                break;
        }
    }
    std::size_t frame = 0;
    // FLAC packets were all handed over above, so the sound counts as finished and the loop below
    // deals with video alone.
    std::uint64_t sound = flac ? audioPackets : 0;
    // Merges two sorted lists by time, video first on a tie. Time stamps 0, 40'000 and 100'000
    // with two sound packets give video 0, sound 0, video 40'000, sound 40'000, video 100'000. A
    // finished list reports the largest time, so the other one wins.
    for (;;) {
        const std::int64_t videoAt = frame < timeStamps.size()
                                         ? timeStamps[frame]
                                         : std::numeric_limits<std::int64_t>::max();
        const std::int64_t audioAt = sound < audioPackets
                                         ? static_cast<std::int64_t>(sound) * kClipPeriod
                                         : std::numeric_limits<std::int64_t>::max();
        // Must precede the comparison: with both lists finished the times are equal and the video
        // branch would read past the last packet.
        if (frame == timeStamps.size() && sound == audioPackets)
            break;
        if (videoAt <= audioAt) {
            check(av_read_frame(input, packet), "cannot read a packet");
            // A frame lasts until the next one starts, and the last gets the normal period: time
            // stamps 0, 40'000 and 100'000 give durations of 40'000, 60'000 and 40'000.
            const std::int64_t end =
                frame + 1 < timeStamps.size() ? timeStamps[frame + 1] : videoAt + kClipPeriod;
            packet->pts = packet->dts = av_rescale_q(videoAt, kMicroseconds, video->time_base);
            packet->duration = av_rescale_q(end - videoAt, kMicroseconds, video->time_base);
            packet->stream_index = video->index;
            packet->pos = -1;
            ++frame;
        } else {
            check(av_new_packet(packet, kSamplesPerPacket * 2), "no memory");
            // Fills the packet with the low byte of its number, so neighbouring packets can be
            // told apart; packet 0 is silence, and packet 1 holds samples of 0x0101.
            std::memset(packet->data, static_cast<int>(sound), kSamplesPerPacket * 2);
            packet->pts = packet->dts = av_rescale_q(audioAt, kMicroseconds, audio->time_base);
            packet->duration = av_rescale_q(kClipPeriod, kMicroseconds, audio->time_base);
            packet->stream_index = audio->index;
            ++sound;
        }
        check(av_interleaved_write_frame(output, packet), "cannot write a packet");
    }
    check(av_write_trailer(output), "cannot finish");
    av_packet_free(&packet);
    avio_closep(&output->pb);
    avformat_free_context(output);
    // Closes the plain clip before it is deleted.
    avformat_close_input(&input);
    std::filesystem::remove(plain);
}

PacketTimes ReadPacketTimes(const std::string& path) {
    AVFormatContext* input = nullptr;
    // If the open fails, input is null, which avformat_close_input accepts, so one branch serves
    // both failures.
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(input, nullptr) < 0) {
        avformat_close_input(&input);
        throw std::runtime_error(path + ": cannot read it");
    }
    PacketTimes times;
    // The demuxer's name, which can be a list covering several formats, such as "matroska,webm".
    times.container = input->iformat->name;
    // With several streams of a kind the last one supplies the codec and tags, while the packet
    // times of all of them go into one list.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters& parameters = *input->streams[i]->codecpar;
        if (parameters.codec_type == AVMEDIA_TYPE_VIDEO) {
            times.videoCodec = avcodec_get_name(parameters.codec_id);
            times.colorSpace = av_color_space_name(parameters.color_space);
            times.colorRange = av_color_range_name(parameters.color_range);
            times.primaries = av_color_primaries_name(parameters.color_primaries);
            times.transfer = av_color_transfer_name(parameters.color_trc);
            const AVRational aspect = input->streams[i]->sample_aspect_ratio.num != 0
                                          ? input->streams[i]->sample_aspect_ratio
                                          : parameters.sample_aspect_ratio;
            times.aspect = std::to_string(aspect.num) + ":" + std::to_string(aspect.den);
            times.fieldOrder = parameters.field_order;
            times.chromaLocation = parameters.chroma_location;
        } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO)
            times.audioCodec = avcodec_get_name(parameters.codec_id);
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input, packet) >= 0) {
        const AVStream* stream = input->streams[packet->stream_index];
        // Falls back to the dts where the container gives no presentation time. Each stream has
        // its own time base, so converting makes sound and video times comparable.
        const std::int64_t at =
            av_rescale_q(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts,
                         stream->time_base, kMicroseconds);
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            times.video.push_back(at);
        else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            times.audio.push_back(at);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return times;
}

// Uses EXPECT, not ASSERT, so a failure is recorded and the caller still gets the result to
// examine. A host killed by a signal has an exit code of -1, so it fails the second check as well
// for any status of 0 or more.
ProcessResult Demo(const std::vector<std::string>& arguments, int status) {
    ProcessResult result = RunDemo(arguments);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exitCode, status) << result.err;
    return result;
}

}  // namespace Ferrolink::Samples::Testing
