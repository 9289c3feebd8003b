/*
 * Opens the input with libavformat, notes the tags and start time of its best video stream, and
 * remuxes its audio into an output that the caller owns. The constructor marks each stream as
 * discarded; AddAudioStreams lifts that for the streams the output accepts and records their
 * output index in m_target, which CopyAudioUntil uses to route packets. Streams must therefore be
 * added before the output's header is written, and packets copied after it. A packet read too
 * early stays in m_packet between calls.
 */
#include "OriginFile.h"

#include <new>

#include <fmt/format.h>

#include "FileSource.h"
#include "OutputFormats.h"

namespace Ferrolink::Samples {
namespace {

constexpr AVRational kMicroseconds{1, 1'000'000};

}  // namespace

OriginFile::OriginFile(const std::string& path) {
    AVFormatContext* input = nullptr;
    if (const int rc = avformat_open_input(&input, path.c_str(), nullptr, nullptr); rc < 0)
        throw MediaError(fmt::format("{}: cannot read it again: {}", path, Libav::ErrorText(rc)));
    // Taken over only now, because avformat_open_input frees the context itself on failure; from
    // here a throw closes it through m_input.
    m_input.reset(input);
    if (const int rc = avformat_find_stream_info(input, nullptr); rc < 0)
        throw MediaError(fmt::format("{}: cannot read it again: {}", path, Libav::ErrorText(rc)));
    // Negative without a video stream: the tags then keep their defaults and m_start stays 0.
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) {
        const AVStream& stream = *input->streams[video];
        const AVCodecParameters& parameters = *stream.codecpar;
        m_video.primaries = parameters.color_primaries;
        m_video.transfer = parameters.color_trc;
        const AVRational aspect = stream.sample_aspect_ratio.num > 0
                                      ? stream.sample_aspect_ratio
                                      : parameters.sample_aspect_ratio;
        if (aspect.num > 0 && aspect.den > 0)
            m_video.sampleAspectRatio = aspect;
        m_video.fieldOrder = parameters.field_order;
        m_video.chromaLocation = parameters.chroma_location;
        m_video.width = parameters.width;
        m_video.height = parameters.height;
        m_video.format = static_cast<AVPixelFormat>(parameters.format);
        // For example, a start of 3000 in a 1/90000 time base gives 33333.
        if (stream.start_time != AV_NOPTS_VALUE)
            m_start = av_rescale_q(stream.start_time, stream.time_base, kMicroseconds);
    }
    m_target.assign(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i)
        input->streams[i]->discard = AVDISCARD_ALL;
}

OriginFile::~OriginFile() {
    av_packet_unref(m_packet.get());
}

void OriginFile::AddAudioStreams(AVFormatContext& output, const std::string& outputPath,
                                 std::vector<std::string>& notes) {
    AVFormatContext* input = m_input.get();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* stream = input->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        const AVCodecID id = stream->codecpar->codec_id;
        // Only 0 is a definite no; a negative answer means libavformat cannot tell, and the header
        // probe below decides.
        if (output.oformat->audio_codec == AV_CODEC_ID_NONE ||
            avformat_query_codec(output.oformat, id, FF_COMPLIANCE_NORMAL) == 0) {
            notes.push_back(fmt::format("audio stream {} ({}) left out: {} files cannot hold it", i,
                                        avcodec_get_name(id), output.oformat->name));
            continue;
        }
        // Some the container refuses only when it writes its header.
        const int refused = HeaderResult(*output.oformat, [stream](AVStream& probe) {
            avcodec_parameters_copy(probe.codecpar, stream->codecpar);
            probe.codecpar->codec_tag = 0;
            probe.time_base = stream->time_base;
        });
        // Settled before the stream is added to the real output, where a refused one would make
        // the whole header fail, video included.
        if (refused < 0) {
            notes.push_back(fmt::format("audio stream {} ({}) left out: {} files refuse it: {}", i,
                                        avcodec_get_name(id), output.oformat->name,
                                        Libav::ErrorText(refused)));
            continue;
        }
        AVStream* copy = avformat_new_stream(&output, nullptr);
        if (copy == nullptr)
            throw std::bad_alloc();
        if (const int rc = avcodec_parameters_copy(copy->codecpar, stream->codecpar); rc < 0)
            throw MediaError(fmt::format("{}: cannot copy audio stream {}: {}", outputPath, i,
                                         Libav::ErrorText(rc)));
        // The input container's tag may be invalid in this one; 0 lets the muxer choose its own.
        copy->codecpar->codec_tag = 0;
        // Only a hint: writing the header may change it, so CopyAudioUntil reads the output
        // stream's time base afresh.
        copy->time_base = stream->time_base;
        av_dict_copy(&copy->metadata, stream->metadata, 0);
        m_target[i] = copy->index;
        stream->discard = AVDISCARD_DEFAULT;
    }
}

void OriginFile::CopyAudioUntil(AVFormatContext& output, const std::string& outputPath,
                                std::int64_t end, std::int64_t shift) {
    AVPacket* packet = m_packet.get();
    while (!m_ended) {
        if (!m_pending) {
            const int rc = av_read_frame(m_input.get(), packet);
            if (rc < 0) {
                m_ended = true;
                return;
            }
            // The upper bound matters because a demuxer can add streams while reading, after
            // m_target was sized.
            if (packet->stream_index < 0 ||
                packet->stream_index >= static_cast<int>(m_target.size()) ||
                m_target[static_cast<std::size_t>(packet->stream_index)] < 0) {
                av_packet_unref(packet);
                continue;
            }
            m_pending = true;
        }
        const AVStream* in = m_input->streams[packet->stream_index];
        const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // With end 1000000 and shift 500000, a stamp of 72000 in 1/48000 is 1500000, less shift
        // 1000000, so the packet stays pending for a later call; 70976 gives 978667 and is
        // written. A packet without any stamp is written at once.
        if (stamp != AV_NOPTS_VALUE &&
            av_rescale_q(stamp, in->time_base, kMicroseconds) - shift >= end) {
            return;
        }
        const int index = m_target[static_cast<std::size_t>(packet->stream_index)];
        const AVStream* out = output.streams[index];
        av_packet_rescale_ts(packet, in->time_base, out->time_base);
        // In the output's time base, as the stamps now are: a shift of 500000 is 24000 ticks of
        // 1/48000, turning 70976 into 46976.
        const std::int64_t offset = av_rescale_q(shift, kMicroseconds, out->time_base);
        if (packet->pts != AV_NOPTS_VALUE)
            packet->pts -= offset;
        if (packet->dts != AV_NOPTS_VALUE)
            packet->dts -= offset;
        packet->stream_index = index;
        // The byte position belonged to the input file; -1 marks it unknown.
        packet->pos = -1;
        m_pending = false;
        // Takes the packet's payload, also on failure.
        if (const int rc = av_interleaved_write_frame(&output, packet); rc < 0) {
            throw MediaError(
                fmt::format("{}: cannot write audio: {}", outputPath, Libav::ErrorText(rc)));
        }
        ++m_copied;
    }
}

}  // namespace Ferrolink::Samples
