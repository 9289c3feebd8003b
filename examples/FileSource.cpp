/*
 * Demuxes a video file and decodes its first video stream, handing out one picture per GetFrame()
 * call. The constructor opens the file and fixes the format, lengths and frame period; what
 * changes afterwards is the Decoder, used under m_decodeMutex, and atomics that other threads
 * reach without it. ReadFrame() loops: it asks the decoder for a picture and, when there is none,
 * has FeedDecoder() read another packet. TakePicture() turns stream times into microseconds, drops
 * pictures before a seek target and builds the host frame. Read errors and damaged packets wait in
 * Decoder::failure until the decoder is drained. Seek() clears that state and the stop and end
 * flags.
 */
#include "FileSource.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "Libav.h"
#include "Zolvane/Core/Statistics.h"
#include "Zolvane/Ogl/Ogl.h"

extern "C" {
#include <libavutil/parseutils.h>
}

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::ColorSpace;
using Zolvane::Proc::FrameAllocType;

constexpr AVRational kHostTimeBase{1, static_cast<int>(FileSource::kUnitsPerSecond)};
constexpr AVRational kFileTimeBase{1, AV_TIME_BASE};  // of a file's own duration

// The steady clock does not jump when the system time is set, so the difference of two readings is
// never negative.
std::int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds the time since construction to a counter, however the scope is left.
class TimeSpent {
  public:
    explicit TimeSpent(std::atomic<std::int64_t>& counter) noexcept
        : m_counter(counter), m_start(NowNs()) {}
    ~TimeSpent() { m_counter.fetch_add(NowNs() - m_start, std::memory_order_relaxed); }
    TimeSpent(const TimeSpent&) = delete;
    TimeSpent& operator=(const TimeSpent&) = delete;

  private:
    // Held by reference, so the counter has to outlive this object.
    std::atomic<std::int64_t>& m_counter;
    const std::int64_t m_start;
};

// Drops the decoder's picture when it leaves scope, however the scope is left.
class PictureUnref {
  public:
    explicit PictureUnref(AVFrame& picture) noexcept : m_picture(picture) {}
    // av_frame_unref() releases the buffers but keeps the AVFrame itself, so the decoder's one
    // frame can take the next picture.
    ~PictureUnref() { av_frame_unref(&m_picture); }
    PictureUnref(const PictureUnref&) = delete;
    PictureUnref& operator=(const PictureUnref&) = delete;

  private:
    AVFrame& m_picture;
};

std::string SecondsText(std::int64_t microseconds) {
    return fmt::format("{:.3f} s", static_cast<double>(microseconds) / 1e6);
}

// The host's matrix for the one a stream states, the nearest where the host
// has no such matrix; nullopt where the stream states none.
std::optional<ColorSpace::Matrix> StatedMatrix(AVColorSpace space) noexcept {
    switch (space) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_SMPTE240M:
            return ColorSpace::Matrix::Bt709;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return ColorSpace::Matrix::Bt2020;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_FCC:
            return ColorSpace::Matrix::Bt601;
        // AVCOL_SPC_UNSPECIFIED and AVCOL_SPC_RGB, among others, end here, and ColorsOf() then
        // chooses by height.
        default:
            return std::nullopt;
    }
}

// The colour space a decoded picture carries (the bitstream's tags, else the
// container's): where it states no matrix, BT.601 below 720 lines and BT.709
// from 720 up.
ColorSpace ColorsOf(const AVFrame& picture) noexcept {
    ColorSpace colorSpace;
    colorSpace.matrix = StatedMatrix(picture.colorspace)
                            .value_or(picture.height >= 720 ? ColorSpace::Matrix::Bt709
                                                            : ColorSpace::Matrix::Bt601);
    colorSpace.fullRange = picture.color_range == AVCOL_RANGE_JPEG;
    // IsFullRange() takes the struct with the range tag already in it, and its answer for this
    // pixel format replaces the tag. The tag therefore has to be stored first.
    colorSpace.fullRange =
        Zolvane::Proc::IsFullRange(static_cast<Zolvane::Proc::PixFmt>(picture.format), colorSpace);
    return colorSpace;
}

