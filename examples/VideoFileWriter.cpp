#include "VideoFileWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "FileSource.h"
#include "FrameAccess.h"
#include "Libav.h"
#include "OriginFile.h"
#include "OutputFormats.h"
#include "TemporaryOutput.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace Ferrolink::Samples {
namespace {

using Zolvane::Proc::ColorSpace;

constexpr AVRational kMicroseconds{1, 1'000'000};
bool IsRgb(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // An unknown format has no descriptor and counts as not RGB.
    return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

// The frame's colour space with the range its samples really have: the host
// keeps the J formats, RGB, palette and gray full range whatever the frame's
// ColorSpace says.
ColorSpace SampleColors(const Zolvane::Proc::DataVideoFF& frame) {
    // Works on a copy; the frame's own colour space stays as it is.
    ColorSpace colors = frame.GetColorSpace();
    colors.fullRange = Zolvane::Proc::IsFullRange(frame.GetPixFmt(), colors);
    return colors;
}

// A converter with both ranges given before it is set up: libswscale picks
// a plain copy between formats of one layout, which would ignore a change of
// range set afterwards.
Libav::Scaler MakeScaler(int width, int height, AVPixelFormat from, const ColorSpace& fromColors,
                         int targetWidth, int targetHeight, AVPixelFormat to,
                         const ColorSpace& toColors) {
    Libav::Scaler scaler(sws_alloc_context());
    if (!scaler)
        throw std::bad_alloc();
    SwsContext* context = scaler.get();
    av_opt_set_int(context, "srcw", width, 0);
    av_opt_set_int(context, "srch", height, 0);
    av_opt_set_int(context, "src_format", from, 0);
    av_opt_set_int(context, "dstw", targetWidth, 0);
    av_opt_set_int(context, "dsth", targetHeight, 0);
    av_opt_set_int(context, "dst_format", to, 0);
    av_opt_set_int(context, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(context, "src_range", fromColors.fullRange ? 1 : 0, 0);
    av_opt_set_int(context, "dst_range", toColors.fullRange ? 1 : 0, 0);
    // A pair of formats that cannot be converted gives an empty scaler, which Picture() reports
    // with the names of both formats.
    if (sws_init_context(context, nullptr, nullptr) < 0)
        return nullptr;
    Libav::SetScalerColors(context, fromColors, toColors);
    return scaler;
}

}  // namespace

struct VideoFileWriter::Encoder {
    Libav::Output output;
    Libav::Codec codec;
    Libav::Frame picture = Libav::NewFrame();  // the converted frame, when one is needed
    Libav::Packet packet = Libav::NewPacket();
    Libav::Scaler scaler;  // kept while the frames' format, size and colours stay
    AVPixelFormat scalerFrom = AV_PIX_FMT_NONE;
    Zolvane::Proc::FrameInfo scalerSize;
    ColorSpace scalerColors;
    AVStream* stream = nullptr;
    bool fileOpen = false;
    bool timed = false;         // the container keeps each frame's time stamp
    bool constantRate = false;  // the container holds one frame rate: frames repeated or dropped
    ColorSpace colorSpace;

    // The body runs before the members are destroyed, so output is still alive here. Finish()
    // clears fileOpen before its own close, which leaves nothing to do here after a finished run.
    ~Encoder() {
        if (fileOpen)
            avio_closep(&output->pb);
    }
};

VideoFileWriter::VideoFileWriter(VideoFileWriterOptions options) : m_options(std::move(options)) {
    const AVOutputFormat* container = ContainerFor(m_options.path);
    if (!m_options.codec.empty() &&
        avcodec_find_encoder_by_name(m_options.codec.c_str()) == nullptr)
        throw MediaError(fmt::format("{}: no encoder named {}", m_options.path, m_options.codec));
    if (m_options.codec.empty())
        EncoderFor(*container, m_options.path);
    m_temporary = std::make_unique<TemporaryOutput>(m_options.path, IsImageSequence(m_options.path),
                                                    m_options.replace);
}

VideoFileWriter::VideoFileWriter(std::string path, double frameRate, std::string codec)
    : VideoFileWriter(
          VideoFileWriterOptions{std::move(path), frameRate, std::move(codec), false, ""}) {}

// Defaulted after the nested types are complete, which deleting them through their owning pointers
// needs.
VideoFileWriter::~VideoFileWriter() = default;

// frame%04d.png is a sequence and frame.png a single image; a numbered name with a video
// container's extension is neither.
bool VideoFileWriter::IsImageSequence(const std::string& path) {
    const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
    return container != nullptr && IsImages(*container) &&
           av_filename_number_test(path.c_str()) != 0;
}

bool VideoFileWriter::IsSingleImage(const std::string& path) {
    const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
    return container != nullptr && IsImages(*container) &&
           av_filename_number_test(path.c_str()) == 0;
}

// frame%04d.png gives frame0001.png. A name that is no sequence, or whose number does not fit the
// buffer, comes back as it is.
std::string VideoFileWriter::FirstFileOf(const std::string& path) {
    if (!IsImageSequence(path))
        return path;
    // The image muxer numbers files from 1.
    std::string first(path.size() + 32, '\0');
    if (av_get_frame_filename(first.data(), static_cast<int>(first.size()), path.c_str(), 1) < 0)
        return path;
    // Cuts the buffer at the terminator that the library wrote.
    first.resize(std::strlen(first.c_str()));
    return first;
}

// Empty until the first Write() has opened the encoder.
std::string VideoFileWriter::CodecName() const {
    return m_encoder ? m_encoder->codec->codec->name : "";
}

std::uint64_t VideoFileWriter::AudioPacketsCopied() const noexcept {
    return m_origin ? m_origin->AudioPacketsCopied() : 0;
}

void VideoFileWriter::Open(const Zolvane::Proc::DataVideoFF& first) {
    const std::string& path = m_options.path;
    auto refuse = [&path](const std::string& what, int rc) {
        throw MediaError(fmt::format("{}: {}: {}", path, what, Libav::ErrorText(rc)));
    };
    auto encoder = std::make_unique<Encoder>();
    const AVOutputFormat* container = ContainerFor(path);
    AVFormatContext* output = nullptr;
    const std::string url = m_temporary->Url();
    if (const int rc = avformat_alloc_output_context2(&output, container, nullptr, url.c_str());
        rc < 0) {
        refuse("cannot set up the container", rc);
    }
    encoder->output.reset(output);
    const AVCodec* codec = m_options.codec.empty()
                               ? EncoderFor(*container, path)
                               : avcodec_find_encoder_by_name(m_options.codec.c_str());
    encoder->stream = avformat_new_stream(output, nullptr);
    encoder->codec.reset(avcodec_alloc_context3(codec));
    if (encoder->stream == nullptr || !encoder->codec)
        throw std::bad_alloc();
    encoder->timed = KeepsFrameTimes(*container);
    encoder->constantRate = !encoder->timed && (container->flags & AVFMT_NOTIMESTAMPS) == 0;
    if (!m_options.from.empty())
        m_origin = std::make_unique<OriginFile>(m_options.from);
    Configure(*encoder, *codec, *container, first);
    AVCodecContext& context = *encoder->codec;
    if (const int rc = avcodec_open2(&context, codec, nullptr); rc < 0)
        refuse(fmt::format("cannot open the {} encoder for {}", codec->name,
                           av_get_pix_fmt_name(context.pix_fmt)),
               rc);
    if (const int rc = avcodec_parameters_from_context(encoder->stream->codecpar, &context); rc < 0)
        refuse("cannot describe the stream", rc);
    encoder->stream->time_base = context.time_base;
    encoder->stream->avg_frame_rate = context.framerate;
    encoder->stream->sample_aspect_ratio = context.sample_aspect_ratio;
    // A single image holds the last frame written.
    if (IsImages(*container) && !IsImageSequence(path))
        av_opt_set_int(output->priv_data, "update", 1, 0);
    m_encoder = std::move(encoder);
    if (m_origin && m_options.copyAudio)
        m_origin->AddAudioStreams(*output, m_options.path, m_notes);
    if ((container->flags & AVFMT_NOFILE) == 0) {
        if (const int rc = avio_open(&output->pb, url.c_str(), AVIO_FLAG_WRITE); rc < 0)
            refuse("cannot create the file", rc);
        m_encoder->fileOpen = true;
    }
    if (const int rc = avformat_write_header(output, nullptr); rc < 0)
        refuse("cannot write the header", rc);
}

// The encoder's size, time base, pixel format, colour tags and quality.
void VideoFileWriter::Configure(Encoder& encoder, const AVCodec& codec,
                                const AVOutputFormat& container,
                                const Zolvane::Proc::DataVideoFF& first) const {
    AVCodecContext& context = *encoder.codec;
    const Zolvane::Proc::FrameInfo& info = first.GetFrameInfo();
    context.width = static_cast<int>(info.width);
    context.height = static_cast<int>(info.height);
    const AVRational rate = av_d2q(m_options.frameRate > 0 ? m_options.frameRate : 25.0, 100'000);
    context.framerate = rate;
    context.time_base = encoder.timed ? FrameTimeBase(container, codec) : av_inv_q(rate);
    const auto firstFormat = static_cast<AVPixelFormat>(first.GetPixFmt());
    context.pix_fmt = EncoderFormat(codec, container, firstFormat);
    encoder.colorSpace = SampleColors(first);
    if (IsRgb(context.pix_fmt)) {
        encoder.colorSpace.fullRange = true;
        context.colorspace = AVCOL_SPC_RGB;
        context.color_range = AVCOL_RANGE_JPEG;
    } else {
        // JPEG pictures are full range by definition.
        if (codec.id == AV_CODEC_ID_MJPEG ||
            Zolvane::Proc::LimitedTwin(static_cast<Zolvane::Proc::PixFmt>(context.pix_fmt)))
            encoder.colorSpace.fullRange = true;
        context.colorspace = Libav::ToLibav(encoder.colorSpace.matrix);
        context.color_range = encoder.colorSpace.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    // Conversions here change neither, so they stay what the origin says.
    if (m_origin) {
        const OriginFile::VideoTags& origin = m_origin->Video();
        context.color_primaries = origin.primaries;
        context.color_trc = origin.transfer;
        // The picture's shape and lines, while the frames keep the size; the
        // chroma samples' place, while they keep the format.
        if (origin.width == context.width && origin.height == context.height) {
            context.sample_aspect_ratio = origin.sampleAspectRatio;
            context.field_order = origin.fieldOrder;
            if (origin.format == firstFormat && context.pix_fmt == firstFormat)
                context.chroma_sample_location = origin.chromaLocation;
        }
    }
    context.thread_count = 0;
    if ((container.flags & AVFMT_GLOBALHEADER) != 0)
        context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (codec.id == AV_CODEC_ID_FFV1) {
        // Version 3 with a checksum per slice, so that readers notice damage.
        context.level = 3;
        av_opt_set_int(context.priv_data, "slicecrc", 1, 0);
    } else {
        // Near-lossless: a low constant rate factor for the codecs that have
        // one, else the finest fixed quantiser but one.
        if (context.priv_data == nullptr || av_opt_set(context.priv_data, "crf", "10", 0) < 0) {
            context.flags |= AV_CODEC_FLAG_QSCALE;
            context.global_quality = FF_QP2LAMBDA * 2;
        }
    }
}

// Copies the audio packets that start before end (output time, microseconds),
// on the video's clock: both start from the video stream's first time stamp.
void VideoFileWriter::CopyAudioUntil(std::int64_t end) {
    if (m_origin && m_options.copyAudio)
        m_origin->CopyAudioUntil(*m_encoder->output, m_options.path, end,
                                 m_origin->Start() - m_shift);
}

std::int64_t VideoFileWriter::OutputTime(const Zolvane::Proc::IDataVideo& frame) {
    const std::int64_t period =
        av_rescale_q(1, av_inv_q(m_encoder->codec->framerate), kMicroseconds);
    const std::int64_t timeStamp = frame.GetTimeStamp();
    const std::int64_t duration = frame.GetDuration() > 0 ? frame.GetDuration() : period;
    // A time stamp earlier than the one before (a seek back) starts a new
    // stretch; a repeated one moves nothing (Write puts it on the next tick).
    if (m_written == 0)
        m_shift = -timeStamp;
    else if (timeStamp < m_lastTimeStamp)
        m_shift = m_outputEnd - timeStamp;
    const std::int64_t at = timeStamp + m_shift;
    m_lastTimeStamp = timeStamp;
    m_outputEnd = std::max(m_outputEnd, at + duration);
    return at;
}

std::int64_t VideoFileWriter::WrittenEnd() const {
    if (m_encoder->timed || !m_encoder->constantRate)
        return m_outputEnd;
    return av_rescale_q(static_cast<std::int64_t>(m_written), m_encoder->codec->time_base,
                        kMicroseconds);
}

// The frame as the encoder takes it: the frame's own planes when they fit,
// else converted (and scaled) into the writer's own picture.
AVFrame* VideoFileWriter::Picture(const Zolvane::Proc::DataVideoFF& system) {
    Encoder& encoder = *m_encoder;
    const AVCodecContext& context = *encoder.codec;
    const Zolvane::Proc::FrameInfo& info = system.GetFrameInfo();
    const auto format = static_cast<AVPixelFormat>(system.GetPixFmt());
    const ColorSpace colors = SampleColors(system);
    AVFrame* picture = encoder.picture.get();
    // Drops the buffer or the borrowed plane pointers of the frame before.
    av_frame_unref(picture);
    // RGB frames are full range whatever their tags say, so range is no reason to convert them.
    const bool sameRange = IsRgb(format) || colors.fullRange == encoder.colorSpace.fullRange;
    if (format == context.pix_fmt && static_cast<int>(info.width) == context.width &&
        static_cast<int>(info.height) == context.height && sameRange) {
        // The encoder copies what it keeps of a frame that it does not own.
        for (int i = 0; i < Zolvane::Proc::DataVideoFF::kMaxPlanes; ++i) {
            // The cast only satisfies the field's type. The pointers are borrowed, so the system
            // frame has to stay alive until Write() has sent the picture.
            picture->data[i] = const_cast<std::uint8_t*>(system.PlaneData()[i]);
            picture->linesize[i] = system.LineSizes()[i];
        }
    } else {
        picture->format = context.pix_fmt;
        picture->width = context.width;
        picture->height = context.height;
        // A new buffer per frame, because the encoder may still hold a reference to an earlier
        // one.
        if (const int rc = av_frame_get_buffer(picture, 0); rc < 0)
            throw MediaError(fmt::format("{}: {}", m_options.path, Libav::ErrorText(rc)));
        // Setting up a converter is costly, so it is kept until the input's format, size or
        // colours change. The target side needs no check: it is settled by the first frame.
        if (!encoder.scaler || encoder.scalerFrom != format || !(encoder.scalerSize == info) ||
            !(encoder.scalerColors == colors)) {
            encoder.scaler = MakeScaler(static_cast<int>(info.width), static_cast<int>(info.height),
                                        format, colors, context.width, context.height,
                                        context.pix_fmt, encoder.colorSpace);
            encoder.scalerFrom = format;
            encoder.scalerSize = info;
            encoder.scalerColors = colors;
        }
        // An empty scaler is tested on every frame, not just after a rebuild, before it could
        // reach sws_scale().
        if (!encoder.scaler) {
            throw MediaError(fmt::format("{}: cannot convert {} frames to {}", m_options.path,
                                         av_get_pix_fmt_name(format),
                                         av_get_pix_fmt_name(context.pix_fmt)));
        }
        // Later frames of another size are scaled to the first frame's, as the encoder's size
        // cannot change.
        sws_scale(encoder.scaler.get(), system.PlaneData(), system.LineSizes(), 0,
                  static_cast<int>(info.height), picture->data, picture->linesize);
    }
    // Needed for the borrowed planes, since the unref above reset these fields.
    picture->format = context.pix_fmt;
    picture->width = context.width;
    picture->height = context.height;
    return picture;
}

void VideoFileWriter::Write(const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame) {
    boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF> system = ToSystemMemory(frame);
    if (!m_encoder)
        Open(*system);
    const Encoder& encoder = *m_encoder;
    const std::int64_t at = OutputTime(*frame);
    if (encoder.timed) {
        // Strictly increasing, as encoders require, also where two frames
        // fall into one tick: a repeated time stamp goes on the next one.
        const AVRational base = encoder.codec->time_base;
        const std::int64_t pts = av_rescale_q(at, kMicroseconds, base);
        Send(*system, m_written == 0 ? pts : std::max(pts, m_lastPts + 1),
             std::max<std::int64_t>(av_rescale_q(m_outputEnd - at, kMicroseconds, base), 1));
    } else if (encoder.constantRate) {
        // Each frame in the slot of the rate that its time falls into: the
        // one before repeated over a gap, a frame whose slot is taken dropped.
        const std::int64_t slot = av_rescale_q(at, kMicroseconds, encoder.codec->time_base);
        if (m_written != 0 && slot < static_cast<std::int64_t>(m_written)) {
            ++m_framesDropped;
        } else {
            RepeatUntil(slot);
            Send(*system, static_cast<std::int64_t>(m_written), 1);
        }
        m_previous = std::move(system);
    } else {
        Send(*system, static_cast<std::int64_t>(m_written), 1);
    }
    CopyAudioUntil(WrittenEnd());
}

void VideoFileWriter::Send(const Zolvane::Proc::DataVideoFF& system, std::int64_t pts,
                           std::int64_t duration) {
    AVFrame* picture = Picture(system);
    picture->pts = pts;
    picture->pkt_duration = duration;
    m_lastPts = pts;
    if (const int rc = avcodec_send_frame(m_encoder->codec.get(), picture); rc < 0)
        throw MediaError(fmt::format("{}: cannot encode frame {}: {}", m_options.path, m_written,
                                     Libav::ErrorText(rc)));
    av_frame_unref(picture);
    ++m_written;
    Drain(false);
}

void VideoFileWriter::RepeatUntil(std::int64_t slot) {
    while (m_previous && static_cast<std::int64_t>(m_written) < slot) {
        Send(*m_previous, static_cast<std::int64_t>(m_written), 1);
        ++m_framesRepeated;
    }
}

void VideoFileWriter::Drain(bool flushing) {
    Encoder& encoder = *m_encoder;
    AVPacket* packet = encoder.packet.get();
    for (;;) {
        const int rc = avcodec_receive_packet(encoder.codec.get(), packet);
        // EAGAIN means that the encoder wants more frames, the normal end of a round. The end of
        // the stream is expected only while flushing; at another time it counts as an error.
        if (rc == AVERROR(EAGAIN) || (flushing && rc == AVERROR_EOF))
            return;
        if (rc < 0)
            throw MediaError(
                fmt::format("{}: cannot encode: {}", m_options.path, Libav::ErrorText(rc)));
        // From the encoder's ticks to the stream's: frame 3 at 1/25 becomes 120 in a stream of
        // milliseconds.
        av_packet_rescale_ts(packet, encoder.codec->time_base, encoder.stream->time_base);
        packet->stream_index = encoder.stream->index;
        // Takes the packet's payload, also on failure.
        if (const int written = av_interleaved_write_frame(encoder.output.get(), packet);
            written < 0) {
            throw MediaError(
                fmt::format("{}: cannot write: {}", m_options.path, Libav::ErrorText(written)));
        }
    }
}

void VideoFileWriter::Finish() {
    if (m_finished || !m_encoder)
        return;
    m_finished = true;
    if (m_encoder->constantRate) {
        // The last frame lasts as long as it did.
        RepeatUntil(av_rescale_q(m_outputEnd, kMicroseconds, m_encoder->codec->time_base));
        if (m_framesRepeated != 0 || m_framesDropped != 0) {
            m_notes.push_back(fmt::format(
                "{} files hold one frame rate ({:.3f} frames/s): {} frames repeated and {} "
                "dropped to keep the frames' times",
                m_encoder->output->oformat->name, av_q2d(m_encoder->codec->framerate),
                m_framesRepeated, m_framesDropped));
        }
    }
    avcodec_send_frame(m_encoder->codec.get(), nullptr);
    Drain(true);
    CopyAudioUntil(WrittenEnd());
    if (const int rc = av_write_trailer(m_encoder->output.get()); rc < 0)
        throw MediaError(
            fmt::format("{}: cannot finish the file: {}", m_options.path, Libav::ErrorText(rc)));
    if (m_encoder->fileOpen) {
        m_encoder->fileOpen = false;
        if (const int rc = avio_closep(&m_encoder->output->pb); rc < 0)
            throw MediaError(
                fmt::format("{}: cannot close the file: {}", m_options.path, Libav::ErrorText(rc)));
    }
    m_temporary->Commit();
}

}  // namespace Ferrolink::Samples
