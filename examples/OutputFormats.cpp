#include "OutputFormats.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "FileSource.h"
#include "Libav.h"

namespace Ferrolink::Samples {
namespace {

// Time-stamped containers get the frames' time stamps to the millisecond:
// Matroska's own precision, and a base that every encoder accepts.
constexpr AVRational kTimedBase{1, 1000};
// The MPEG clock, on which the common frame rates (24, 25, 30000/1001, 50,
// 60 ...) fall on whole ticks; and the finest base of those that MPEG-4
// Part 2 and H.263 take (16 bits).
constexpr AVRational kMpegClock{1, 90'000};
constexpr AVRational kSixteenBitClock{1, 30'000};

// MOV, MP4 and their kin: each sample keeps its own duration.
bool IsIsoMedia(const AVOutputFormat& container) {
    const std::initializer_list<const char*> names{"mov", "mp4", "ipod", "psp",
                                                   "3gp", "3g2", "ismv", "f4v"};
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return std::strcmp(container.name, name) == 0; });
}

// Whether the container writes a header for a video stream of this format.
bool ContainerTakes(const AVOutputFormat& container, AVCodecID codec, AVPixelFormat format) {
    return HeaderResult(container, [&](AVStream& stream) {
               stream.codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
               stream.codecpar->codec_id = codec;
               stream.codecpar->format = format;
               stream.codecpar->width = 16;
               stream.codecpar->height = 16;
               stream.time_base = {1, 25};
           }) == 0;
}

// The formats an encoder of any format (raw frames) can put into the container.
std::vector<AVPixelFormat> FormatsTheContainerTakes(const AVOutputFormat& container,
                                                    AVCodecID codec) {
    std::vector<AVPixelFormat> formats;
    for (const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_next(nullptr);
         descriptor != nullptr; descriptor = av_pix_fmt_desc_next(descriptor)) {
        const AVPixelFormat format = av_pix_fmt_desc_get_id(descriptor);
        if ((descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0 &&
            ContainerTakes(container, codec, format)) {
            formats.push_back(format);
        }
    }
    formats.push_back(AV_PIX_FMT_NONE);
    return formats;
}

}  // namespace

const AVOutputFormat* ContainerFor(const std::string& path) {
    const AVOutputFormat* container = av_guess_format(nullptr, path.c_str(), nullptr);
    if (container == nullptr || container->video_codec == AV_CODEC_ID_NONE) {
        throw MediaError(fmt::format(
            "{}: no video container or image format is known for this file name (try .mkv, .mp4, "
            ".y4m, .png or frame%04d.png)",
            path));
    }
    return container;
}

bool IsImages(const AVOutputFormat& container) {
    return std::strcmp(container.name, "image2") == 0;
}

// Containers that keep a time stamp per frame: those that say so, and the
// ISO media family, which keeps each sample's duration.
bool KeepsFrameTimes(const AVOutputFormat& container) {
    if ((container.flags & AVFMT_NOTIMESTAMPS) != 0)
        return false;
    return (container.flags & AVFMT_VARIABLE_FPS) != 0 || IsIsoMedia(container);
}

// The time base of a time-stamped container's frames.
AVRational FrameTimeBase(const AVOutputFormat& container, const AVCodec& codec) {
    if (!IsIsoMedia(container))
        return kTimedBase;
    const bool sixteenBits = codec.id == AV_CODEC_ID_MPEG4 || codec.id == AV_CODEC_ID_H263 ||
                             codec.id == AV_CODEC_ID_H263P;
    return sixteenBits ? kSixteenBitClock : kMpegClock;
}

const AVCodec* EncoderFor(const AVOutputFormat& container, const std::string& path) {
    if (avformat_query_codec(&container, AV_CODEC_ID_FFV1, FF_COMPLIANCE_NORMAL) == 1) {
        if (const AVCodec* lossless = avcodec_find_encoder(AV_CODEC_ID_FFV1))
            return lossless;
    }
    const AVCodecID id =
        av_guess_codec(&container, nullptr, path.c_str(), nullptr, AVMEDIA_TYPE_VIDEO);
    const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_encoder(id) : nullptr;
    if (codec == nullptr) {
        throw MediaError(fmt::format("{}: no encoder for {}, the codec of {} files", path,
                                     avcodec_get_name(id), container.name));
    }
    return codec;
}

// What writing the header of a container with one stream, described by
// describe, gives: 0, or the libraries' error. Some containers refuse there
// what avformat_query_codec takes (Y4M most pixel formats, MP4 FLAC).
int HeaderResult(const AVOutputFormat& container, const std::function<void(AVStream&)>& describe) {
    AVFormatContext* context = nullptr;
    if (const int rc = avformat_alloc_output_context2(&context, &container, nullptr, nullptr);
        rc < 0)
        return rc;
    const Libav::Output probe(context);
    AVStream* stream = avformat_new_stream(context, nullptr);
    if (stream == nullptr)
        return AVERROR(ENOMEM);
    if (const int rc = avio_open_dyn_buf(&context->pb); rc < 0)
        return rc;
    describe(*stream);
    const int rc = avformat_write_header(context, nullptr);
    std::uint8_t* bytes = nullptr;
    avio_close_dyn_buf(context->pb, &bytes);
    av_free(bytes);
    context->pb = nullptr;
    return rc < 0 ? rc : 0;
}

// The frame's own format when the encoder (and the container) take it, else
// the one they take with the least loss.
AVPixelFormat EncoderFormat(const AVCodec& codec, const AVOutputFormat& container,
                            AVPixelFormat frameFormat) {
    std::vector<AVPixelFormat> taken;
    const AVPixelFormat* list = codec.pix_fmts;
    if (list == nullptr) {
        taken = FormatsTheContainerTakes(container, codec.id);
        list = taken.data();
    }
    for (const AVPixelFormat* format = list; *format != AV_PIX_FMT_NONE; ++format) {
        if (*format == frameFormat)
            return frameFormat;
    }
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(frameFormat);
    const int alpha = descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    int loss = 0;
    return avcodec_find_best_pix_fmt_of_list(list, frameFormat, alpha, &loss);
}

}  // namespace Ferrolink::Samples