std::int64_t ToHostTime(std::int64_t time, AVRational timeBase) noexcept {
    // av_rescale_q() rounds to the nearest unit: 3003 ticks of 1/90000 s become 33367
    // microseconds.
    return av_rescale_q(time, timeBase, kHostTimeBase);
}

// The length of the video that the container states for the stream itself:
// its duration, its Matroska DURATION tag (the end of its last frame) or its
// frame count; the file's length only when the file holds nothing else. A
// length that libavformat guessed from the bit rate is no statement.
std::int64_t StatedVideoLength(const AVFormatContext& input, const AVStream& stream,
                               std::int64_t framePeriod) {
    // This test comes first because libavformat also writes a bit-rate estimate into the streams'
    // own durations, where the next test would take it for a statement.
    if (input.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return Zolvane::Proc::kUnknownPosition;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        return ToHostTime(stream.duration, stream.time_base);
    std::int64_t end = 0;
    // With a last argument of 1, av_parse_time() reads a duration and gives microseconds, so no
    // rescaling follows. The tag is an end time: "00:00:10.5" with a start of 500000 gives a
    // length of 10000000.
    if (const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "DURATION", nullptr, 0);
        tag != nullptr && av_parse_time(&end, tag->value, 1) == 0) {
        const std::int64_t start = stream.start_time != AV_NOPTS_VALUE
                                       ? ToHostTime(stream.start_time, stream.time_base)
                                       : 0;
        if (end > start)
            return end - start;
    }
    if (stream.nb_frames > 0)
        return stream.nb_frames * framePeriod;
    // With a second stream in the file, its length could be that of longer audio, and ReachEnd()
    // would then report a complete video as cut short.
    if (input.nb_streams == 1 && input.duration != AV_NOPTS_VALUE && input.duration > 0)
        return ToHostTime(input.duration, kFileTimeBase);
    // An unknown length turns off the cut-short test in ReachEnd().
    return Zolvane::Proc::kUnknownPosition;
}

}  // namespace

// The reading state between two GetFrame() calls. Times are host microseconds, except startTime,
// which is in the stream's own units.
struct FileSource::Decoder {
    Libav::Input input;
    Libav::Codec codec;
    Libav::Packet packet = Libav::NewPacket();
    Libav::Frame frame = Libav::NewFrame();
    int stream = -1;
    AVRational timeBase{1, 1};
    std::int64_t startTime = 0;  // in timeBase
    // The minimum means that no seek target is pending. CheckDecoder() tests for exactly this
    // value, and TakePicture() restores it at the first picture it keeps.
    std::int64_t skipBefore =
        std::numeric_limits<std::int64_t>::min();  // frames ending here or earlier are dropped
    // The end of the last picture taken, or the seek target. It also dates error messages and
    // gives the position to resume from.
    std::int64_t nextTimeStamp = 0;                // for frames without one
    std::uint64_t packetsSent = 0;  // since the file was opened, but those before a seek position
    bool draining = false;          // the decoder was told the input ended
    // A packet that could not be read or was damaged: reported, with the
    // position to go on from, once the frames before it are out of the
    // decoder, so that none still in its frame threads is lost.
    std::optional<std::pair<std::int64_t, std::string>> failure;

