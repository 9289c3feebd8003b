#include "VideoFileWriter.h"

#include <cmath>

#include <fmt/format.h>

#include "FileSource.h"
#include "FrameAccess.h"
#include "Libav.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace Ferrolink::Samples {
namespace {

const AVOutputFormat* ContainerFor(const std::string& path) {
    const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
    if (container == nullptr || container->video_codec == AV_CODEC_ID_NONE) {
        throw MediaError(fmt::format(
            "{}: no video container is known for this file name (try .mkv, .avi or .mp4)", path));
    }
    return container;
}

const AVCodec* EncoderFor(const AVOutputFormat& container, const std::string& path) {
    if (avformat_query_codec(&container, AV_CODEC_ID_FFV1, FF_COMPLIANCE_NORMAL) == 1) {
        if (const AVCodec* lossless = avcodec_find_encoder(AV_CODEC_ID_FFV1))
            return lossless;
    }
    const AVCodec* codec = avcodec_find_encoder(container.video_codec);
    if (codec == nullptr) {
        throw MediaError(fmt::format("{}: no encoder for {}, the default codec of {}", path,
                                     avcodec_get_name(container.video_codec), container.name));
    }
    return codec;
}

// The frame's own format when the encoder takes it, else the one it takes
// with the least loss.
AVPixelFormat EncoderFormat(const AVCodec& codec, AVPixelFormat frameFormat) {
    if (codec.pix_fmts == nullptr)
        return frameFormat;
    for (const AVPixelFormat* format = codec.pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == frameFormat)
            return frameFormat;
    }
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(frameFormat);
    const int alpha = descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    int loss = 0;
    return avcodec_find_best_pix_fmt_of_list(codec.pix_fmts, frameFormat, alpha, &loss);
}

}  // namespace

struct VideoFileWriter::Encoder {
    Libav::Output output;
    Libav::Codec codec;
    Libav::Frame picture = Libav::NewFrame();  // the converted frame, when one is needed
    Libav::Packet packet = Libav::NewPacket();
    SwsContext* scaler = nullptr;  // cached between frames
    AVStream* stream = nullptr;
    bool fileOpen = false;
    Zolvane::Proc::ColorSpace colorSpace;

    ~Encoder() {
        sws_freeContext(scaler);
        if (fileOpen)
            avio_closep(&output->pb);
    }
};

VideoFileWriter::VideoFileWriter(std::string path, double frameRate, std::string codec)
    : m_path(std::move(path)),
      m_frameRate(frameRate > 0 ? frameRate : 25.0),
      m_codec(std::move(codec)) {
    ContainerFor(m_path);
    if (!m_codec.empty() && avcodec_find_encoder_by_name(m_codec.c_str()) == nullptr)
        throw MediaError(fmt::format("{}: no encoder named {}", m_path, m_codec));
}

VideoFileWriter::~VideoFileWriter() = default;

std::string VideoFileWriter::DefaultCodecFor(const std::string& path) {
    return EncoderFor(*ContainerFor(path), path)->name;
}

std::string VideoFileWriter::CodecName() const {
    return m_encoder ? m_encoder->codec->codec->name : "";
}

void VideoFileWriter::Open(const Zolvane::Proc::DataVideoFF& first) {
    auto refuse = [this](const std::string& what, int rc) {
        throw MediaError(fmt::format("{}: {}: {}", m_path, what, Libav::ErrorText(rc)));
    };
    auto encoder = std::make_unique<Encoder>();
    AVFormatContext* output = nullptr;
    if (const int rc = avformat_alloc_output_context2(&output, nullptr, nullptr, m_path.c_str());
        rc < 0) {
        refuse("cannot set up the container", rc);
    }
    encoder->output.reset(output);
    const AVCodec* codec = m_codec.empty() ? EncoderFor(*output->oformat, m_path)
                                           : avcodec_find_encoder_by_name(m_codec.c_str());
    encoder->stream = avformat_new_stream(output, nullptr);
    encoder->codec.reset(avcodec_alloc_context3(codec));
    if (encoder->stream == nullptr || !encoder->codec)
        throw std::bad_alloc();

    AVCodecContext& context = *encoder->codec;
    const Zolvane::Proc::FrameInfo& info = first.GetFrameInfo();
    context.width = static_cast<int>(info.width);
    context.height = static_cast<int>(info.height);
    const AVRational rate = av_d2q(m_frameRate, 100'000);
    context.framerate = rate;
    context.time_base = av_inv_q(rate);
    context.pix_fmt = EncoderFormat(*codec, static_cast<AVPixelFormat>(first.GetPixFmt()));
    encoder->colorSpace = first.GetColorSpace();
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(context.pix_fmt);
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) == 0) {
        context.colorspace = Libav::ToLibav(encoder->colorSpace.matrix);
        context.color_range = encoder->colorSpace.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    } else {
        encoder->colorSpace.fullRange = true;
    }
    context.thread_count = 0;
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (codec->id == AV_CODEC_ID_FFV1) {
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
    if (const int rc = avcodec_open2(&context, codec, nullptr); rc < 0)
        refuse(fmt::format("cannot open the {} encoder for {}", codec->name,
                           av_get_pix_fmt_name(context.pix_fmt)),
               rc);
    if (const int rc = avcodec_parameters_from_context(encoder->stream->codecpar, &context); rc < 0)
        refuse("cannot describe the stream", rc);
    encoder->stream->time_base = context.time_base;
    encoder->stream->avg_frame_rate = rate;
    if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
        if (const int rc = avio_open(&output->pb, m_path.c_str(), AVIO_FLAG_WRITE); rc < 0)
            refuse("cannot create the file", rc);
        encoder->fileOpen = true;
    }
    if (const int rc = avformat_write_header(output, nullptr); rc < 0)
        refuse("cannot write the header", rc);
    m_encoder = std::move(encoder);
}