    // The start is subtracted before scaling, so the stream begins at 0: with a time base of
    // 1/1000 and startTime 1000, time 1500 becomes 500000.
    std::int64_t ToHost(std::int64_t time) const noexcept {
        return ToHostTime(time - startTime, timeBase);
    }
    // A packet's or picture's duration, one frame period where it has none.
    std::int64_t DurationOf(std::int64_t duration, std::int64_t framePeriod) const noexcept {
        // FFmpeg gives 0 for an unknown duration, and a zero-length frame would leave
        // nextTimeStamp where it was.
        return duration > 0 ? ToHostTime(duration, timeBase) : framePeriod;
    }
    // The inverse of ToHost(), with the start added after scaling: in the same example 500000
    // becomes 500 + 1000 = 1500.
    std::int64_t FromHost(std::int64_t time) const noexcept {
        return av_rescale_q(time, kHostTimeBase, timeBase) + startTime;
    }
};

FileSource::FileSource(const FileSourceOptions& options)
    : m_options(options), m_decoder(std::make_unique<Decoder>()) {
    const std::string& path = options.path;
    auto refuse = [&path](const std::string& reason) {
        throw MediaError(fmt::format("{}: {}", path, reason));
    };

    AVFormatContext* input = avformat_alloc_context();
    if (input == nullptr)
        throw std::bad_alloc();
    // The callback has to be in place before avformat_open_input(), since opening already reads
    // the file. That is why the context is allocated by hand; the second member comes back as the
    // callback's argument.
    input->interrupt_callback = {&FileSource::OnBlockingRead, this};
    // On failure the context is freed by the call.
    if (const int rc = avformat_open_input(&input, path.c_str(), nullptr, nullptr); rc < 0)
        refuse(Libav::ErrorText(rc));
    Decoder& decoder = *m_decoder;
    // The context changes owner only after a successful open, because a failed open has already
    // freed it.
    decoder.input.reset(input);
    if (const int rc = avformat_find_stream_info(input, nullptr); rc < 0)
        refuse("cannot read the streams: " + Libav::ErrorText(rc));

    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        // Cover art shows up as a video stream of one still picture. Without this test, an audio
        // file with an album cover would pass for a video.
        const bool picture = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        if (decoder.stream < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !picture)
            decoder.stream = static_cast<int>(i);
        else
            input->streams[i]->discard = AVDISCARD_ALL;
    }
    if (decoder.stream < 0) {
        refuse(fmt::format(
            "no video stream (the {} is not a video)",
            input->iformat->long_name ? input->iformat->long_name : input->iformat->name));
    }
    AVStream* stream = input->streams[decoder.stream];
    const AVCodecParameters& parameters = *stream->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr)
        refuse(fmt::format("no decoder for {}", avcodec_get_name(parameters.codec_id)));
    decoder.codec.reset(avcodec_alloc_context3(codec));
    if (!decoder.codec)
        throw std::bad_alloc();
    if (const int rc = avcodec_parameters_to_context(decoder.codec.get(), &parameters); rc < 0)
        refuse("cannot read the codec parameters: " + Libav::ErrorText(rc));
    // The codec context's fields from here on are set before avcodec_open2(), which reads them
    // when it sets up the decoder and its threads.
    decoder.codec->pkt_timebase = stream->time_base;
    decoder.codec->thread_count = options.decoderThreads;
    // Checksums that the stream carries are checked, so that damage is
    // noticed; but PNG's chunk checksums, on which the decoder drops the
    // chunk and so a picture that decodes, are left unchecked as other
    // readers leave them.
    if (parameters.codec_id != AV_CODEC_ID_PNG && parameters.codec_id != AV_CODEC_ID_APNG)
        decoder.codec->err_recognition |= AV_EF_CRCCHECK;
    if (const int rc = avcodec_open2(decoder.codec.get(), codec, nullptr); rc < 0)
        refuse(fmt::format("cannot open the {} decoder: {}", codec->name, Libav::ErrorText(rc)));
    // The sizes are cast to unsigned below, where a negative one would turn into a huge picture.
    if (parameters.width <= 0 || parameters.height <= 0)
        refuse("the video stream has no picture size");

    decoder.timeBase = stream->time_base;
    decoder.startTime = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // The rate the frames' times are based on (the stream's own, else the
    // lowest that all its times fit), not their average: a variable-rate
    // file's gaps do not lower it.
    const AVRational rate = av_guess_frame_rate(input, stream, nullptr);
    // A rate of 30000/1001 gives 33367 microseconds. The lower bound of 1 keeps the divisions by
    // the period valid for rates so high that it rounds to 0; without a usable rate the member's
    // default stays.
    if (rate.num > 0 && rate.den > 0)
        m_framePeriod = std::max<std::int64_t>(av_rescale_q(1, av_inv_q(rate), kHostTimeBase), 1);

    // Two lengths are kept: ReachEnd() holds the frames against m_videoLength, so that takes
    // statements alone, while m_length, which GetLength() returns, may fall back on the file's
    // length or an estimate.
    m_videoLength = StatedVideoLength(*input, *stream, m_framePeriod);
    m_length = m_videoLength;
    if (m_length == Zolvane::Proc::kUnknownPosition && input->duration != AV_NOPTS_VALUE &&
        input->duration > 0)
        m_length = ToHostTime(input->duration, kFileTimeBase);
    // A count from the length is rounded, not cut off: 10010000 at a period of 33367 is 299.997
    // periods and gives 300, where plain division would give 299.
    if (stream->nb_frames > 0)
        m_frameCountHint = static_cast<std::uint64_t>(stream->nb_frames);
    else if (m_length != Zolvane::Proc::kUnknownPosition)
        m_frameCountHint =
            static_cast<std::uint64_t>((m_length + m_framePeriod / 2) / m_framePeriod);

    m_formatCodec.codecName = codec->name;
    m_formatCodec.info = {static_cast<std::uint32_t>(parameters.width),
                          static_cast<std::uint32_t>(parameters.height)};
    m_formatCodec.pixFmt = static_cast<Zolvane::Proc::PixFmt>(parameters.format);
    // The rate itself, not the period rounded to the microsecond, so that a
    // writer at this rate (30000/1001, ...) does not drift from the frames.
    m_formatCodec.frameRate = rate.num > 0 && rate.den > 0 ? av_q2d(rate)
                                                           : static_cast<double>(kUnitsPerSecond) /
                                                                 static_cast<double>(m_framePeriod);
}

// Defined here because destroying the unique_ptr needs the complete Decoder, which the header only
// declares.
FileSource::~FileSource() = default;

std::uint64_t FileSource::FrameNumber(std::int64_t timeStamp) const noexcept {
    // Half a period is added so that a rounded time stamp still finds its frame: with a period of
    // 33367, 100100 gives 3, where plain division gives 2. Negative times give 0 instead of
    // wrapping around in the unsigned result.
    return timeStamp <= 0
               ? 0
               : static_cast<std::uint64_t>((timeStamp + m_framePeriod / 2) / m_framePeriod);
}

// The number comes from the time stamp and not from a running count, so a frame gets the same kind
// again after a seek.
std::uint8_t FileSource::KindOf(std::uint64_t number) const noexcept {
    return FrameKindOf(m_options.kind, number);
}

// libavformat polls this while it reads. A result of 1 makes the read fail with AVERROR_EXIT,
// which FeedDecoder() recognises.
int FileSource::OnBlockingRead(void* self) noexcept {
    return static_cast<const FileSource*>(self)->m_interrupted.load(std::memory_order_acquire) ? 1
                                                                                               : 0;
}

void FileSource::Initialize(const Zolvane::Core::Property& /*parameters*/) {
    // Everything is fixed at construction; there is nothing to read.
}

Zolvane::Core::Property FileSource::GetSettings() const {
    Zolvane::Core::Property settings("FileSource");
    settings.SetChild("file", m_options.path);
    settings.SetChild("codec", m_formatCodec.codecName);
    settings.SetChild("width", std::uint64_t{m_formatCodec.info.width});
    settings.SetChild("height", std::uint64_t{m_formatCodec.info.height});
    return settings;
}