void VideoFileWriter::Write(const boost::intrusive_ptr<const Zolvane::Proc::IDataVideo>& frame) {
    const boost::intrusive_ptr<const Zolvane::Proc::DataVideoFF> system = ToSystemMemory(frame);
    if (!m_encoder)
        Open(*system);
    Encoder& encoder = *m_encoder;
    AVCodecContext& context = *encoder.codec;
    const Zolvane::Proc::FrameInfo& info = system->GetFrameInfo();
    const auto format = static_cast<AVPixelFormat>(system->GetPixFmt());
    AVFrame* picture = encoder.picture.get();
    av_frame_unref(picture);
    if (format == context.pix_fmt && static_cast<int>(info.width) == context.width &&
        static_cast<int>(info.height) == context.height) {
        // The encoder copies what it keeps of a frame that it does not own.
        for (int i = 0; i < Zolvane::Proc::DataVideoFF::kMaxPlanes; ++i) {
            picture->data[i] = const_cast<std::uint8_t*>(system->PlaneData()[i]);
            picture->linesize[i] = system->LineSizes()[i];
        }
    } else {
        picture->format = context.pix_fmt;
        picture->width = context.width;
        picture->height = context.height;
        if (const int rc = av_frame_get_buffer(picture, 0); rc < 0)
            throw MediaError(fmt::format("{}: {}", m_path, Libav::ErrorText(rc)));
        encoder.scaler = sws_getCachedContext(
            encoder.scaler, static_cast<int>(info.width), static_cast<int>(info.height), format,
            context.width, context.height, context.pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (encoder.scaler == nullptr) {
            throw MediaError(fmt::format("{}: cannot convert {} frames to {}", m_path,
                                         av_get_pix_fmt_name(format),
                                         av_get_pix_fmt_name(context.pix_fmt)));
        }
        Libav::SetScalerColors(encoder.scaler, system->GetColorSpace(), encoder.colorSpace);
        sws_scale(encoder.scaler, system->PlaneData(), system->LineSizes(), 0,
                  static_cast<int>(info.height), picture->data, picture->linesize);
    }
    picture->format = context.pix_fmt;
    picture->width = context.width;
    picture->height = context.height;
    picture->pts = static_cast<std::int64_t>(m_written);
    if (const int rc = avcodec_send_frame(&context, picture); rc < 0)
        throw MediaError(
            fmt::format("{}: cannot encode frame {}: {}", m_path, m_written, Libav::ErrorText(rc)));
    av_frame_unref(picture);
    ++m_written;
    Drain(false);
}

void VideoFileWriter::Drain(bool flushing) {
    Encoder& encoder = *m_encoder;
    AVPacket* packet = encoder.packet.get();
    for (;;) {
        const int rc = avcodec_receive_packet(encoder.codec.get(), packet);
        if (rc == AVERROR(EAGAIN) || (flushing && rc == AVERROR_EOF))
            return;
        if (rc < 0)
            throw MediaError(fmt::format("{}: cannot encode: {}", m_path, Libav::ErrorText(rc)));
        av_packet_rescale_ts(packet, encoder.codec->time_base, encoder.stream->time_base);
        packet->stream_index = encoder.stream->index;
        // Takes the packet's payload, also on failure.
        if (const int written = av_interleaved_write_frame(encoder.output.get(), packet);
            written < 0) {
            throw MediaError(
                fmt::format("{}: cannot write: {}", m_path, Libav::ErrorText(written)));
        }
    }
}

void VideoFileWriter::Finish() {
    if (m_finished || !m_encoder)
        return;
    m_finished = true;
    avcodec_send_frame(m_encoder->codec.get(), nullptr);
    Drain(true);
    if (const int rc = av_write_trailer(m_encoder->output.get()); rc < 0)
        throw MediaError(
            fmt::format("{}: cannot finish the file: {}", m_path, Libav::ErrorText(rc)));
    if (m_encoder->fileOpen) {
        m_encoder->fileOpen = false;
        if (const int rc = avio_closep(&m_encoder->output->pb); rc < 0)
            throw MediaError(
                fmt::format("{}: cannot close the file: {}", m_path, Libav::ErrorText(rc)));
    }
}

}  // namespace Ferrolink::Samples