// This is the end of the last frame delivered, the last seek target, or the point past a failure,
// read without waiting for the decoder.
std::int64_t FileSource::GetPosition() const {
    return m_position.load(std::memory_order_acquire);
}

boost::intrusive_ptr<Zolvane::Proc::IData> FileSource::GetData() {
    return GetFrame();
}

void FileSource::Seek(std::int64_t position,
                      boost::intrusive_ptr<Zolvane::IRefCountable> /*context*/) {
    Zolvane::Base::MutexLock lock(m_decodeMutex);
    Decoder& decoder = *m_decoder;
    const std::int64_t target = std::max<std::int64_t>(position, 0);
    const std::int64_t time = decoder.FromHost(target);
    AVFormatContext* input = decoder.input.get();
    // Cleared before the seek, because the demuxer's reads during it poll the same flag and would
    // be ended at once.
    m_interrupted.store(false, std::memory_order_release);
    // The backward flag lands on a key frame at or before the target; decoding has to start there,
    // and skipBefore later drops the pictures up to the target.
    int rc = av_seek_frame(input, decoder.stream, time, AVSEEK_FLAG_BACKWARD);
    // Some demuxers find no key frame before the first one: take the nearest.
    if (rc < 0)
        rc = avformat_seek_file(input, decoder.stream, std::numeric_limits<std::int64_t>::min(),
                                time, std::numeric_limits<std::int64_t>::max(), 0);
    // A failed seek leaves the position and the stop and end flags as they were.
    if (rc < 0) {
        throw MediaError(fmt::format("{}: cannot seek to {}: {}", m_options.path,
                                     SecondsText(target), Libav::ErrorText(rc)));
    }
    // Discards pictures from the old place and takes the decoder out of a drain, during which it
    // accepts no packets.
    avcodec_flush_buffers(decoder.codec.get());
    decoder.draining = false;
    decoder.failure.reset();
    decoder.skipBefore = target;
    // A first picture without a time stamp is taken to begin at the target.
    decoder.nextTimeStamp = target;
    m_ended.store(false, std::memory_order_release);
    m_stopped.store(false, std::memory_order_release);
    m_position.store(target, std::memory_order_release);
}

bool FileSource::SetOption(const std::string& /*key*/, const std::string& /*value*/) {
    return false;
}

Zolvane::Core::Property FileSource::GetStatistic() const {
    Zolvane::Core::Property root("Statistics");
    Zolvane::Core::Property& node = root.Add(Zolvane::Core::Property("FileSource"));
    // The counters are loaded one by one, so during decoding they need not belong to the same
    // moment.
    node.SetChild("frames read", m_framesRead.load(std::memory_order_relaxed));
    node.SetChild("frames decoded to reach a seek position",
                  m_framesSkipped.load(std::memory_order_relaxed));
    node.SetChild("frames copied out of the decoder's buffers", FramesCopied());
    node.SetChild("time, s",
                  Zolvane::Core::Utils::ToFPSeconds(m_timeNs.load(std::memory_order_relaxed)));
    return root;
}

// A read in progress is not ended: the running GetFrame() may still deliver its frame, and the
// next one returns null.
void FileSource::StopStream() {
    m_stopped.store(true, std::memory_order_release);
}

bool FileSource::IsFinished() const {
    return m_stopped.load(std::memory_order_acquire) || m_ended.load(std::memory_order_acquire);
}

void FileSource::Interrupt() {
    // The stop flag goes first, so a read ended by the second flag is followed by calls that
    // already see the stream as stopped.
    m_stopped.store(true, std::memory_order_release);
    m_interrupted.store(true, std::memory_order_release);
}

void FileSource::Accept(Zolvane::Proc::IStreamVisitor& visitor) {
    std::weak_ptr<Zolvane::Proc::PipelineConfiguration> configuration;
    Zolvane::Proc::Visitors::ProcessStandartVisitors(visitor, "FileSource", nullptr,
                                                     &configuration);
    // The lock gives null when the visitor supplied no configuration. The frame and failure counts
    // are not reset here; ReachEnd() takes zeros in them to mean that nothing came out and nothing
    // was reported.
    if (const auto config = configuration.lock(); config && config->resetStatistics)
        m_timeNs.store(0, std::memory_order_relaxed);
}

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> FileSource::GetFrame() {
    // Declared before the lock, so time spent waiting for a Seek() to finish counts as well.
    const TimeSpent time(m_timeNs);
    Zolvane::Base::MutexLock lock(m_decodeMutex);
    // Checked under the lock, so a call that waited for a Seek() sees the flags that it cleared.
    if (m_stopped.load(std::memory_order_acquire) || m_ended.load(std::memory_order_acquire))
        return nullptr;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame = ReadFrame();
    if (frame) {
        // The position is where the delivered frame ends: time stamp 40000 with duration 40000
        // gives 80000.
        m_position.store(frame->GetTimeStamp() + frame->GetDuration(), std::memory_order_release);
        m_framesRead.fetch_add(1, std::memory_order_release);
    }
    return frame;
}

void FileSource::Fail(std::int64_t resumeAt, const std::string& reason) {
    m_failures.fetch_add(1, std::memory_order_relaxed);
    // The position never moves back here: a failure that resumes at 80000 leaves a position of
    // 120000 alone. Load and store can be separate steps because every writer holds m_decodeMutex.
    m_position.store(std::max(resumeAt, m_position.load(std::memory_order_relaxed)),
                     std::memory_order_release);
    throw MediaError(fmt::format("{}: {}", m_options.path, reason));
}

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> FileSource::ReadFrame() {
    AVCodecContext* codec = m_decoder->codec.get();
    for (;;) {
        const int rc = avcodec_receive_frame(codec, m_decoder->frame.get());
        // The decoder reports this once it has been drained and its last picture is out. A parked
        // failure then takes precedence over the normal end.
        if (rc == AVERROR_EOF) {
            if (auto failure = std::move(m_decoder->failure)) {
                // Moving from an optional leaves it engaged, so without the reset the same failure
                // would be raised again at the next drain.
                m_decoder->failure.reset();
                // Decoding goes on past it only after a seek.
                m_decoder->draining = false;
                // A drained decoder refuses packets until it is flushed. With the drain flag
                // cleared too, the next GetFrame() reads on from the following packet.
                avcodec_flush_buffers(codec);
                Fail(failure->first, failure->second);
            }
            ReachEnd();
            return nullptr;
        }
        if (rc == 0) {
            // Null means a picture before the seek target. The loop then asks for another one
            // first, since the decoder may hold more without new input.
            if (auto frame = TakePicture())
                return frame;
            continue;
        }
        CheckDecoder(rc);
        // False comes from an interrupted read alone. The stream is then not marked as ended.
        if (!FeedDecoder())
            return nullptr;
    }
}

void FileSource::ReachEnd() {
    // Set before either throw below, so the error is raised once and the next GetFrame() returns
    // null.
    m_ended.store(true, std::memory_order_release);
    // Packets went in and nothing came out, nor was anything reported: the
    // decoder dropped every picture as undecodable.
    if (m_framesRead.load(std::memory_order_relaxed) == 0 && m_decoder->packetsSent != 0 &&
        m_failures.load(std::memory_order_relaxed) == 0) {
        throw MediaError(fmt::format("{}: none of its {} video packets could be decoded",
                                     m_options.path, m_decoder->packetsSent));
    }
    const std::int64_t end = m_decoder->nextTimeStamp;
    // One period of slack is allowed: with a stated length of 10000000 and a period of 40000,
    // frames ending at 9960000 pass and frames ending at 9900000 raise the error.
    if (m_videoLength != Zolvane::Proc::kUnknownPosition && m_videoLength - end > m_framePeriod) {
        throw MediaError(fmt::format(
            "{}: the frames end at {}, before the stated length of {}: the file is cut short",
            m_options.path, SecondsText(end), SecondsText(m_videoLength)));
    }
}

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> FileSource::TakePicture() {
    Decoder& decoder = *m_decoder;
    AVFrame& picture = *decoder.frame;
    // Declared ahead of the early return and the Fail() below, so a dropped or damaged picture
    // gives its buffers back too.
    const PictureUnref unref(picture);
    const std::int64_t timeStamp = picture.best_effort_timestamp != AV_NOPTS_VALUE
                                       ? decoder.ToHost(picture.best_effort_timestamp)
                                       : decoder.nextTimeStamp;
    const std::int64_t duration = decoder.DurationOf(picture.pkt_duration, m_framePeriod);
    // Updated before the drop test, so pictures without time stamps are counted on through the
    // skipped stretch as well.
    decoder.nextTimeStamp = timeStamp + duration;
    // The end is compared, not the start, to keep the picture that holds the target: for 100000
    // and frames of 40000, the one at 40000 ends at 80000 and is dropped, while the one at 80000
    // ends at 120000 and is kept.
    if (timeStamp + duration <= decoder.skipBefore) {
        m_framesSkipped.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // The first picture kept ends the skipping; from here on CheckDecoder() raises errors again.
    decoder.skipBefore = std::numeric_limits<std::int64_t>::min();
    // Damage is tested only after the drop test, so a damaged picture before the target passes
    // without an error.
    if (picture.decode_error_flags != 0 || (picture.flags & AV_FRAME_FLAG_CORRUPT) != 0)
        Fail(timeStamp + duration,
             fmt::format("the frame at {} is damaged", SecondsText(timeStamp)));

    const ColorSpace colorSpace = ColorsOf(picture);
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame = SystemFrame(colorSpace);
    frame->SetTimeStamp(timeStamp);
    frame->SetDuration(duration);
    if (KindOf(FrameNumber(timeStamp)) != FrameAllocType::OGL)
        return frame;
    // The upload starts from the system-memory frame built above. The GPU frame is a new object,
    // so its times are set again.
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> gpu = Zolvane::Ogl::DataVideoOGL::Create(
        Zolvane::Ogl::Frame::Upload(static_cast<Zolvane::Proc::DataVideoFF&>(*frame)), colorSpace);
    gpu->SetTimeStamp(timeStamp);
    gpu->SetDuration(duration);
    return gpu;
}

boost::intrusive_ptr<Zolvane::Proc::IDataVideo> FileSource::SystemFrame(
    const ColorSpace& colorSpace) {
    AVFrame& picture = *m_decoder->frame;
    // A null result means that the layout does not suit the host, and the pixels are copied below.
    if (auto held = Zolvane::Proc::DataVideoFF::Adopt(colorSpace, picture))
        return held;
    boost::intrusive_ptr<Zolvane::Proc::IDataVideo> frame = Zolvane::Proc::DataVideoFF::Create(
        colorSpace, static_cast<Zolvane::Proc::PixFmt>(picture.format),
        {static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height)});
    auto& system = static_cast<Zolvane::Proc::DataVideoFF&>(*frame);
    std::uint8_t* planes[Zolvane::Proc::DataVideoFF::kMaxPlanes] = {};
    int lineSizes[Zolvane::Proc::DataVideoFF::kMaxPlanes] = {};
    std::copy_n(system.PlaneData(), Zolvane::Proc::DataVideoFF::kMaxPlanes, planes);
    std::copy_n(system.LineSizes(), Zolvane::Proc::DataVideoFF::kMaxPlanes, lineSizes);
    // Source and destination may pad their rows differently, so the copy is given both sets of
    // line sizes.
    av_image_copy(planes, lineSizes, const_cast<const std::uint8_t**>(picture.data),
                  picture.linesize, static_cast<AVPixelFormat>(picture.format), picture.width,
                  picture.height);
    m_framesCopied.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

void FileSource::CheckDecoder(int rc) {
    // Damage before a seek position only costs frames that are dropped anyway.
    const bool skipping = m_decoder->skipBefore != std::numeric_limits<std::int64_t>::min();
    // EAGAIN is the decoder asking for input, not a failure. Returning sends ReadFrame() on to
    // FeedDecoder().
    if (rc == AVERROR(EAGAIN) || skipping)
        return;
    const std::int64_t after = m_decoder->nextTimeStamp;
    // The failed picture has no time of its own, so it is assumed to last one period: after 80000
    // with a period of 40000, the position moves to 120000.
    Fail(after + m_framePeriod, fmt::format("cannot decode the frame after {}: {}",
                                            SecondsText(after), Libav::ErrorText(rc)));
}

void FileSource::FailAfterDrain(std::int64_t resumeAt, std::string reason) {
    Decoder& decoder = *m_decoder;
    // The failure is only stored here. ReadFrame() raises it when the drain has delivered the
    // remaining pictures and the decoder reports its end.
    decoder.failure.emplace(resumeAt, std::move(reason));
    decoder.draining = true;
    // A null packet tells the decoder that no more input follows, so it gives out the pictures it
    // was holding back.
    avcodec_send_packet(decoder.codec.get(), nullptr);
}

bool FileSource::FeedDecoder() {
    Decoder& decoder = *m_decoder;
    if (decoder.draining) {
        // Nothing more goes in; the frames still inside come out.
        return true;
    }
    AVPacket* packet = decoder.packet.get();
    int rc = av_read_frame(decoder.input.get(), packet);
    // The one packet is reused for each read, so its data is released on every way out of this
    // call.
    const Libav::PacketUnref unref(packet);
    if (rc == AVERROR_EOF) {
        decoder.draining = true;
        avcodec_send_packet(decoder.codec.get(), nullptr);
        return true;
    }
    // Both conditions are needed: an exit code without the interrupt flag is handled as a read
    // error below.
    if (rc == AVERROR_EXIT && m_interrupted.load(std::memory_order_acquire))
        return false;
    if (rc < 0) {
        FailAfterDrain(decoder.nextTimeStamp + m_framePeriod,
                       fmt::format("cannot read past {}: {}", SecondsText(decoder.nextTimeStamp),
                                   Libav::ErrorText(rc)));
        return true;
    }
    // Packets of other streams are passed over; true makes ReadFrame() come back for the next one.
    if (packet->stream_index != decoder.stream)
        return true;
    const std::int64_t at =
        packet->pts != AV_NOPTS_VALUE ? decoder.ToHost(packet->pts) : decoder.nextTimeStamp;
    const std::int64_t end = at + decoder.DurationOf(packet->duration, m_framePeriod);
    // The same rule as in TakePicture(). Such a packet is still decoded, because pictures after
    // the target may be predicted from it.
    const bool dropped = end <= decoder.skipBefore;
    if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0 && !dropped) {
        // The damaged packet itself is not sent; the position resumes at its end.
        FailAfterDrain(end,
                       fmt::format("the packet at {} is damaged or cut short", SecondsText(at)));
        return true;
    }
    // ReadFrame() asks for pictures before it feeds, since a decoder with output waiting can
    // refuse a packet with EAGAIN.
    rc = avcodec_send_packet(decoder.codec.get(), packet);
    if (!dropped)
        ++decoder.packetsSent;
    // Raised at once, without a drain: the decoder is not flushed, and the next GetFrame() carries
    // on with it.
    if (rc < 0 && !dropped) {
        Fail(end, fmt::format("cannot decode the packet at {}: {}", SecondsText(at),
                              Libav::ErrorText(rc)));
    }
    return true;
}

}  // namespace Ferrolink::Samples
